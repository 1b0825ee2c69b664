// Several byte strings searched for at once in one pass over a buffer, as
// multi-literal searchers do: each string is known by a pair of its rarer
// bytes, sixteen positions are compared at a time against every pair, and
// only where a pair is found is the whole string compared.  A caseless
// string matches its ASCII letters in either case (both cases of each
// searched byte are taken, the comparison is folded).
#ifndef QX_LITERAL_SEARCH_H
#define QX_LITERAL_SEARCH_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

class LiteralSearch {
public:
    static constexpr size_t kMostNeedles = 32;

    // Adds a needle; false when it is empty or the set is full.  A caseless
    // needle is kept with its letters in lower case.
    bool add(std::string_view needle, bool caseless);
    size_t count() const { return count_; }
    size_t length(size_t which) const { return needles_[which].text.size(); }
    // Needle which: its text and whether it is caseless.
    const std::string& text(size_t which) const { return needles_[which].text; }
    bool caseless(size_t which) const { return needles_[which].caseless; }

    // An occurrence of a needle lying wholly in [lo, hi), or null; bytes up
    // to end (end >= hi) may be read.  Of all such occurrences, the one whose
    // searched byte comes first, so an occurrence wholly inside an earlier
    // line is always found before any that starts in a later one.  which,
    // when given, receives the needle's index.
    const char* find(const char* lo, const char* hi, const char* end, size_t* which = nullptr) const;

    // The needles that lie wholly in [lo, hi), one bit each (bit i for
    // needle i); bytes up to end (end >= hi) may be read.
    uint32_t present(const char* lo, const char* hi, const char* end) const;

private:
    // Two bytes of a needle, gap apart, compared sixteen positions at a
    // time; needles that share them share the comparison.
    struct Pair {
        size_t gap = 0;
        bool fold_first = false, fold_second = false; // compared with bit 0x20 set
        alignas(16) unsigned char first_x16[16] = {};   // the first byte sixteen times
        alignas(16) unsigned char second_x16[16] = {};
        uint32_t needles = 0; // bit i: needle i
    };
    struct Needle {
        std::string text;
        bool caseless = false;
        size_t at = 0; // offset of its pair's first byte
    };
    static __m128i pair_at(const Pair& p, const char* q, __m128i here, __m128i here_folded);
    bool equal_at(const char* s, const Needle& n) const;
    bool lies_in(const char* at, const Needle& n, const char* lo, const char* hi) const;
    const char* find_tail(const char* q, const char* lo, const char* hi, size_t* which) const;
    // The same searches thirty-two positions at a time, where the processor
    // can; they return where they stopped (q) for the sixteen-byte ones.
    const char* find_wide(const char*& q, const char* lo, const char* hi, const char* end, size_t* which) const;
    uint32_t present_wide(const char*& q, const char* lo, const char* hi, const char* end) const;
    // With many needles: their first three bytes looked up at once in
    // tables of nibbles (eight groups of needles), thirty-two positions at a
    // time, whatever the number of needles.
    const char* scan_grouped(const char*& q, const char* lo, const char* hi, const char* end, size_t* which,
                             uint32_t* seen) const;
    void group_needles();
    const char* verify(unsigned any, const unsigned* masks, const char* q, const char* lo, const char* hi,
                       size_t* which) const;
    void add_pair(size_t needle, size_t gap, unsigned char first, unsigned char second, bool caseless);

    std::vector<Needle> needles_;
    size_t count_ = 0;
    std::vector<Pair> pairs_;
    size_t pair_count_ = 0;
    size_t most_reach_ = 0; // largest gap: bytes read past a position
    bool grouped_ = false;  // the groups below are searched
    uint32_t group_needles_[8] = {};
    alignas(32) unsigned char low_nibble_[3][32] = {};  // bit g: a needle of group g has that nibble there
    alignas(32) unsigned char high_nibble_[3][32] = {};
};

} // namespace qx

#endif
