#include "json_line.h"

#include <chrono>
#include <cstdio>

namespace qxhost {

namespace {

// The length a character starting with lead byte b has, 0 when b cannot
// start one.
size_t utf8_length(unsigned char b)
{
    return b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
}

// Whether c may follow lead byte b as its second byte (no overlong form, no
// surrogate, nothing beyond U+10FFFF).
bool second_byte_fits(unsigned char b, unsigned char c)
{
    if ((c & 0xC0) != 0x80)
        return false;
    return !((b == 0xE0 && c < 0xA0) || (b == 0xED && c >= 0xA0) || (b == 0xF0 && c < 0x90) || (b == 0xF4 && c >= 0x90));
}

// At s[i], a byte of 0x80 or more: the length of the character there (a
// positive number), or minus the length of the longest run of bytes that
// began one but does not end it (at least 1).
long utf8_at(std::string_view s, size_t i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_length(b);
    if (n < 2)
        return -1;
    size_t k = 1;
    while (k < n && i + k < s.size()) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? !second_byte_fits(b, c) : (c & 0xC0) != 0x80)
            break;
        ++k;
    }
    return k == n ? static_cast<long>(n) : -static_cast<long>(k);
}

void append_escaped(std::string& out, unsigned char c)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

std::string utc_timestamp()
{
    using namespace std::chrono;
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const hh_mm_ss hms{now - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
    return buf;
}

std::string json_string(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            append_escaped(out, c);
        } else if (c >= 0x80) {
            const long n = utf8_at(s, i);
            if (n > 0)
                out.append(s.substr(i, static_cast<size_t>(n)));
            else
                out += kReplacement;
            i += static_cast<size_t>(n > 0 ? n : -n);
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

size_t utf8_cut(std::string_view s, size_t max)
{
    if (max >= s.size())
        return s.size();
    // The byte at max continues a character: back to its start, when that
    // character is whole and would be cut.
    size_t start = max;
    while (start > 0 && max - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    if (start == max || static_cast<unsigned char>(s[start]) < 0x80)
        return max;
    const long n = utf8_at(s, start);
    return n > 0 && start + static_cast<size_t>(n) > max ? start : max;
}

namespace {

std::string json_or_null(const char* s)
{
    return s != nullptr ? json_string(s) : std::string("null");
}

// "state", "flags", "object" and "text", after the first two keys.
std::string event_fields(const EventView& ev)
{
    std::string_view text(ev.text, ev.textlen);
    if (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    return ",\"state\":" + std::to_string(ev.rc) + ",\"flags\":" + std::to_string(ev.flags) +
           ",\"object\":" + json_or_null(ev.object) + ",\"text\":" + json_string(text) + "}";
}

} // namespace

std::string event_json(std::string_view module, const EventView& ev)
{
    return "{\"time\":" + json_string(utc_timestamp()) + ",\"module\":" + json_string(module) + event_fields(ev);
}

std::string received_event_json(const EventView& ev)
{
    return "{\"time\":" + json_string(utc_timestamp()) + ",\"host\":" + json_or_null(ev.host) + event_fields(ev);
}

} // namespace qxhost
