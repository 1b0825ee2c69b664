// Positions of followed files: fingerprints, entries and their state file.
#include "log_positions.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "file_status.h"

namespace qx {

namespace {

// Reads exactly want bytes from the start of fd unless it ends first; the
// count read, or -1 when a seek or read fails.
long read_head(int fd, char* buf, uint32_t want)
{
    // The seek to 0 makes every fingerprint cover the file's first bytes wherever reading stood,
    // so a caller reading on afterwards must seek back itself.
    if (seek_to(fd, 0) != 0)
        return -1;
    uint32_t got = 0;
    // read_some may return fewer bytes than asked, so the loop reads on; a zero read ends it
    // early, and a 10-byte file read with want 1024 gives 10.
    while (got < want) {
        const long n = read_some(fd, buf + got, want - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<uint32_t>(n);
    }
    return got;
}

int read_error()
{
    // A failed read that left errno at zero is reported as EIO, so a failure never comes back as
    // 0, which callers take as success.
    return errno != 0 ? errno : EIO;
}

// Paths go into the payload with the bytes that would break a line or a
// word (controls, blanks, '%' and bytes beyond ASCII) written as %XX.
std::string escape_path(std::string_view path)
{
    std::string out;
    for (unsigned char c : path) {
        // Space, controls, '%' and bytes from 0x7f up become %XX: a space gives %20 and a newline
        // %0A, so a path never breaks its line.
        if (c <= ' ' || c == '%' || c >= 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Only uppercase digits are accepted, as escape_path writes them with %02X; "%2f" is rejected.
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool unescape_path(std::string_view text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it: "ab%4" at the end fails.
        if (i + 2 >= text.size())
            return false;
        const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // An empty path is rejected, so a log line without one cannot be read.
    return !out.empty();
}

std::string_view next_word(std::string_view& text)
{
    // With no space left the whole rest is the word and text becomes empty.
    const size_t end = text.find(' ');
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return word;
}

template <class T>
bool read_number(std::string_view& text, T& out, int base = 10)
{
    const std::string_view word = next_word(text);
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, out, base);
    // The word must be a number to its last character: "12x" and an empty word fail, and a '-'
    // fails for the unsigned fields.
    return !word.empty() && ec == std::errc() && ptr == end;
}

std::string log_line(const std::string& path, const LogPositions& log)
{
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "log %lld %llu %llu ", static_cast<long long>(log.last_pass_ns),
                  static_cast<unsigned long long>(log.current.volume),
                  static_cast<unsigned long long>(log.current.index));
    return numbers + escape_path(path) + "\n";
}

std::string file_line(const FileEntry& f)
{
    char line[256];
    // The crc is written as eight hex digits, which parse_file_line reads back with base 16.
    std::snprintf(line, sizeof line, "file %llu %llu %u %08x %llu %llu %lld\n",
                  static_cast<unsigned long long>(f.identity.volume), static_cast<unsigned long long>(f.identity.index),
                  f.fingerprint.length, f.fingerprint.crc, static_cast<unsigned long long>(f.offset),
                  static_cast<unsigned long long>(f.size), static_cast<long long>(f.seen));
    return line;
}

bool parse_log_line(std::string_view rest, std::string& path, LogPositions& log)
{
    return read_number(rest, log.last_pass_ns) && read_number(rest, log.current.volume) &&
           read_number(rest, log.current.index) && unescape_path(rest, path);
}

bool parse_file_line(std::string_view rest, FileEntry& f)
{
    // The length bound keeps a parsed fingerprint within the kFingerprintBytes buffers of
    // take_fingerprint and fingerprint_matches; rest.empty() rejects extra words.
    return read_number(rest, f.identity.volume) && read_number(rest, f.identity.index) &&
           read_number(rest, f.fingerprint.length) && f.fingerprint.length <= kFingerprintBytes &&
           read_number(rest, f.fingerprint.crc, 16) && read_number(rest, f.offset) && read_number(rest, f.size) &&
           read_number(rest, f.seen) && rest.empty();
}

} // namespace

int take_fingerprint(int fd, Fingerprint& out)
{
    char head[kFingerprintBytes];
    const long n = read_head(fd, head, kFingerprintBytes);
    if (n < 0)
        return read_error();
    // A file shorter than kFingerprintBytes gives a shorter fingerprint whose length records it,
    // so it can be taken again over more bytes later.
    out.length = static_cast<uint32_t>(n);
    out.crc = crc32(std::string_view(head, static_cast<size_t>(n)));
    return 0;
}

int fingerprint_matches(int fd, const Fingerprint& fp, bool& match)
{
    char head[kFingerprintBytes];
    // Only fp.length bytes are compared: a file cut to 5 bytes under a 100-byte fingerprint reads
    // n = 5, which is not 100, and does not match.
    const long n = read_head(fd, head, std::min(fp.length, kFingerprintBytes));
    if (n < 0)
        return read_error();
    match = static_cast<uint32_t>(n) == fp.length && crc32(std::string_view(head, static_cast<size_t>(n))) == fp.crc;
    return 0;
}

FileEntry* LogPositions::find(const FileIdentity& id)
{
    // A linear search; identities stay unique because entry adds only when find fails and parse
    // rejects a repeated identity.
    for (FileEntry& f : files)
        if (f.identity == id)
            return &f;
    return nullptr;
}

FileEntry& LogPositions::entry(const FileIdentity& id)
{
    if (FileEntry* f = find(id))
        return *f;
    // A new entry starts at offset 0 with an empty fingerprint; callers set what they know.
    files.push_back(FileEntry{id, {}, 0, 0, 0});
    return files.back();
}

void LogPositions::forget(const FileIdentity& id)
{
    std::erase_if(files, [&](const FileEntry& f) { return f.identity == id; });
}

void LogPositions::drop_gone(int64_t now_s)
{
    std::erase_if(files, [&](const FileEntry& f) {
        // The current file is kept however long ago it was seen; any other goes once it was not
        // seen for kForgetAfterSeconds.
        return !(f.identity == current) && now_s - f.seen > kForgetAfterSeconds;
    });
}

std::string PositionsStore::serialize() const
{
    std::string out;
    // Each log line is followed by its own file lines; parse relies on this order, adding file
    // lines to the log read last.
    for (const auto& [path, log] : logs) {
        out += log_line(path, log);
        for (const FileEntry& f : log.files)
            out += file_line(f);
    }
    return out;
}

std::string PositionsStore::parse(std::string_view payload, PositionsStore& out)
{
    out.logs.clear();
    LogPositions* log = nullptr;
    size_t number = 0;
    while (!payload.empty()) {
        ++number;
        const size_t eol = payload.find('\n');
        // The last line too must end with a newline, or the payload is rejected.
        if (eol == std::string_view::npos)
            return "line " + std::to_string(number) + " has no end";
        std::string_view line = payload.substr(0, eol);
        payload.remove_prefix(eol + 1);
        const std::string_view key = next_word(line);
        std::string path;
        LogPositions fresh;
        FileEntry f;
        // A repeated log path or file identity, a file line before any log line or any unreadable
        // line clears all logs, so a partly read store is never returned.
        if (key == "log" && parse_log_line(line, path, fresh) && out.logs.count(path) == 0) {
            log = &(out.logs[path] = fresh);
        } else if (key == "file" && log != nullptr && parse_file_line(line, f) && log->find(f.identity) == nullptr) {
            log->files.push_back(f);
        } else {
            out.logs.clear();
            return "line " + std::to_string(number) + " cannot be read";
        }
    }
    return {};
}

StateRead load_positions(const std::string& path, PositionsStore& out, std::string& why)
{
    std::string payload;
    const StateRead r = read_state_file(path, kPositionsKind, kPositionsVersion, payload, why);
    if (r != StateRead::ok)
        return r;
    const std::string fault = PositionsStore::parse(payload, out);
    if (fault.empty())
        return StateRead::ok;
    // The unreadable file is moved aside so the next load does not fail on it again; when the move
    // fails the result is failed.
    const std::string aside = path + ".bad";
    const int moved = state_fs::rename_over(path, aside);
    why = path + ": " + fault + (moved == 0 ? "; set aside as " + aside : "; cannot set it aside");
    return moved == 0 ? StateRead::set_aside : StateRead::failed;
}

bool save_positions(const std::string& path, const PositionsStore& store, std::string& why)
{
    return write_state_file(path, kPositionsKind, kPositionsVersion, store.serialize(), why);
}

} // namespace qx
