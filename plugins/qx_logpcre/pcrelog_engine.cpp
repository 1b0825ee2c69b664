/*
 * Runs studied PCRE patterns, decides whether a matched rule's action fires under its match
 * interval, and cuts file bytes into lines without copying them. Lines come either from
 * LineReader's own read buffer or from a block handed over whole (BlockLines). In both cases a
 * Line points into that buffer, and its match_size stops at the first zero byte. RuleTexts builds
 * one literal search over the texts of a group's rules, so a line is given only to rules whose
 * texts it holds. follow must run for the group's current rules before present or may_match are
 * asked.
 */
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
    // One byte more than size for the terminator; size 0 gives a one-byte empty string.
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
    // The error text is dropped; callers see only the returned pointer.
    return pcre_study(code, PCRE_STUDY_JIT_COMPILE, &error);
}

int exec_pattern(const pcre* code, const pcre_extra* extra, const char* subject, int length, int* ovector,
                 pcre_jit_stack* stack)
{
    const bool compiled = extra != nullptr && (extra->flags & PCRE_EXTRA_EXECUTABLE_JIT) != 0;
    if (compiled && stack != nullptr) {
        // Only a JIT stack overflow goes on to the interpreter; a match, a no-match or any other
        // error is returned as it stands.
        const int rc = pcre_jit_exec(code, extra, subject, length, 0, 0, ovector, MATCH_OFFSET_INTS, stack);
        if (rc != PCRE_ERROR_JIT_STACKLIMIT)
            return rc;
    }
    if (!compiled)
        return pcre_exec(code, extra, subject, length, 0, 0, ovector, MATCH_OFFSET_INTS);
    // Copies extra and clears the JIT flag so pcre_exec interprets instead of running the compiled
    // code again; the caller's extra is not touched. A null stack with compiled code also ends
    // here.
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
    // Example with intv_seconds 60 and intv_req_matches 3: a first match long after the last
    // window restarts it and returns false. Matches 10, 20 and 30 s later count 1, 2 and 3, and
    // the third returns true.
    const auto elapsed = static_cast<uint32_t>(rule.last_match_time - rule.intv_first_match);
    if (elapsed > rule.intv_seconds) {
        rule.intv_first_match = rule.last_match_time;
        rule.intv_matches = 0;
        return false;
    }
    if (++rule.intv_matches < rule.intv_req_matches)
        return false;
    // The window restarts at the match that fires.
    rule.intv_first_match = rule.last_match_time;
    rule.intv_matches = 0;
    return true;
}

// The buffer holds at least twice max_line, and max_ is at least 1, so next always has room to
// read more and always makes progress; a failed allocation leaves buf_ null for valid().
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
    // has_zero_ covers the whole buffer, so the scan may find nothing here, and then match_size
    // stays size.
    if (has_zero_) {
        if (const void* zero = std::memchr(data, '\0', size))
            match_size = static_cast<size_t>(static_cast<const char*>(zero) - data);
    }
    return {data, size, match_size};
}

bool LineReader::refill(int fd)
{
    // With every byte consumed the buffer restarts empty and the zero flag can be cleared;
    // otherwise the unconsumed tail moves to the front so free room lies after end_.
    if (pos_ == end_) {
        pos_ = end_ = 0;
        has_zero_ = false;
    } else if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // Capped at 1 GiB so the count fits the unsigned read size.
    const size_t room = std::min<size_t>(cap_ - end_, 1u << 30);
    const long n = qx::read_some(fd, buf_.get() + end_, static_cast<unsigned>(room));
    // End of file and a failed read both leave the buffered bytes in place.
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
        // Only the first max_ bytes are searched: a newline past them belongs to a line longer
        // than max_.
        const size_t span = std::min(avail, max_);
        const char* start = buf_.get() + pos_;
        // Example with max_ 4 and "abcdefg\n" buffered: no newline in "abcd", so the piece "abcd"
        // is taken, then "efg\n".
        if (const void* nl = std::memchr(start, '\n', span)) {
            line = take(static_cast<size_t>(static_cast<const char*>(nl) - start) + 1);
            return true;
        }
        if (avail >= max_) {
            line = take(max_);
            return true;
        }
        // Fewer than max_ bytes remain with no newline. After compaction more than cap_ - max_
        // bytes are free, so the read has room.
        if (!refill(fd)) {
            if (pos_ == end_)
                return false;
            // The bytes after the last newline come as a final line; the next call then finds
            // nothing and returns false.
            line = take(end_ - pos_);
            return true;
        }
    }
}

BlockLines::BlockLines(const char* data, size_t size, size_t max_line)
    : data(data), size(size), max_line(std::max<size_t>(max_line, 1)),
      has_zero(std::memchr(data, '\0', size) != nullptr)
{
}

Line BlockLines::line_at(size_t at) const
{
    // n is the size of the line (or piece) at at, as first_line_size cuts it within max_line.
    const size_t n = qx::first_line_size(data + at, size - at, max_line);
    size_t match_size = n;
    if (has_zero) {
        if (const void* zero = std::memchr(data + at, '\0', n))
            match_size = static_cast<size_t>(static_cast<const char*>(zero) - (data + at));
    }
    return {data + at, n, match_size};
}

size_t BlockLines::line_start(size_t from, size_t p) const
{
    size_t start = from;
    // Mostly p lies in the line at from; else its line begins after the
    // last newline before it.
    if (std::memchr(data + from, '\n', p - from) != nullptr) {
        // A newline lies in [from, p), so the walk back stops at the byte after the last one and
        // never passes from.
        start = p;
        while (data[start - 1] != '\n')
            --start;
    }
    // Rounds down to a piece boundary of a long line: with start 0, p 23 and max_line 10 the piece
    // starts at 20.
    return start + (p - start) / max_line * max_line;
}

void RuleTexts::follow(MatchGroup* mg)
{
    size_t k = 0;
    bool same = true;
    for (SList* node = mg->matchrule_list; node != nullptr; node = slist_get_next(node), ++k)
        same = same && k < rules_.size() && rules_[k].rule == slist_get_data(node);
    if (same && k == rules_.size())
        return;
    rules_.clear();
    // A new search restarts text indices at 0, and the mask bits are those indices.
    search_ = qx::LiteralSearch();
    for (SList* node = mg->matchrule_list; node != nullptr; node = slist_get_next(node))
        add_rule(static_cast<MatchRule*>(slist_get_data(node)));
}

// Adds texts to the search (a text searched already is shared); false when
// there is no room left.
bool RuleTexts::add_texts(const std::vector<std::string>& texts, bool caseless, uint32_t& mask)
{
    mask = 0;
    for (const std::string& text : texts) {
        std::string key = text;
        // Folds only ASCII letters, as the pattern reader does for caseless texts, so equal texts
        // meet.
        if (caseless)
            for (char& c : key)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
        size_t j = 0;
        // A text is shared only with one of the same caselessness.
        while (j < search_.count() && !(search_.text(j) == key && search_.caseless(j) == caseless))
            ++j;
        if (j == search_.count() && !search_.add(key, caseless))
            return false;
        // Bit j marks the text's index in search_; a failed add returns before this bit is set.
        mask |= 1u << j;
    }
    return true;
}

void RuleTexts::add_rule(MatchRule* rule)
{
    // A rule without a filter keeps the default Kind::always and may match every line.
    rules_.push_back({rule});
    Entry& e = rules_.back();
    const PatternFilter* filter = rule->match_filter;
    if (filter == nullptr)
        return;
    std::vector<std::string> texts;
    for (size_t i = 0; i < filter->search.count(); ++i)
        texts.push_back(filter->search.text(i));
    uint32_t mask = 0;
    if (!add_texts(texts, filter->caseless, mask)) {
        // Texts added before the failure stay in search_ but no mask of this rule uses them.
        e.kind = Kind::alone; // no room left: searched for by itself
        return;
    }
    e.kind = Kind::together;
    // The first mask: the line must hold one of the filter's main texts.
    e.mask[e.masks++] = mask;
    // Further conditions where there is room for them.
    for (const std::vector<std::string>& more : filter->also)
        if (e.masks < kMostMasks && add_texts(more, filter->caseless, mask))
            e.mask[e.masks++] = mask;
}

bool RuleTexts::holds_own_texts(size_t k, const Line& line, const char* block_end) const
{
    // Searches only up to match_size, as the pattern itself sees the line.
    return rules_[k].rule->match_filter->search.find(line.data, line.data + line.match_size, block_end) != nullptr;
}

} // namespace qxpcre
