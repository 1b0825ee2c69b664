#include "config_text.h"

#include <atomic>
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

} // namespace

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
