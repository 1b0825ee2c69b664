// Names shown in event texts and log lines.
#include "shown_text.h"

#include <cstring>

namespace qx {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6"; // U+2026

bool continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of text of at most n bytes that ends at a character
// boundary.
size_t head_length(std::string_view text, size_t n)
{
    if (n >= text.size())
        return text.size();
    while (n > 0 && continuation(text[n]))
        --n;
    return n;
}

// The start of the longest suffix of text of at most n bytes that begins at
// a character boundary.
size_t tail_start(std::string_view text, size_t n)
{
    if (n >= text.size())
        return 0;
    size_t start = text.size() - n;
    while (start < text.size() && continuation(text[start]))
        ++start;
    return start;
}

} // namespace

std::string shown_name(std::string_view name)
{
    std::string out(name);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '|')
            c = '?';
    }
    return out;
}

size_t shown_name_into(char* out, size_t size, std::string_view name)
{
    if (size == 0)
        return 0;
    const std::string shown = shown_name(name);
    const size_t n = head_length(shown, size - 1);
    std::memcpy(out, shown.data(), n);
    out[n] = '\0';
    return n;
}

std::string shown_path(std::string_view path, size_t most)
{
    std::string shown = shown_name(path);
    if (shown.size() <= most)
        return shown;
    if (most <= kEllipsis.size())
        return shown.substr(0, head_length(shown, most));
    const size_t keep = most - kEllipsis.size();
    const size_t tail = tail_start(shown, keep / 2);
    const size_t head = head_length(shown, keep - (shown.size() - tail));
    std::string out = shown.substr(0, head);
    out += kEllipsis;
    out += std::string_view(shown).substr(tail);
    return out;
}

} // namespace qx
