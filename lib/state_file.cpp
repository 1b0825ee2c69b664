// Versioned state files written whole and renamed into place.
#include "state_file.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "quorix/quorix.h"

namespace qx {

namespace {

// The first word of every header line; check_state_contents rejects a file whose first word
// differs.
constexpr std::string_view kMagic = "QXSTATE";
// State files are small (positions, cursors, an identity); anything larger
// is not one of ours.
constexpr size_t kMaxStateFile = 64u << 20;

// Builds at compile time the 256-entry lookup table that crc32 uses, one entry per byte value,
// each the result of eight shift-and-xor steps on that byte.
constexpr std::array<uint32_t, 256> crc_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = crc_table();

std::string error_text(int err)
{
    return std::strerror(err);
}

// The header line for payload, e.g. "QXSTATE pos 3 12 <crc>\n" for a 12-byte payload at version 3;
// the checksum is always eight hexadecimal digits, which check_state_contents reads back with base
// 16.
std::string header_of(std::string_view kind, uint32_t version, std::string_view payload)
{
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " %u %zu %08x\n", version, payload.size(), crc32(payload));
    std::string header(kMagic);
    header.append(1, ' ').append(kind).append(numbers);
    return header;
}

// Splits off the next blank-separated word of text.
std::string_view next_word(std::string_view& text)
{
    // With no blank left, the whole rest is the word and text becomes empty; two blanks in a row
    // give an empty word, which read_number rejects.
    const size_t end = text.find(' ');
    std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return word;
}

template <class T>
bool read_number(std::string_view word, T& out, int base = 10)
{
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, out, base);
    // True only when the whole word is a number: trailing text, a sign or a value out of T's range
    // all fail.
    return !word.empty() && ec == std::errc() && ptr == end;
}

} // namespace

std::string check_state_contents(std::string_view contents, std::string_view kind, uint32_t version,
                           std::string_view& payload)
{
    const size_t eol = contents.find('\n');
    if (eol == std::string_view::npos)
        return "no header line";
    std::string_view header = contents.substr(0, eol);
    if (next_word(header) != kMagic)
        return "not a state file";
    if (next_word(header) != kind)
        return "a state file of another kind";
    // The version is read and compared before the length and checksum, so a file of another
    // version gets its own reason even when the rest of its header is laid out differently.
    uint32_t file_version = 0, crc = 0;
    size_t length = 0;
    if (!read_number(next_word(header), file_version))
        return "an unreadable version";
    if (file_version != version)
        return "version " + std::to_string(file_version) + ", not " + std::to_string(version);
    if (!read_number(next_word(header), length) || !read_number(next_word(header), crc, 16) || !header.empty())
        return "an unreadable header";
    // The payload is everything after the first newline, and it may hold newlines of its own.
    payload = contents.substr(eol + 1);
    if (payload.size() != length)
        return "cut short or extended (" + std::to_string(payload.size()) + " bytes of " + std::to_string(length) + ")";
    if (crc32(payload) != crc)
        return "a checksum that does not match";
    return {};
}

uint32_t crc32(std::string_view data, uint32_t crc)
{
    // Inverting on entry and exit lets a result be passed back as crc: crc32(b, crc32(a)) equals
    // crc32 of a followed by b.
    crc = ~crc;
    for (unsigned char byte : data)
        crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string state_path(std::string_view name, std::string* why)
{
    char folder[4096];
    if (quorix_get_component_filepath(folder, sizeof folder, "var", "") != 0) {
        if (why != nullptr)
            *why = "the state folder's path is too long";
        return {};
    }
    std::string dir(folder);
    // Trailing separators are dropped only for making the folder; size > 1 keeps a lone "/" as it
    // is.
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    if (const int err = state_fs::make_folder(dir); err != 0) {
        if (why != nullptr)
            *why = dir + ": " + error_text(err);
        return {};
    }
    return std::string(folder).append(name);
}

StateRead read_state_file(const std::string& path, std::string_view kind, uint32_t version, std::string& payload,
                          std::string& why)
{
    std::string contents;
    const int err = state_fs::read_whole(path, kMaxStateFile, contents);
    if (err == ENOENT) {
        why = path + ": no state kept yet";
        return StateRead::missing;
    }
    // EFBIG is not a read failure: the file is set aside below like any other whose contents do
    // not match.
    if (err != 0 && err != EFBIG) {
        why = path + ": " + error_text(err);
        return StateRead::failed;
    }
    std::string_view body;
    std::string fault = err == EFBIG ? "larger than any state file" : check_state_contents(contents, kind, version, body);
    if (fault.empty()) {
        payload.assign(body);
        return StateRead::ok;
    }
    const std::string aside = path + ".bad";
    // When the rename fails, the result is failed rather than set_aside, because the bad file
    // still stands at path.
    const int moved = state_fs::rename_over(path, aside);
    why = path + ": " + fault + (moved == 0 ? "; set aside as " + aside : "; cannot set it aside: " + error_text(moved));
    return moved == 0 ? StateRead::set_aside : StateRead::failed;
}

bool write_state_file(const std::string& path, std::string_view kind, uint32_t version, std::string_view payload,
                      std::string& why)
{
    std::string contents = header_of(kind, version, payload);
    contents.append(payload);
    // The temporary file sits beside path, so the rename stays within one folder.
    if (const int err = state_fs::replace_file(path + ".tmp", path, contents); err != 0) {
        why = path + ": " + error_text(err);
        return false;
    }
    return true;
}

} // namespace qx
