#include "literal_search.h"

#include <emmintrin.h>

#include <cstring>

namespace qx {

namespace {

bool is_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

// How seldom a byte is in a log line, roughly: blanks, digits and the
// common small letters everywhere, capitals and punctuation less so, the
// rest seldom.  A caseless letter is as common as its small form.
int rarity(unsigned char c, bool caseless)
{
    static constexpr char kSmallByFrequency[] = "etaoinsrhldcumfpgwybvkxjqz";
    static constexpr char kCapitalsByFrequency[] = "ETAOINSRHLDCUMFPGWYBVKXJQZ";
    if (c == ' ' || (c >= '0' && c <= '9'))
        return 0;
    if (c >= 'a' && c <= 'z')
        return 1 + static_cast<int>(std::strchr(kSmallByFrequency, c) - kSmallByFrequency) / 2;
    if (c >= 'A' && c <= 'Z') {
        if (caseless)
            return rarity(lower(c), false);
        return 20 + static_cast<int>(std::strchr(kCapitalsByFrequency, c) - kCapitalsByFrequency);
    }
    return c > ' ' && c < 0x7f ? 15 : 60;
}

} // namespace

bool LiteralSearch::add(std::string_view needle, bool caseless)
{
    if (needle.empty() || count_ == kMostNeedles)
        return false;
    Needle& n = needles_[count_];
    n.text.assign(needle);
    n.caseless = caseless;
    if (caseless)
        for (char& c : n.text)
            c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    const auto byte = [&n](size_t i) { return static_cast<unsigned char>(n.text[i]); };
    // The two rarest bytes, in the order they stand in the needle.
    size_t best = 0, next = 0;
    for (size_t i = 1; i < n.text.size(); ++i)
        if (rarity(byte(i), caseless) > rarity(byte(best), caseless))
            best = i;
    next = best == 0 && n.text.size() > 1 ? 1 : 0;
    for (size_t i = 0; i < n.text.size(); ++i)
        if (i != best && rarity(byte(i), caseless) > rarity(byte(next), caseless))
            next = i;
    if (n.text.size() == 1)
        next = best;
    n.at = best < next ? best : next;
    n.gap = (best < next ? next : best) - n.at;
    n.first = byte(n.at);
    n.second = byte(n.at + n.gap);
    std::memset(n.first_x16, n.first, sizeof n.first_x16);
    std::memset(n.second_x16, n.second, sizeof n.second_x16);
    n.fold_first = caseless && is_letter(n.first);
    n.fold_second = caseless && is_letter(n.second);
    if (n.gap > most_reach_)
        most_reach_ = n.gap;
    ++count_;
    return true;
}

bool LiteralSearch::equal_at(const char* s, const Needle& n) const
{
    if (!n.caseless)
        return std::memcmp(s, n.text.data(), n.text.size()) == 0;
    for (size_t i = 0; i < n.text.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const auto want = static_cast<unsigned char>(n.text[i]);
        if ((is_letter(want) ? (c | 0x20) : c) != want)
            return false;
    }
    return true;
}

// Position by position, for the last bytes where sixteen cannot be read.
const char* LiteralSearch::find_tail(const char* q, const char* lo, const char* hi, size_t* which) const
{
    for (; q < hi; ++q) {
        for (size_t i = 0; i < count_; ++i) {
            const Needle& n = needles_[i];
            const size_t before = static_cast<size_t>(q - lo);
            if (before < n.at || static_cast<size_t>(hi - q) < n.text.size() - n.at)
                continue;
            const char* s = q - n.at;
            if (equal_at(s, n)) {
                if (which != nullptr)
                    *which = i;
                return s;
            }
        }
    }
    return nullptr;
}

const char* LiteralSearch::find(const char* lo, const char* hi, const char* end, size_t* which) const
{
    if (count_ == 0 || lo >= hi)
        return nullptr;
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const char* q = lo;
    // Sixteen positions q..q+15 at a time, while the second bytes can be read.
    for (; q < hi && static_cast<size_t>(end - q) >= 16 + most_reach_; q += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i here_folded = _mm_or_si128(here, case_bit);
        unsigned masks[kMostNeedles];
        unsigned any = 0;
        for (size_t i = 0; i < count_; ++i) {
            const Needle& n = needles_[i];
            __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + n.gap));
            if (n.fold_second)
                there = _mm_or_si128(there, case_bit);
            const __m128i a = _mm_cmpeq_epi8(n.fold_first ? here_folded : here, _mm_load_si128(reinterpret_cast<const __m128i*>(n.first_x16)));
            const __m128i b = _mm_cmpeq_epi8(there, _mm_load_si128(reinterpret_cast<const __m128i*>(n.second_x16)));
            masks[i] = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(a, b)));
            any |= masks[i];
        }
        while (any != 0) {
            const unsigned bit = any & (0u - any);
            any &= any - 1;
            const int j = __builtin_ctz(bit);
            for (size_t i = 0; i < count_; ++i) {
                const Needle& n = needles_[i];
                if ((masks[i] & bit) == 0)
                    continue;
                const char* at = q + j;
                if (at >= hi || static_cast<size_t>(at - lo) < n.at ||
                    static_cast<size_t>(hi - at) < n.text.size() - n.at)
                    continue;
                if (equal_at(at - n.at, n)) {
                    if (which != nullptr)
                        *which = i;
                    return at - n.at;
                }
            }
        }
    }
    return find_tail(q, lo, hi, which);
}

} // namespace qx
