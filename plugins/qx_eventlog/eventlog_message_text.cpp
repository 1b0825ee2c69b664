/*
 * Reads message texts out of a message-table resource and expands a message's insertion references
 * and escapes into a bounded buffer. message_from_table reads the block count and finds the block
 * whose id range holds the id. It then walks that block's variable-length entries to the wanted
 * one, decoding UTF-16LE entries to UTF-8. expand_message scans for percent signs, copies the text
 * between them with line breaks turned into CR LF, and replaces each reference or escape. A Writer
 * truncates output to the room given while counting the full length.
 */
#include "eventlog_message_text.h"

#include <algorithm>
#include <cstring>

namespace qxevl {

namespace {

constexpr uint16_t kUnicodeEntry = 0x1; // MESSAGE_RESOURCE_UNICODE
constexpr size_t kEntryHead = 4;        // Length and Flags, 16 bits each

// Little-endian, built byte by byte so that neither host byte order nor alignment matters: bytes
// 01 02 00 00 give 0x0201.
uint32_t read32(const unsigned char* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint16_t read16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16LE units up to the first zero; a lone surrogate becomes U+FFFD.
std::string utf16_text(const unsigned char* p, size_t bytes)
{
    std::string out;
    // An odd trailing byte is ignored.
    const size_t units = bytes / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t cp = read16(p + 2 * i);
        if (cp == 0)
            break;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units) {
            const uint32_t low = read16(p + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // A surrogate pair such as D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600; an unpaired high surrogate leaves the next unit to be read on its own.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        append_utf8(out, cp);
    }
    return out;
}

// The entry of id within its block, found by walking the block's entries
// (each Length bytes long) inside the table.
bool entry_text(const unsigned char* table, size_t size, size_t offset, uint32_t steps, std::string& text,
                bool* utf16)
{
    for (uint32_t i = 0;; ++i) {
        if (offset > size || size - offset < kEntryHead)
            return false;
        const uint16_t length = read16(table + offset);
        // Rejecting lengths below the header size keeps offset advancing and the body size
        // non-negative; a zero length would repeat the same entry forever.
        if (length < kEntryHead || length > size - offset)
            return false;
        if (i == steps) {
            const unsigned char* body = table + offset + kEntryHead;
            const size_t bytes = length - kEntryHead;
            *utf16 = (read16(table + offset + 2) & kUnicodeEntry) != 0;
            if (*utf16) {
                text = utf16_text(body, bytes);
            } else {
                const void* nul = std::memchr(body, 0, bytes);
                text.assign(reinterpret_cast<const char*>(body),
                            nul != nullptr ? static_cast<const unsigned char*>(nul) - body : bytes);
            }
            return true;
        }
        offset += length;
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

class Writer {
public:
    Writer(char* out, size_t room) : out_(out), room_(room) {}
    void put(std::string_view s)
    {
        // length_ never passes room_ - 1, so the subtraction cannot wrap and the NUL always fits;
        // with room 5, putting "abcdefg" writes 4 characters and raises needed_ to 7.
        const size_t n = std::min(s.size(), room_ - 1 - length_);
        std::memcpy(out_ + length_, s.data(), n);
        length_ += n;
        needed_ += s.size();
    }
    size_t finish()
    {
        out_[length_] = '\0';
        return needed_;
    }

private:
    char* out_;
    size_t room_;
    size_t length_ = 0; // written
    size_t needed_ = 0; // the whole message
};

// A run of the message's own text, its line breaks written as the system's
// formatter writes them: a carriage return, a line feed or both become one
// CR LF.
void put_literal(Writer& w, std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const size_t brk = text.find_first_of("\r\n", i);
        w.put(text.substr(i, brk == std::string_view::npos ? std::string_view::npos : brk - i));
        if (brk == std::string_view::npos)
            return;
        w.put("\r\n");
        // A CR LF pair counts as one break, but "a\n\rb" holds two breaks, LF and then CR, and
        // yields two CR LF pairs.
        i = brk + (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n' ? 2 : 1);
    }
}

// The length of the reference that starts at message[at] ("%12" or
// "%12!fmt!"), and its number; 0 when none starts there.
size_t reference_at(std::string_view message, size_t at, int* number)
{
    size_t i = at + 1;
    int n = 0;
    // At most two digits are read, so "%123" is reference 12 followed by a literal 3.
    while (i < message.size() && is_digit(message[i]) && i - at <= 2)
        n = n * 10 + (message[i++] - '0');
    // No digits, or a number of zero, means no reference starts here.
    if (i == at + 1 || n == 0)
        return 0;
    if (i < message.size() && message[i] == '!') {
        const size_t close = message.find('!', i + 1);
        // Without a closing '!' the reference ends after its digits, and the '!' is read as text.
        if (close != std::string_view::npos)
            i = close + 1; // the type goes with the reference
    }
    *number = n;
    return i - at;
}

// What "%" and c stand for, when they form an escape.
const char* escape_of(char c)
{
    switch (c) {
    case 'n':
        return "\r\n";
    case 'r':
        return "\r";
    case 't':
        return "\t";
    case 'b':
        return " ";
    case '%':
        return "%";
    case '.':
        return ".";
    case '!':
        return "!";
    case ' ':
        return " ";
    default:
        return nullptr;
    }
}

} // namespace

bool message_from_table(const void* table, size_t size, uint32_t id, std::string& text, bool* utf16)
{
    const auto* bytes = static_cast<const unsigned char*>(table);
    if (table == nullptr || size < 4)
        return false;
    const uint32_t blocks = read32(bytes);
    constexpr size_t kBlock = 12; // LowId, HighId, OffsetToEntries
    // Compared by division so that blocks * 12 cannot overflow: a 28-byte table has room for at
    // most (28 - 4) / 12 = 2 blocks.
    if (blocks > (size - 4) / kBlock)
        return false;
    for (uint32_t b = 0; b < blocks; ++b) {
        const unsigned char* block = bytes + 4 + b * kBlock;
        const uint32_t low = read32(block), high = read32(block + 4);
        // The first block whose range holds id is used; the entry offset counts from the start of
        // the table, and id - low is how many entries to skip.
        if (id >= low && id <= high)
            return entry_text(bytes, size, read32(block + 8), id - low, text, utf16);
    }
    return false;
}

size_t expand_message(std::string_view message, const char* const* inserts, int ninserts, char* out, size_t room)
{
    // Without room for even the NUL, nothing is written and 0 is returned.
    if (room == 0)
        return 0;
    Writer w(out, room);
    size_t i = 0;
    while (i < message.size()) {
        const size_t percent = message.find('%', i);
        put_literal(w, message.substr(i, percent == std::string_view::npos ? std::string_view::npos : percent - i));
        if (percent == std::string_view::npos || percent + 1 >= message.size()) {
            if (percent != std::string_view::npos)
                w.put("%"); // a lone percent sign at the end
            break;
        }
        const char next = message[percent + 1];
        int number = 0;
        // "%0" ends the expansion; nothing after it is written.
        if (next == '0')
            break;
        if (const size_t length = reference_at(message, percent, &number); length > 0) {
            // A reference past ninserts, or to a null insert, stays in the text as written, so
            // "%3" with two inserts stays "%3".
            const bool known = number <= ninserts && inserts != nullptr && inserts[number - 1] != nullptr;
            w.put(known ? std::string_view(inserts[number - 1]) : message.substr(percent, length));
            i = percent + length;
        } else if (const char* escape = escape_of(next)) {
            w.put(escape);
            i = percent + 2;
        } else {
            w.put(message.substr(percent + 1, 1)); // "%x": x itself, as the system's formatter writes it
            i = percent + 2;
        }
    }
    // Returns the full expanded length, which is more than room - 1 when the output was truncated.
    return w.finish();
}

} // namespace qxevl
