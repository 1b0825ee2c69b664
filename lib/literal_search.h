// Several byte strings searched for at once in one pass over a buffer, as
// multi-literal searchers do: each string is known by a pair of its rarer
// bytes, sixteen positions are compared at a time against every pair, and
// only where a pair is found is the whole string compared.  A caseless
// string matches its ASCII letters in either case (both cases of each
// searched byte are taken, the comparison is folded).
#ifndef QX_LITERAL_SEARCH_H
#define QX_LITERAL_SEARCH_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

class LiteralSearch {
public:
    static constexpr size_t kMostNeedles = 16;

    // Adds a needle; false when it is empty or the set is full.  A caseless
    // needle is kept with its letters in lower case.
    bool add(std::string_view needle, bool caseless);
    size_t count() const { return count_; }
    size_t length(size_t which) const { return needles_[which].text.size(); }
    // Needle which: its text and whether it is caseless.
    const std::string& text(size_t which) const { return needles_[which].text; }

    // An occurrence of a needle lying wholly in [lo, hi), or null; bytes up
    // to end (end >= hi) may be read.  Of all such occurrences, the one whose
    // searched byte comes first, so an occurrence wholly inside an earlier
    // line is always found before any that starts in a later one.  which,
    // when given, receives the needle's index.
    const char* find(const char* lo, const char* hi, const char* end, size_t* which = nullptr) const;

private:
    struct Needle {
        std::string text;
        bool caseless = false;
        size_t at = 0;  // offset of the first searched byte
        size_t gap = 0; // from it to the second searched byte
        unsigned char first = 0, second = 0;
        alignas(16) unsigned char first_x16[16] = {}; // first and second, sixteen times
        alignas(16) unsigned char second_x16[16] = {};
        bool fold_first = false, fold_second = false; // compared with bit 0x20 set
    };
    bool equal_at(const char* s, const Needle& n) const;
    const char* find_tail(const char* q, const char* lo, const char* hi, size_t* which) const;

    Needle needles_[kMostNeedles];
    size_t count_ = 0;
    size_t most_reach_ = 0; // largest gap: bytes read past a position
};

} // namespace qx

#endif
