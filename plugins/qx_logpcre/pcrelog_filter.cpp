/*
 * Reads a regex source with a small recursive-descent parser to find literal texts that every
 * match must contain, and builds from them a PatternFilter whose literal search can skip lines
 * before the regex runs. Each part of the pattern yields an Info: the exact set of texts it
 * matches while that set stays small, or else a Need (the match holds one of its alts) plus
 * further Needs. Sequences multiply exact sets and alternations unite them. Any construct the
 * reader does not handle fails the whole read, and then no filter is made. Without a filter the
 * regex runs on every line.
 */
#include "pcrelog_filter.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qxpcre {

namespace {

// Sets of texts grow by products (a[bc]d); beyond these sizes only a
// necessary condition is kept.
constexpr size_t kMostTexts = 16;
// Product texts longer than this end the run of exact texts.
constexpr size_t kLongestText = 128;
// Groups nested deeper than this fail the read.
constexpr int kDeepest = 32;
// Further conditions worth a search: a few, of texts long enough to be
// seldom.
constexpr size_t kMostOthers = 3;
// Extra conditions with a text shorter than this are not searched.
constexpr size_t kShortestOther = 4;

// "The match holds one of alts"; any: nothing is known.
struct Need {
    bool any = true;
    std::vector<std::string> alts;
};

// What a part of the pattern matches: exactly one of the texts of set when
// exact, else a text that satisfies need.  pure: the part asserts nothing
// (no anchors, no lookaround), so its texts alone decide.
struct Info {
    bool exact = true;
    // The default is an exact set holding only the empty text, which is what an empty part of a
    // pattern matches.
    std::vector<std::string> set{std::string()};
    Need need;
    std::vector<Need> others; // further conditions that hold as well (inexact only)
    bool pure = true;
};

// A match may be the empty text, which holds no text at all, so one empty text makes the condition
// vacuous.
Need need_of_set(const std::vector<std::string>& set)
{
    Need n;
    for (const std::string& s : set)
        if (s.empty())
            return n; // an empty text: anything matches
    n.any = false;
    n.alts = set;
    return n;
}

Need need_of(const Info& info)
{
    return info.exact ? need_of_set(info.set) : info.need;
}

size_t shortest(const Need& n)
{
    // SIZE_MAX for empty alts; stronger calls this only once neither side is vacuous.
    size_t len = SIZE_MAX;
    for (const std::string& s : n.alts)
        len = std::min(len, s.size());
    return len;
}

// The stronger of two conditions: longer texts, then fewer of them.
Need stronger(const Need& a, const Need& b)
{
    if (a.any)
        return b;
    if (b.any)
        return a;
    // Example: {"error"} against {"err","warn"}: shortest 5 against 3, so {"error"} wins; on a tie
    // the one with fewer alts wins, a when counts are equal.
    if (shortest(a) != shortest(b))
        return shortest(a) > shortest(b) ? a : b;
    return a.alts.size() <= b.alts.size() ? a : b;
}

Info inexact(Need need, bool pure = true)
{
    Info i;
    i.exact = false;
    // An inexact Info keeps its texts in need, not in set.
    i.set.clear();
    i.need = std::move(need);
    i.pure = pure;
    return i;
}

void keep(std::vector<Need>& all, const Need& n)
{
    if (n.any)
        return;
    // Needs count as duplicates only with identical alts in the same order.
    for (const Need& k : all)
        if (k.alts == n.alts)
            return;
    all.push_back(n);
}

// Conditions that all hold: the strongest first, the others beside it.
Info all_of(std::vector<Need> all, bool pure)
{
    // best starts vacuous, so the first non-vacuous need replaces it.
    Need best;
    for (const Need& n : all)
        best = stronger(best, n);
    Info i = inexact(best, pure);
    for (Need& n : all)
        if (n.alts != best.alts)
            i.others.push_back(std::move(n));
    return i;
}

Info exact_set(std::vector<std::string> set, bool pure = true)
{
    Info i;
    i.set = std::move(set);
    i.pure = pure;
    return i;
}

void add_unique(std::vector<std::string>& set, const std::string& s)
{
    if (std::find(set.begin(), set.end(), s) == set.end())
        set.push_back(s);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alnum(unsigned char c)
{
    return is_digit(static_cast<char>(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class Reader {
public:
    explicit Reader(const char* source) : p_(source) {}

    bool read(PatternTexts& out)
    {
        // Only a leading (?i) is honoured; one anywhere else reaches group and fails.
        if (std::strncmp(p_, "(?i)", 4) == 0) {
            caseless_ = true;
            p_ += 4;
        }
        Info info = alternation(0);
        // Bytes left over, such as an unmatched ')', reject the whole pattern.
        if (failed_ || *p_ != '\0')
            return false;
        out.caseless = caseless_;
        const Need need = need_of(info);
        // exact only when the pattern holds no anchor or assertion: then a line holding any of the
        // texts matches.
        out.exact = info.exact && info.pure && !need.any;
        if (!need.any)
            out.texts = need.alts;
        // At most kMostOthers extra conditions, each with no text shorter than kShortestOther; an
        // exact pattern needs none.
        if (!info.exact)
            for (const Need& n : info.others)
                if (out.also.size() < kMostOthers && shortest(n) >= kShortestOther)
                    out.also.push_back(n.alts);
        // False when nothing is known; pattern_texts then returns an empty result.
        return !need.any;
    }

private:
    Info fail()
    {
        failed_ = true;
        // The returned Info is vacuous; failed_ makes every caller up the chain return fail too.
        return inexact(Need());
    }

    // A byte as the pattern matches it: folded when caseless.
    bool literal(unsigned char c, std::string& text)
    {
        // Under (?i) any byte of 0x80 or above fails the read.
        if (caseless_ && c >= 0x80)
            return false; // letters beyond ASCII: the tables decide, not us
        // Caseless texts are kept lowercase.
        if (caseless_ && c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c | 0x20);
        text.assign(1, static_cast<char>(c));
        return true;
    }

    Info alternation(int depth)
    {
        if (depth > kDeepest)
            return fail();
        std::vector<Info> branches;
        for (;;) {
            branches.push_back(sequence(depth));
            if (failed_)
                return fail();
            if (*p_ != '|')
                break;
            ++p_;
        }
        bool all_exact = true, pure = true;
        std::vector<std::string> set;
        Need need;
        // need starts non-vacuous; one vacuous branch makes the whole alternation vacuous, since a
        // match may take that branch.
        need.any = false;
        for (const Info& b : branches) {
            pure = pure && b.pure;
            if (b.exact) {
                for (const std::string& s : b.set)
                    add_unique(set, s);
            } else {
                all_exact = false;
            }
            // A match holds a text of the branch it took, so the union of the branch needs holds.
            // Example: "foo|ba[rz]" gives the exact set {"foo","bar","baz"}.
            const Need bn = need_of(b);
            if (bn.any)
                need.any = true;
            else
                for (const std::string& s : bn.alts)
                    add_unique(need.alts, s);
        }
        if (all_exact && set.size() <= kMostTexts)
            return exact_set(std::move(set), pure);
        // More than kMostTexts alternatives are dropped as a condition.
        if (need.alts.size() > kMostTexts)
            need = Need();
        if (need.any)
            need.alts.clear();
        return inexact(std::move(need), pure);
    }

    Info sequence(int depth)
    {
        bool all_exact = true, pure = true;
        // cur holds the texts of the current run of exact items, starting from the empty text.
        std::vector<std::string> cur{std::string()};
        std::vector<Need> all;
        while (*p_ != '\0' && *p_ != '|' && *p_ != ')') {
            Info item = quantified(depth);
            if (failed_)
                return fail();
            pure = pure && item.pure;
            // Example "a[bc]d": {"a"} times {"b","c"} gives {"ab","ac"}, then times {"d"} gives
            // {"abd","acd"}.
            if (item.exact && cur.size() * item.set.size() <= kMostTexts) {
                std::vector<std::string> product;
                bool too_long = false;
                for (const std::string& a : cur)
                    for (const std::string& b : item.set) {
                        too_long = too_long || a.size() + b.size() > kLongestText;
                        add_unique(product, a + b);
                    }
                if (!too_long) {
                    cur = std::move(product);
                    continue;
                }
            }
            // The run of texts ends here: every run is a condition.
            all_exact = false;
            // The run so far becomes one condition. An exact item that did not fit starts the next
            // run; an inexact one adds its own needs, and the run restarts empty.
            keep(all, need_of_set(cur));
            if (item.exact) {
                cur = item.set;
            } else {
                keep(all, item.need);
                for (const Need& n : item.others)
                    keep(all, n);
                cur.assign(1, std::string());
            }
        }
        if (all_exact)
            return exact_set(std::move(cur), pure);
        // Example "error.*code": the runs {"error"} and {"code"} are kept; all_of takes "error"
        // (longer) as the main condition and "code" as another.
        keep(all, need_of_set(cur));
        return all_of(std::move(all), pure);
    }

    // {n}, {n,} or {n,m} at p_; false (and p_ unmoved) when the brace is
    // a literal one.
    bool braces(unsigned& min, unsigned& max)
    {
        const char* q = p_ + 1;
        if (!is_digit(*q))
            return false;
        unsigned long lo = 0, hi = 0;
        // The loop stops once the value reaches 100000; a digit left under q then makes the brace
        // read as literal.
        while (is_digit(*q) && lo < 100000)
            lo = lo * 10 + static_cast<unsigned>(*q++ - '0');
        hi = lo;
        if (*q == ',') {
            ++q;
            // {n,} has no upper bound, as with * and +.
            hi = UINT32_MAX;
            if (is_digit(*q)) {
                hi = 0;
                while (is_digit(*q) && hi < 100000)
                    hi = hi * 10 + static_cast<unsigned>(*q++ - '0');
            }
        }
        if (*q != '}')
            return false;
        // p_ moves only when a whole quantifier was read.
        p_ = q + 1;
        min = static_cast<unsigned>(lo);
        max = static_cast<unsigned>(hi);
        return true;
    }

    // Past the (?#...) comments at p_: the library drops them wherever
    // they stand, even between an item and its quantifier (a(?#x)?b is
    // a?b).  false when one is not closed.
    bool skip_comments()
    {
        while (std::strncmp(p_, "(?#", 3) == 0) {
            // A comment ends at its first ')'.
            const char* end = std::strchr(p_, ')');
            if (end == nullptr)
                return false;
            p_ = end + 1;
        }
        return true;
    }

    Info quantified(int depth)
    {
        Info item = atom(depth);
        if (failed_)
            return item;
        if (!skip_comments())
            return fail();
        unsigned min = 1, max = 1;
        if (*p_ == '?' || *p_ == '*' || *p_ == '+') {
            // ? is 0..1, * is 0..unbounded and + is 1..unbounded.
            min = *p_ == '+' ? 1 : 0;
            max = *p_ == '?' ? 1 : UINT32_MAX;
            ++p_;
        } else if (*p_ != '{' || !braces(min, max)) {
            return item;
        }
        bool possessive = false;
        // A trailing + makes the quantifier possessive; a trailing ? (lazy) changes nothing about
        // the texts.
        if (*p_ == '+' || *p_ == '?') {
            possessive = *p_ == '+';
            ++p_;
        }
        if (*p_ == '?' || *p_ == '*' || *p_ == '+' || (*p_ == '{' && is_digit(p_[1])))
            return fail(); // a quantifier of a quantifier: not ours to read
        if (min == 1 && max == 1 && !possessive)
            return item;
        // An optional exact item gains the empty text: "colou?r" gives {"colo"} times {"u",""}
        // times {"r"}, that is {"colour","color"}.
        if (min == 0 && max == 1 && item.exact && !possessive && item.set.size() < kMostTexts) {
            add_unique(item.set, std::string());
            return item;
        }
        // Other repeats that allow zero copies may match nothing, so nothing is known.
        if (min == 0)
            return inexact(Need(), item.pure);
        // At least one copy is present, so the item's condition still holds but the set is no
        // longer exact; "(ab){2}" needs "ab".
        Info repeated = inexact(need_of(item), item.pure);
        if (!item.exact)
            repeated.others = item.others;
        return repeated;
    }

    Info atom(int depth)
    {
        const auto c = static_cast<unsigned char>(*p_);
        std::string text;
        switch (c) {
        case '(':
            return group(depth);
        case '[':
            return character_class();
        case '.':
            ++p_;
            return inexact(Need());
        case '^':
        case '$':
            ++p_;
            // Anchors match the empty text but are impure, so the pattern can't be exact.
            return exact_set({std::string()}, false);
        case '\\':
            return escape();
        case '?':
        case '*':
        case '+':
            return fail(); // nothing to repeat
        default:
            ++p_;
            // Bytes such as ']', '{' and '}' that reach here are taken as literal bytes.
            if (!literal(c, text))
                return fail();
            return exact_set({text});
        }
    }

    Info escape()
    {
        const auto e = static_cast<unsigned char>(p_[1]);
        if (e == '\0')
            return fail();
        p_ += 2;
        std::string text;
        // Escaped ASCII punctuation stands for itself.
        if (!is_alnum(e) && e < 0x80)
            return literal(e, text) ? exact_set({text}) : fail();
        // The table pairs each escape letter with the byte it stands for; ctl[1] is that byte.
        if (const char* ctl = std::strchr("t\tn\nr\rf\fe\033a\a", static_cast<char>(e)); ctl != nullptr && e >= 'a') {
            text.assign(1, ctl[1]);
            return exact_set({text});
        }
        // Escapes for a class of bytes tell nothing, but assert nothing either.
        if (std::strchr("dDwWsShHvVRX", static_cast<char>(e)) != nullptr)
            return inexact(Need());
        // Assertions match the empty text and make the part impure.
        if (std::strchr("bBAZzGK", static_cast<char>(e)) != nullptr)
            return exact_set({std::string()}, false);
        // Any other escape, such as a backreference or \x, fails the read.
        return fail();
    }

    // One member of a class (a byte, or a range's end); false for what is
    // not a single byte.
    bool class_byte(unsigned char& out)
    {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '\\') {
            const auto e = static_cast<unsigned char>(p_[1]);
            if (e == '\0')
                return false;
            const char* ctl = std::strchr("t\tn\nr\rf\fe\033a\a", static_cast<char>(e));
            // Only the escapes that escape() reads as one byte are members here; any other escape
            // fails the class.
            if (!is_alnum(e) && e < 0x80)
                out = e;
            else if (ctl != nullptr && e >= 'a')
                out = static_cast<unsigned char>(ctl[1]);
            else
                return false;
            p_ += 2;
            return true;
        }
        out = c;
        ++p_;
        return true;
    }

    // Past a POSIX class such as [:alpha:] (at points at its ':'), as the
    // library reads one: ended by ":]", never crossing a ']' or another
    // "[:"; null when what follows is no such class.
    static const char* posix_class_end(const char* at)
    {
        // terminator is the byte after '[', which is ':', '.' or '='.
        const char terminator = *at;
        for (const char* q = at + 1; *q != '\0'; ++q) {
            // An escaped ']' or backslash is stepped over, not read as an end.
            if (*q == '\\' && (q[1] == ']' || q[1] == '\\'))
                ++q;
            else if ((*q == '[' && q[1] == terminator) || *q == ']')
                return nullptr;
            else if (*q == terminator && q[1] == ']')
                return q + 2;
        }
        return nullptr;
    }

    Info character_class()
    {
        ++p_;
        const bool negated = *p_ == '^';
        if (negated)
            ++p_;
        // A negated class matches almost any byte, so its members tell nothing.
        bool unknown = negated;
        std::vector<std::string> set;
        bool first = true;
        for (;;) {
            const char c = *p_;
            if (c == '\0')
                return fail();
            // A ']' right after the opening (or after '^') is a member, as in "[]a]".
            if (c == ']' && !first) {
                ++p_;
                break;
            }
            first = false;
            if (c == '[' && (p_[1] == ':' || p_[1] == '.' || p_[1] == '=')) {
                const char* end = posix_class_end(p_ + 1);
                if (end == nullptr)
                    return fail(); // a '[' the library takes as a member: not ours to read
                p_ = end;
                unknown = true;
                continue;
            }
            if (c == '\\' && p_[1] != '\0' && std::strchr("dDwWsShHvV", p_[1]) != nullptr) {
                p_ += 2;
                unknown = true;
                continue;
            }
            unsigned char lo = 0, hi = 0;
            if (!class_byte(lo))
                return fail();
            hi = lo;
            // A '-' before ']' or the end is a literal member.
            if (*p_ == '-' && p_[1] != ']' && p_[1] != '\0') {
                ++p_;
                if (*p_ == '[' || !class_byte(hi) || hi < lo)
                    return fail();
            }
            // Each byte of the range is folded; more than 4 distinct texts make the class unknown.
            // [0-3] gives {"0","1","2","3"}, [a-z] tells nothing, and caseless [Aa] gives {"a"}.
            for (unsigned b = lo; b <= hi && !unknown; ++b) {
                std::string text;
                if (!literal(static_cast<unsigned char>(b), text))
                    return fail();
                add_unique(set, text);
                unknown = set.size() > 4;
            }
        }
        if (unknown)
            return inexact(Need());
        return exact_set(std::move(set));
    }

    Info group(int depth)
    {
        ++p_;
        bool assertion = false;
        // (*VERB) forms fail the read.
        if (*p_ == '*')
            return fail();
        if (*p_ == '?') {
            ++p_;
            // Non-capturing (?:, branch reset (?| and the lookaheads (?= and (?! are read; only
            // the lookaheads are assertions.
            if (*p_ == ':' || *p_ == '|' || *p_ == '=' || *p_ == '!') {
                assertion = *p_ == '=' || *p_ == '!';
                ++p_;
            } else if (*p_ == '<' && (p_[1] == '=' || p_[1] == '!')) {
                assertion = true;
                p_ += 2;
            } else if (*p_ == '#') {
                const char* end = std::strchr(p_, ')');
                if (end == nullptr)
                    return fail();
                p_ = end + 1;
                return exact_set({std::string()});
            } else if (*p_ == '<' || *p_ == '\'' || (*p_ == 'P' && p_[1] == '<')) {
                if (*p_ == 'P')
                    ++p_;
                const char close = *p_ == '<' ? '>' : '\'';
                const char* end = std::strchr(p_ + 1, close);
                if (end == nullptr)
                    return fail();
                p_ = end + 1;
            } else {
                // Other (? forms, such as inline options, conditionals or recursion, fail the
                // read.
                return fail();
            }
        }
        Info inner = alternation(depth + 1);
        if (failed_ || *p_ != ')')
            return fail();
        ++p_;
        // Texts inside an assertion are not kept; the group counts as an empty, impure part.
        if (assertion)
            return exact_set({std::string()}, false);
        return inner;
    }

    const char* p_;
    bool caseless_ = false;
    bool failed_ = false;
};

} // namespace

PatternTexts pattern_texts(const char* source)
{
    PatternTexts out;
    if (source == nullptr)
        return out;
    Reader reader(source);
    // A failed read leaves no partial texts behind.
    if (!reader.read(out))
        out = PatternTexts();
    return out;
}

PatternFilter* new_pattern_filter(const char* source)
{
    try {
        const PatternTexts texts = pattern_texts(source);
        // With no texts, or more than the literal search holds, no filter is made and the caller
        // runs the regex on every line.
        if (texts.texts.empty() || texts.texts.size() > qx::LiteralSearch::kMostNeedles)
            return nullptr;
        auto* filter = new PatternFilter;
        for (const std::string& t : texts.texts)
            filter->search.add(t, texts.caseless);
        filter->exact = texts.exact;
        filter->caseless = texts.caseless;
        filter->also = texts.also;
        return filter;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void free_pattern_filter(PatternFilter* filter)
{
    delete filter;
}

} // namespace qxpcre
