/*
 * Builds and checks the names the sink uses in the stream: subject tokens made from host names,
 * subject prefixes, whether a filter covers a pattern, sender names hashed from ledger keys, and
 * message ids that join a sender and a sequence and parse back.
 */
#include "stream_names.h"

#include <openssl/evp.h>

#include <charconv>
#include <vector>

namespace quorixevt {

namespace {

bool plain(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

// Splits on every dot and keeps empty tokens: "a..b" gives "a", "", "b", and an empty string gives
// one empty token.
std::vector<std::string_view> tokens_of(std::string_view s)
{
    std::vector<std::string_view> out;
    for (;;) {
        const size_t dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos)
            return out;
        s.remove_prefix(dot + 1);
    }
}

} // namespace

std::string subject_token(std::string_view host)
{
    if (host.empty())
        return "_";
    // A long host keeps its first kMostTokenBytes - 65 bytes, then gains an underscore and the 64
    // hex digits of its SHA-256, so the token is exactly kMostTokenBytes long.
    std::string out(host.substr(0, host.size() > kMostTokenBytes ? kMostTokenBytes - 65 : host.size()));
    for (char& ch : out) {
        // Dots and every other byte outside letters, digits, '-' and '_' become '_', so "a.b"
        // becomes the single token "a_b".
        if (!plain(ch))
            ch = '_';
    }
    if (host.size() > kMostTokenBytes)
        out += "_" + sender_name(host);
    return out;
}

bool subject_covers(std::string_view filter, std::string_view pattern)
{
    const std::vector<std::string_view> f = tokens_of(filter), p = tokens_of(pattern);
    // With filter "quorix.>" and pattern "quorix.events.*", the ">" at index 1 meets two more
    // tokens, so the result is true; filter "quorix.*" ends at two tokens against three, so the
    // result is false.
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == ">")
            return i < p.size();
        if (i >= p.size())
            return false;
        if (p[i] == ">")
            return false; // the pattern goes on where the filter stops being a tail wildcard
        if (f[i] != "*" && (p[i] == "*" || f[i] != p[i]))
            return false;
    }
    return f.size() == p.size();
}

bool valid_subject_prefix(std::string_view subject)
{
    for (std::string_view token : tokens_of(subject)) {
        if (token.empty())
            return false;
        for (char ch : token) {
            if (!plain(ch))
                return false;
        }
    }
    return true;
}

std::string sender_name(std::string_view ledger_key)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(ledger_key.data(), ledger_key.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Lowercase hex with the high nibble first: 32 digest bytes give 64 characters.
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string message_id(std::string_view sender, unsigned long long sequence)
{
    return std::string(sender) + ":" + std::to_string(sequence);
}

bool parse_message_id(std::string_view id, std::string* sender, unsigned long long* sequence)
{
    const size_t colon = id.rfind(':');
    // rfind lets the sender contain colons; an empty sender or an empty sequence is refused.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == id.size())
        return false;
    const char* end = id.data() + id.size();
    const auto [ptr, ec] = std::from_chars(id.data() + colon + 1, end, *sequence);
    // The digits must reach the end and fit: "abc:12x" fails, as does a number too large for
    // unsigned long long.
    if (ec != std::errc() || ptr != end)
        return false;
    *sender = std::string(id.substr(0, colon));
    return true;
}

} // namespace quorixevt
