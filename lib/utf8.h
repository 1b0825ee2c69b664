// UTF-8, as every reader and writer of names and texts here takes it:
// well-formed only (no overlong form, no surrogate, nothing beyond
// U+10FFFF), with what is not UTF-8 told apart from a character cut short.
#ifndef QX_UTF8_H
#define QX_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// The length of the sequence that lead starts, 0 for a byte that starts none.
constexpr int utf8_sequence_length(unsigned char lead)
{
    return lead < 0x80                  ? 1
           : lead >= 0xC2 && lead <= 0xDF ? 2
           : lead >= 0xE0 && lead <= 0xEF ? 3
           : lead >= 0xF0 && lead <= 0xF4 ? 4
                                          : 0;
}

// Whether second may follow lead as the second byte of a sequence.
constexpr bool utf8_second_fits(unsigned char lead, unsigned char second)
{
    if ((second & 0xC0) != 0x80)
        return false;
    return !((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
             (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90));
}

// At s[i]: the length of the character there (a positive number), or minus
// the length of the longest run of bytes that began one but does not end it
// (at least 1).
inline long utf8_char_at(std::string_view s, size_t i)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    const int n = utf8_sequence_length(lead);
    if (n < 2)
        return n == 1 ? 1 : -1;
    int k = 1;
    while (k < n && i + static_cast<size_t>(k) < s.size()) {
        const auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if (k == 1 ? !utf8_second_fits(lead, c) : (c & 0xC0) != 0x80)
            break;
        ++k;
    }
    return k == n ? n : -k;
}

inline bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const long n = utf8_char_at(s, i);
        if (n < 0)
            return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

inline void append_utf8(std::string& out, uint32_t cp)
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

// Where to cut s to at most max bytes without splitting a character: max,
// or the start of the whole character that max would cut.
inline size_t utf8_cut(std::string_view s, size_t max)
{
    if (max >= s.size())
        return s.size();
    size_t start = max;
    while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    if (start == max || static_cast<unsigned char>(s[start]) < 0x80)
        return max;
    const long n = utf8_char_at(s, start);
    return n > 0 && start + static_cast<size_t>(n) > max ? start : max;
}

} // namespace qx

#endif
