#include "pcrelog_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "file_status.h"

namespace qxpcre {

namespace {

// Bytes read at once: large enough that a read costs little per line.
constexpr size_t kBlockBytes = 256 * 1024;

} // namespace

char* copy_text(const char* text, size_t size)
{
    auto* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
        copy[size] = '\0';
    }
    return copy;
}

pcre_extra* study_pattern(const pcre* code)
{
    const char* error = nullptr;
    return pcre_study(code, PCRE_STUDY_JIT_COMPILE, &error);
}

int exec_pattern(const pcre* code, const pcre_extra* extra, const char* subject, int length, int* ovector,
                 pcre_jit_stack* stack)
{
    const bool compiled = extra != nullptr && (extra->flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0;
    if (compiled && stack != nullptr) {
        const int rc = pcre_jit_exec(code, extra, subject, length, 0, 0, ovector, MATCH_OFFSET_INTS, stack);
        if (rc != PCRE_ERROR_JIT_STACKLIMIT)
            return rc;
    }
    if (!compiled)
        return pcre_exec(code, extra, subject, length, 0, 0, ovector, MATCH_OFFSET_INTS);
    pcre_extra interpreted = *extra;
    interpreted.flags &= ~static_cast<unsigned long>(PCRE_EXTRA_EXECUTABLE_JIT);
    return pcre_exec(code, &interpreted, subject, length, 0, 0, ovector, MATCH_OFFSET_INTS);
}

bool record_match(MatchRule& rule, time_t now)
{
    rule.last_match_time = now;
    ++rule.matches_total;
    if ((rule.ruleflags & MRFLAG_INTERVAL) == 0)
        return true;
    const auto elapsed = static_cast<uint32_t>(rule.last_match_time - rule.intv_first_match);
    if (elapsed > rule.intv_seconds) {
        rule.intv_first_match = rule.last_match_time;
        rule.intv_matches = 0;
        return false;
    }
    if (++rule.intv_matches < rule.intv_req_matches)
        return false;
    rule.intv_first_match = rule.last_match_time;
    rule.intv_matches = 0;
    return true;
}

LineReader::LineReader(size_t max_line)
    : buf_(new(std::nothrow) char[std::max(kBlockBytes, 2 * max_line)]),
      cap_(std::max(kBlockBytes, 2 * max_line)),
      max_(std::max<size_t>(max_line, 1))
{
}

Line LineReader::take(size_t size)
{
    const char* data = buf_.get() + pos_;
    pos_ += size;
    size_t match_size = size;
    if (has_zero_) {
        if (const void* zero = std::memchr(data, '\0', size))
            match_size = static_cast<size_t>(static_cast<const char*>(zero) - data);
    }
    return {data, size, match_size};
}

bool LineReader::refill(int fd)
{
    if (pos_ == end_) {
        pos_ = end_ = 0;
        has_zero_ = false;
    } else if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    const size_t room = std::min<size_t>(cap_ - end_, 1u << 30);
    const long n = qx::read_some(fd, buf_.get() + end_, static_cast<unsigned>(room));
    if (n <= 0)
        return false;
    const size_t got = static_cast<size_t>(n);
    if (std::memchr(buf_.get() + end_, '\0', got) != nullptr)
        has_zero_ = true;
    end_ += got;
    return true;
}

bool LineReader::next(int fd, Line& line)
{
    for (;;) {
        const size_t avail = end_ - pos_;
        const size_t span = std::min(avail, max_);
        const char* start = buf_.get() + pos_;
        if (const void* nl = std::memchr(start, '\n', span)) {
            line = take(static_cast<size_t>(static_cast<const char*>(nl) - start) + 1);
            return true;
        }
        if (avail >= max_) {
            line = take(max_);
            return true;
        }
        if (!refill(fd)) {
            if (pos_ == end_)
                return false;
            line = take(end_ - pos_);
            return true;
        }
    }
}

namespace {

// How seldom a byte is in a log line, roughly: small letters, digits and
// blanks are everywhere, punctuation and capitals less so, the rest seldom.
int rarity(unsigned char c)
{
    static constexpr char kCapitalsByFrequency[] = "ETAOINSRHLDCUMFPGWYBVKXJQZ";
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ')
        return 0;
    if (c >= 'A' && c <= 'Z')
        return 20 + static_cast<int>(std::strchr(kCapitalsByFrequency, c) - kCapitalsByFrequency);
    return c > ' ' && c < 0x7f ? 10 : 60;
}

size_t rarest_byte(const std::string& needle)
{
    size_t pivot = 0;
    for (size_t i = 1; i < needle.size(); ++i) {
        if (rarity(static_cast<unsigned char>(needle[i])) > rarity(static_cast<unsigned char>(needle[pivot])))
            pivot = i;
    }
    return pivot;
}

// The first occurrence of needle in [from, to): its rarest byte is searched
// for, then the whole needle compared around it.
const char* find_needle(const char* from, const char* to, const std::string& needle, size_t pivot)
{
    const char key = needle[pivot];
    for (const char* p = from + pivot; p < to; ++p) {
        p = static_cast<const char*>(std::memchr(p, key, static_cast<size_t>(to - p)));
        if (p == nullptr)
            return nullptr;
        const char* start = p - pivot;
        if (static_cast<size_t>(to - start) >= needle.size() && std::memcmp(start, needle.data(), needle.size()) == 0)
            return start;
    }
    return nullptr;
}

} // namespace

bool LineFilter::add(const char* text, size_t size)
{
    if (size == 0 || count_ == kMost)
        return false;
    needles_[count_].assign(text, size);
    pivots_[count_] = rarest_byte(needles_[count_]);
    ++count_;
    return true;
}

namespace {

constexpr const char* kSpecial = "^$.[]()|*+?{}";

// Past a character class, from just after its '['.
const char* past_class(const char* p)
{
    if (*p == '^')
        ++p;
    if (*p == ']')
        ++p;
    while (*p != '\0' && *p != ']')
        ++p;
    return *p == ']' ? p + 1 : p;
}

// Moves p past the rest of a top-level alternative and its '|'; false when
// the pattern ends first.
bool next_alternative(const char*& p)
{
    int depth = 0;
    while (*p != '\0') {
        const char c = *p++;
        if (c == '[')
            p = past_class(p);
        else if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (c == '|' && depth == 0)
            return true;
    }
    return false;
}

} // namespace

// The literal text every top-level alternative of the pattern starts with
// (ERROR|WARN, ERR(OR)?|WARN).  Patterns with escapes, option settings or
// named classes are not read this way.
bool LineFilter::learn_prefixes(const char* source)
{
    if (source == nullptr || *source == '\0' || std::strchr(source, '\\') != nullptr ||
        std::strstr(source, "(?") != nullptr || std::strstr(source, "(*") != nullptr ||
        std::strstr(source, "[:") != nullptr)
        return false;
    for (const char* p = source;;) {
        const char* run = p;
        while (*p != '\0' && std::strchr(kSpecial, *p) == nullptr)
            ++p;
        size_t size = static_cast<size_t>(p - run);
        if (size > 0 && *p != '\0' && std::strchr("*+?{", *p) != nullptr)
            --size; // the run's last character is quantified
        if (!add(run, size))
            return false; // an alternative without a literal start; too many
        if (!next_alternative(p))
            return true;
    }
}

void LineFilter::learn_first_bytes(const pcre* code, const pcre_extra* extra)
{
    const unsigned char* table = nullptr;
    int first = -2;
    if (pcre_fullinfo(code, extra, PCRE_INFO_FIRSTTABLE, &table) == 0 && table != nullptr) {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            if ((table[b / 8] & (1u << (b % 8))) != 0 && !add(&c, 1))
                return;
        }
    } else if (pcre_fullinfo(code, extra, PCRE_INFO_FIRSTBYTE, &first) == 0 && first >= 0) {
        // Both letter cases: a caseless first byte is recorded in one of them.
        const int other = std::isupper(first) ? std::tolower(first) : std::toupper(first);
        const char both[2] = {static_cast<char>(first), static_cast<char>(other)};
        add(both, 1);
        if (other != first)
            add(both + 1, 1);
    }
}

void LineFilter::learn(const char* source, const pcre* code, const pcre_extra* extra)
{
    count_ = 0;
    fresh_ = false;
    if (!learn_prefixes(source)) {
        count_ = 0;
        learn_first_bytes(code, extra);
        if (count_ == kMost)
            count_ = 0; // too many bytes to search for
    }
}

bool LineFilter::may_match(const Line& line, const char* block_end, unsigned block)
{
    if (count_ == 0)
        return true;
    if (!fresh_ || generation_ != block) {
        generation_ = block;
        fresh_ = true;
        for (int i = 0; i < count_; ++i)
            next_[i] = nullptr;
    }
    const char* end = block_end;
    const char* line_end = line.data + line.match_size;
    bool found = false;
    for (int i = 0; i < count_; ++i) {
        if (next_[i] == nullptr || next_[i] < line.data) {
            const char* at = find_needle(line.data, end, needles_[i], pivots_[i]);
            next_[i] = at != nullptr ? at : end;
        }
        found = found || next_[i] + needles_[i].size() <= line_end;
    }
    return found;
}

} // namespace qxpcre
