#include "config_text.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "quorix/conffile.h"

namespace qxconf {

namespace {

std::atomic<configfile_notice_fn> notice_handler{nullptr};

// The length of the sequence that lead starts, 0 for a byte that starts none.
int sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The allowed range of the byte after lead (the rest are 0x80..0xBF).
bool second_fits(unsigned char lead, unsigned char second)
{
    switch (lead) {
    case 0xE0:
        return second >= 0xA0 && second <= 0xBF; // no overlong form
    case 0xED:
        return second >= 0x80 && second <= 0x9F; // no surrogate
    case 0xF0:
        return second >= 0x90 && second <= 0xBF;
    case 0xF4:
        return second >= 0x80 && second <= 0x8F; // up to U+10FFFF
    default:
        return second >= 0x80 && second <= 0xBF;
    }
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

constexpr uint32_t kReplacement = 0xFFFD;

} // namespace

bool utf16_to_utf8(std::string& text)
{
    const bool little = text.rfind("\xFF\xFE", 0) == 0, big = text.rfind("\xFE\xFF", 0) == 0;
    if (!little && !big)
        return false;
    const auto unit = [&text, big](size_t at) -> uint32_t {
        const auto first = static_cast<unsigned char>(text[at]), second = static_cast<unsigned char>(text[at + 1]);
        return big ? (uint32_t{first} << 8) | second : (uint32_t{second} << 8) | first;
    };
    std::string out;
    size_t i = 2;
    for (; i + 1 < text.size(); i += 2) {
        uint32_t cp = unit(i);
        const bool high = cp >= 0xD800 && cp <= 0xDBFF;
        if (high && i + 3 < text.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement; // a surrogate that pairs with none
        }
        append_utf8(out, cp);
    }
    if (i < text.size())
        append_utf8(out, kReplacement); // an odd last byte
    text = std::move(out);
    return true;
}

bool valid_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int n = sequence_length(lead);
        if (n == 0 || i + static_cast<size_t>(n) > text.size())
            return false;
        if (n > 1 && !second_fits(lead, static_cast<unsigned char>(text[i + 1])))
            return false;
        for (int k = 2; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if (c < 0x80 || c > 0xBF)
                return false;
        }
        i += static_cast<size_t>(n);
    }
    return true;
}

void notice(const std::string& line)
{
    if (configfile_notice_fn handler = notice_handler.load())
        handler(line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace qxconf

extern "C" void configfile_set_notice_handler(configfile_notice_fn handler)
{
    qxconf::notice_handler.store(handler);
}
