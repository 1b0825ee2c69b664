/*
 * Searches a buffer for any of up to thirty-two byte strings at once. add picks each needle's two
 * rarest bytes, registers them as a Pair (shared with needles that have the same pair) and
 * rebuilds the nibble tables through group_needles. find and present first run a thirty-two-byte
 * pass when wide_compares() allows (the nibble tables when grouped_, else the pairs), which leaves
 * q where it stopped. A sixteen-byte pass over the pairs continues from there while the second
 * bytes can be read, and a byte-by-byte loop ends at hi. Every candidate is confirmed by lies_in,
 * which checks the bounds and then compares the whole needle.
 */
#include "literal_search.h"

#include <immintrin.h>

#include <cstring>

#include "byte_search.h"

namespace qx {

namespace {

// ASCII letters only, so bytes from 0x80 up are never folded.
bool is_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char lower(unsigned char c)
{
    // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61); only capitals are changed, so '@' and '['
    // stay as they are.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

// How seldom a byte is in a log line, roughly: blanks, digits and the
// common small letters everywhere, capitals and punctuation less so, the
// rest seldom.  A caseless letter is as common as its small form.
int rarity(unsigned char c, bool caseless)
{
    // Worked scores: a small letter at index i scores 1 + i / 2, so 'e' gives 1 and 'z' (index 25)
    // gives 13; a capital scores 20 + its index, so 'E' gives 20 and 'Z' gives 45.
    static constexpr char kSmallByFrequency[] = "etaoinsrhldcumfpgwybvkxjqz";
    static constexpr char kCapitalsByFrequency[] = "ETAOINSRHLDCUMFPGWYBVKXJQZ";
    if (c == ' ' || (c >= '0' && c <= '9'))
        return 0;
    if (c >= 'a' && c <= 'z')
        return 1 + static_cast<int>(std::strchr(kSmallByFrequency, c) - kSmallByFrequency) / 2;
    if (c >= 'A' && c <= 'Z') {
        // Scored as its small letter, because a caseless needle matches either case.
        if (caseless)
            return rarity(lower(c), false);
        return 20 + static_cast<int>(std::strchr(kCapitalsByFrequency, c) - kCapitalsByFrequency);
    }
    // Other printable ASCII scores 15, rarer than any small letter (at most 13) but commoner than
    // any capital; control bytes, DEL and bytes from 0x80 up score 60.
    return c > ' ' && c < 0x7f ? 15 : 60;
}

__attribute__((target("avx2"))) inline __m256i twice(const unsigned char* x16)
{
    // Copies the sixteen bytes into both 128-bit lanes, matching the thirty-two positions of a
    // wide load; the aligned load holds because first_x16 and second_x16 are alignas(16).
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(x16)));
}

} // namespace

// Where in q..q+15 the pair stands: 0xff at each position of its first
// byte.
inline __m128i LiteralSearch::pair_at(const Pair& p, const char* q, __m128i here, __m128i here_folded)
{
    // Reads q + gap through q + gap + 15; callers keep at least 16 + most_reach_ bytes before end.
    __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + p.gap));
    // For a wanted small letter, x | 0x20 equals it only when x is that letter in either case, so
    // folding adds no other matches.
    if (p.fold_second)
        there = _mm_or_si128(there, _mm_set1_epi8(0x20));
    const __m128i a = _mm_cmpeq_epi8(p.fold_first ? here_folded : here,
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(p.first_x16)));
    const __m128i b = _mm_cmpeq_epi8(there, _mm_load_si128(reinterpret_cast<const __m128i*>(p.second_x16)));
    // 0xff only where the first byte stands and the second stands gap bytes after it.
    return _mm_and_si128(a, b);
}

void LiteralSearch::add_pair(size_t needle, size_t gap, unsigned char first, unsigned char second, bool caseless)
{
    // Only letters are folded, since OR 0x20 would change other bytes too.
    const bool fold_first = caseless && is_letter(first), fold_second = caseless && is_letter(second);
    // A pair equal in gap, both bytes and both folds is shared: the needles bits tell its needles
    // apart.
    for (size_t i = 0; i < pair_count_; ++i) {
        Pair& p = pairs_[i];
        if (p.gap == gap && p.first_x16[0] == first && p.second_x16[0] == second && p.fold_first == fold_first &&
            p.fold_second == fold_second) {
            // needle is below 32, as add refuses a needle once kMostNeedles are held, so the shift
            // stays in range.
            p.needles |= 1u << needle;
            return;
        }
    }
    // pair_count_ stays equal to pairs_.size().
    pairs_.emplace_back();
    Pair& p = pairs_[pair_count_++];
    p.gap = gap;
    p.fold_first = fold_first;
    p.fold_second = fold_second;
    std::memset(p.first_x16, first, sizeof p.first_x16);
    std::memset(p.second_x16, second, sizeof p.second_x16);
    p.needles = 1u << needle;
    // Scanning loops require 16 (or 32) + most_reach_ readable bytes, so the load at q + gap never
    // passes end.
    if (gap > most_reach_)
        most_reach_ = gap;
}

bool LiteralSearch::add(std::string_view needle, bool caseless)
{
    // Nothing changes when false is returned.
    if (needle.empty() || count_ == kMostNeedles)
        return false;
    needles_.emplace_back();
    Needle& n = needles_[count_];
    n.text.assign(needle);
    n.caseless = caseless;
    // Lowered once here, so equal_at and the pairs compare only against small letters.
    if (caseless)
        for (char& c : n.text)
            c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    const auto byte = [&n](size_t i) { return static_cast<unsigned char>(n.text[i]); };
    // The two rarest bytes, in the order they stand in the needle.
    size_t best = 0;
    // best is the earliest position of the highest score (strict >, so ties keep the first).
    for (size_t i = 1; i < n.text.size(); ++i)
        if (rarity(byte(i), caseless) > rarity(byte(best), caseless))
            best = i;
    size_t next = best;
    // next takes the first other position, then any strictly rarer one. Example "Fail", case kept:
    // F scores 34, a 2, i 3, l 5, so best is 0 and next becomes 3, at 0 and gap 3. For a one-byte
    // needle next stays best and the gap is 0.
    for (size_t i = 0; i < n.text.size(); ++i)
        if (i != best && (next == best || rarity(byte(i), caseless) > rarity(byte(next), caseless)))
            next = i;
    // at is the earlier of the two positions, so gap is never negative.
    n.at = best < next ? best : next;
    const size_t gap = (best < next ? next : best) - n.at;
    add_pair(count_, gap, byte(n.at), byte(n.at + gap), caseless);
    ++count_;
    // The tables depend on every needle, so they are rebuilt after each add.
    group_needles();
    return true;
}

inline bool LiteralSearch::equal_at(const char* s, const Needle& n) const
{
    // The text is never empty, as add refuses empty needles.
    const size_t last = n.text.size() - 1;
    if (!n.caseless) // the ends first: most false finds differ there
        return s[last] == n.text[last] && s[0] == n.text[0] && std::memcmp(s, n.text.data(), last) == 0;
    for (size_t i = 0; i < n.text.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const auto want = static_cast<unsigned char>(n.text[i]);
        // For letters the haystack byte is folded before comparing with the lowered text; other
        // bytes must be equal.
        if ((is_letter(want) ? (c | 0x20) : c) != want)
            return false;
    }
    return true;
}

// Whether needle n, its pair's first byte at at, lies in [lo, hi).
inline bool LiteralSearch::lies_in(const char* at, const Needle& n, const char* lo, const char* hi) const
{
    // The needle starts at at - n.at and ends at at - n.at + size: both must lie in [lo, hi).
    // Example: size 5, n.at 2, hi = lo + 10: at = lo + 8 leaves 2 bytes where 3 are needed, so it
    // is refused. The bounds are checked before equal_at reads anything.
    return at < hi && static_cast<size_t>(at - lo) >= n.at && static_cast<size_t>(hi - at) >= n.text.size() - n.at &&
           equal_at(at - n.at, n);
}

uint32_t LiteralSearch::present(const char* lo, const char* hi, const char* end) const
{
    uint32_t seen = 0;
    // 1u << 32 is undefined, hence the special case for thirty-two needles.
    const uint32_t all = count_ == 32 ? UINT32_MAX : (1u << count_) - 1;
    const char* q = lo;
    // The wide passes advance q, so the sixteen-byte loop continues where they stopped.
    if (wide_compares() && lo < hi && grouped_)
        scan_grouped(q, lo, hi, end, nullptr, &seen);
    else if (wide_compares() && lo < hi)
        seen = present_wide(q, lo, hi, end);
    // Stops early once every needle is seen.
    for (; q < hi && static_cast<size_t>(end - q) >= 16 + most_reach_ && seen != all; q += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i here_folded = _mm_or_si128(here, _mm_set1_epi8(0x20));
        for (size_t k = 0; k < pair_count_; ++k) {
            const Pair& p = pairs_[k];
            // A pair whose needles are all seen costs no compare.
            if ((p.needles & ~seen) == 0)
                continue;
            // Each set bit is a candidate position of the pair's first byte; mask &= mask - 1
            // clears the lowest.
            for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(pair_at(p, q, here, here_folded)));
                 mask != 0; mask &= mask - 1)
                for (uint32_t left = p.needles & ~seen; left != 0; left &= left - 1) {
                    const int i = __builtin_ctz(left);
                    if (lies_in(q + __builtin_ctz(mask), needles_[i], lo, hi))
                        seen |= 1u << i;
                }
        }
    }
    // Byte by byte for the rest, where lies_in keeps every read within [lo, hi).
    for (; q < hi && seen != all; ++q)
        for (size_t i = 0; i < count_; ++i)
            if ((seen >> i & 1) == 0 && lies_in(q, needles_[i], lo, hi))
                seen |= 1u << i;
    return seen;
}

// Position by position, for the last bytes where sixteen cannot be read.
const char* LiteralSearch::find_tail(const char* q, const char* lo, const char* hi, size_t* which) const
{
    // The first position where any needle lies wins; at one position the lower needle index wins.
    for (; q < hi; ++q)
        for (size_t i = 0; i < count_; ++i)
            if (lies_in(q, needles_[i], lo, hi)) {
                if (which != nullptr)
                    *which = i;
                // q is the pair's first byte, so the needle starts n.at bytes earlier.
                return q - needles_[i].at;
            }
    return nullptr;
}

// The first needle found where the pairs stand: bit j of any (and of the
// pair masks) is position q + j.
inline const char* LiteralSearch::verify(unsigned any, const unsigned* masks, const char* q, const char* lo, const char* hi,
                                  size_t* which) const
{
    // Positions are taken lowest first, so the earliest searched byte wins; at one position pairs
    // and then needles go in index order.
    for (; any != 0; any &= any - 1) {
        // Isolates the lowest set bit: 0b1100 gives 0b0100.
        const unsigned bit = any & (0u - any);
        const char* at = q + __builtin_ctz(bit);
        for (size_t k = 0; k < pair_count_; ++k) {
            if ((masks[k] & bit) == 0)
                continue;
            for (uint32_t left = pairs_[k].needles; left != 0; left &= left - 1) {
                const int i = __builtin_ctz(left);
                if (lies_in(at, needles_[i], lo, hi)) {
                    if (which != nullptr)
                        *which = static_cast<size_t>(i);
                    return at - needles_[i].at;
                }
            }
        }
    }
    return nullptr;
}


// The thirty-two-position form of pair_at: the load at q + gap reads thirty-two bytes, and folding
// follows the same rule.
#define QX_PAIR_AT_WIDE(p, q, here, here_folded)                                                                    \
    _mm256_and_si256(_mm256_cmpeq_epi8((p).fold_first ? (here_folded) : (here), twice((p).first_x16)),             \
                     _mm256_cmpeq_epi8((p).fold_second ? _mm256_or_si256(_mm256_loadu_si256(                         \
                                                              reinterpret_cast<const __m256i*>((q) + (p).gap)),       \
                                                                          _mm256_set1_epi8(0x20))                     \
                                                           : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(   \
                                                                 (q) + (p).gap)),                                     \
                                       twice((p).second_x16)))

__attribute__((target("avx2"))) const char* LiteralSearch::find_wide(const char*& q, const char* lo, const char* hi,
                                                                     const char* end, size_t* which) const
{
    // Needs 32 + most_reach_ readable bytes at q.
    for (; q < hi && static_cast<size_t>(end - q) >= 32 + most_reach_; q += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i here_folded = _mm256_or_si256(here, _mm256_set1_epi8(0x20));
        // Each add makes at most one pair, so pair_count_ never exceeds kMostNeedles.
        unsigned masks[kMostNeedles];
        unsigned any = 0;
        for (size_t k = 0; k < pair_count_; ++k) {
            masks[k] = static_cast<unsigned>(_mm256_movemask_epi8(QX_PAIR_AT_WIDE(pairs_[k], q, here, here_folded)));
            any |= masks[k];
        }
        if (any == 0)
            continue;
        // When nothing in the block verifies, the loop moves q on by 32.
        if (const char* at = verify(any, masks, q, lo, hi, which))
            return at;
    }
    return nullptr;
}

__attribute__((target("avx2"))) uint32_t LiteralSearch::present_wide(const char*& q, const char* lo, const char* hi,
                                                                     const char* end) const
{
    uint32_t seen = 0;
    const uint32_t all = count_ == 32 ? UINT32_MAX : (1u << count_) - 1;
    // Same rules as the sixteen-byte loop in present, thirty-two positions at a time.
    for (; q < hi && static_cast<size_t>(end - q) >= 32 + most_reach_ && seen != all; q += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        const __m256i here_folded = _mm256_or_si256(here, _mm256_set1_epi8(0x20));
        for (size_t k = 0; k < pair_count_; ++k) {
            const Pair& p = pairs_[k];
            if ((p.needles & ~seen) == 0)
                continue;
            for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(QX_PAIR_AT_WIDE(p, q, here, here_folded)));
                 mask != 0; mask &= mask - 1)
                for (uint32_t left = p.needles & ~seen; left != 0; left &= left - 1) {
                    const int i = __builtin_ctz(left);
                    if (lies_in(q + __builtin_ctz(mask), needles_[i], lo, hi))
                        seen |= 1u << i;
                }
        }
    }
    return seen;
}

#undef QX_PAIR_AT_WIDE

// Worth it from four needles on, when each has three bytes.
void LiteralSearch::group_needles()
{
    // The tables cover only the first three bytes, so every needle must have at least three.
    grouped_ = count_ >= 4;
    for (size_t i = 0; i < count_; ++i)
        grouped_ = grouped_ && needles_[i].text.size() >= 3;
    if (!grouped_)
        return;
    std::memset(group_needles_, 0, sizeof group_needles_);
    std::memset(low_nibble_, 0, sizeof low_nibble_);
    std::memset(high_nibble_, 0, sizeof high_nibble_);
    for (size_t i = 0; i < count_; ++i) {
        // Needles 0, 8, 16 and 24 share group 0; a group bit only says some needle of the group
        // may start there, and lies_in decides.
        const size_t g = i % 8;
        group_needles_[g] |= 1u << i;
        for (size_t k = 0; k < 3; ++k) {
            const auto c = static_cast<unsigned char>(needles_[i].text[k]);
            const bool fold = needles_[i].caseless && is_letter(c);
            // Both the lowered letter and its capital (c & ~0x20) are entered; a non-letter is
            // entered twice, to no effect.
            for (unsigned char b : {c, fold ? static_cast<unsigned char>(c & ~0x20) : c}) {
                // Each table holds its sixteen entries twice because _mm256_shuffle_epi8 looks up
                // within each 128-bit lane.
                low_nibble_[k][b & 0xf] |= static_cast<unsigned char>(1u << g);
                low_nibble_[k][16 + (b & 0xf)] |= static_cast<unsigned char>(1u << g);
                high_nibble_[k][b >> 4] |= static_cast<unsigned char>(1u << g);
                high_nibble_[k][16 + (b >> 4)] |= static_cast<unsigned char>(1u << g);
            }
        }
    }
}

// Scans with the groups from q on: with seen null, ends at the first needle
// found and returns its start; else adds every needle found to seen (until
// all are) and returns null.
__attribute__((target("avx2"))) const char* LiteralSearch::scan_grouped(const char*& q, const char* lo,
                                                                        const char* hi, const char* end,
                                                                        size_t* which, uint32_t* seen) const
{
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const uint32_t all = count_ == 32 ? UINT32_MAX : (1u << count_) - 1;
    // Reads q + k for k up to 2, thirty-two bytes each: 34 bytes from q.
    for (; q < hi && static_cast<size_t>(end - q) >= 32 + 2 && (seen == nullptr || *seen != all); q += 32) {
        // Starts all ones; after six lookups, bit g of byte j stays only if each of q + j .. q + j
        // + 2 has its low and high nibble at that place in some needle of group g.
        __m256i groups = _mm256_set1_epi8(static_cast<char>(0xff));
        for (size_t k = 0; k < 3; ++k) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
            const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(low_nibble_[k]));
            const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(high_nibble_[k]));
            groups = _mm256_and_si256(groups, _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)));
            // The 16-bit shift carries bits of the neighbouring byte into the top nibble; the AND
            // with 0x0f drops them.
            groups = _mm256_and_si256(
                groups, _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
        }
        // Bit j set wherever some group is left at position j.
        auto any = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(groups, _mm256_setzero_si256())));
        if (any == 0)
            continue;
        alignas(32) unsigned char at_groups[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at_groups), groups);
        for (; any != 0; any &= any - 1) {
            const int j = __builtin_ctz(any);
            for (unsigned g = at_groups[j]; g != 0; g &= g - 1) {
                uint32_t left = group_needles_[__builtin_ctz(g)];
                if (seen != nullptr)
                    left &= ~*seen;
                for (; left != 0; left &= left - 1) {
                    const int i = __builtin_ctz(left);
                    // The lookup tested the needle's start q + j, while lies_in takes the position
                    // of the pair's first byte, hence + at.
                    if (!lies_in(q + j + needles_[i].at, needles_[i], lo, hi))
                        continue;
                    if (seen != nullptr) {
                        *seen |= 1u << i;
                        continue;
                    }
                    if (which != nullptr)
                        *which = static_cast<size_t>(i);
                    return q + j;
                }
            }
        }
    }
    return nullptr;
}

const char* LiteralSearch::find(const char* lo, const char* hi, const char* end, size_t* which) const
{
    // No needles or an empty range: null without reading.
    if (count_ == 0 || lo >= hi)
        return nullptr;
    const char* q = lo;
    if (wide_compares()) {
        if (const char* at = grouped_ ? scan_grouped(q, lo, hi, end, which, nullptr) : find_wide(q, lo, hi, end, which))
            return at;
    }
    const __m128i case_bit = _mm_set1_epi8(0x20);
    // Sixteen positions q..q+15 at a time, while the second bytes can be
    // read; all pairs are tested together, each again only where some pair
    // was found.
    for (; q < hi && static_cast<size_t>(end - q) >= 16 + most_reach_; q += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i here_folded = _mm_or_si128(here, case_bit);
        // All pairs are ORed so one movemask says whether any pair is found; the per-pair masks
        // are made only then.
        __m128i found = _mm_setzero_si128();
        for (size_t k = 0; k < pair_count_; ++k)
            found = _mm_or_si128(found, pair_at(pairs_[k], q, here, here_folded));
        const auto any = static_cast<unsigned>(_mm_movemask_epi8(found));
        if (any == 0)
            continue;
        unsigned masks[kMostNeedles];
        for (size_t k = 0; k < pair_count_; ++k)
            masks[k] = static_cast<unsigned>(_mm_movemask_epi8(pair_at(pairs_[k], q, here, here_folded)));
        if (const char* at = verify(any, masks, q, lo, hi, which))
            return at;
    }
    // Finishes from where the block loop stopped, including positions whose sixteen-byte reads
    // would pass end.
    return find_tail(q, lo, hi, which);
}

} // namespace qx
