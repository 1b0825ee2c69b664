#include "config_text.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "quorix/conffile.h"
#include "utf8.h"

namespace qxconf {

namespace {

std::atomic<configfile_notice_fn> notice_handler{nullptr};

constexpr uint32_t kReplacement = qx::kReplacementCharacter;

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
        qx::append_utf8(out, cp);
    }
    if (i < text.size())
        qx::append_utf8(out, kReplacement); // an odd last byte
    text = std::move(out);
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
