// What the rules, the rule file and the input source share inside the unit:
// running a studied pattern, the match-interval decision, cutting a file's
// bytes into lines in a block buffer without copying them, and passing over
// the lines that the texts of a pattern rule out.
#ifndef QX_PCRELOG_ENGINE_H
#define QX_PCRELOG_ENGINE_H

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <vector>

#include "log_follower.h"
#include "pcrelog_filter.h"
#include "pcrelog.h"
#include "stop_signal.h"

namespace qxpcre {

// The study data of code: just-in-time compiled where the library can, else
// what a plain study gives; null when there is nothing to gain.
pcre_extra* study_pattern(const pcre* code);

// A malloc'ed copy of the size bytes at text, terminated; null when out of
// memory.
char* copy_text(const char* text, size_t size);

// pcre_exec on [subject, subject + length) with start offset 0, options 0
// and a vector of MATCH_OFFSET_INTS ints.  Compiled code runs on stack (one
// per thread that matches); when it needs more room than that, the match is
// run again by the interpreter, so the result is always the one an
// unstudied pattern gives.
int exec_pattern(const pcre* code, const pcre_extra* extra, const char* subject, int length, int* ovector,
                 pcre_jit_stack* stack);

// What a rule file loader says of a "rule.regex=" pattern that does not
// compile: the pattern, the library's message and the offset of the fault.
using SkippedRule = std::function<void(const char* pattern, const char* error, int offset)>;
// matchgroup_load_rule_file, telling on_skip (may be empty) of every
// pattern passed over.  A rule file must be a plain file (a folder: 21).
int load_rule_file(MatchGroup* mg, const char* rulefile, const SkippedRule& on_skip);

// Counts a match of rule at now (matches_total, last_match_time and the
// match interval) and says whether its action runs.
bool record_match(MatchRule& rule, time_t now);

struct Line {
    const char* data;
    size_t size;       // with its newline, when it has one
    size_t match_size; // what is matched: up to the first zero byte
};

// Lines of a file read in blocks: a line is at most max bytes (a longer one
// comes as several pieces, as fgets cuts it), a last line without a newline
// comes as far as it was written.  Lines stay valid until the next call.
class LineReader {
public:
    explicit LineReader(size_t max_line);
    bool valid() const { return buf_ != nullptr; }
    // The next line of fd; false when the file has no byte left (or a read
    // fails, which ends reading like the end of the file).
    bool next(int fd, Line& line);

private:
    bool refill(int fd);
    Line take(size_t size);

    std::unique_ptr<char[]> buf_;
    size_t cap_, max_;
    size_t pos_ = 0, end_ = 0;
    bool has_zero_ = false; // some buffered byte is zero
};

// The lines of one block as the follower hands them: cut with
// first_line_size, and matched up to their first zero byte.
struct BlockLines {
    const char* data;
    size_t size;
    size_t max_line;
    bool has_zero; // some byte of the block is zero

    BlockLines(const char* data, size_t size, size_t max_line);
    Line line_at(size_t at) const;
    // The start of the line (or piece of a longer one) that holds offset p,
    // for lines cut from the line start from on.
    size_t line_start(size_t from, size_t p) const;
};

// The texts of a group's rules, searched for together in a line that
// passed the prematch, so that only the rules whose texts the line holds
// are run.
class RuleTexts {
public:
    // Follows the rules of mg (rebuilt only when they changed).
    void follow(MatchGroup* mg);
    // Drops what was built: the next follow builds anew, even for rules
    // that a new group made at the addresses of freed ones.
    void forget()
    {
        rules_.clear();
        search_ = qx::LiteralSearch();
    }
    size_t count() const { return rules_.size(); }
    MatchRule* rule(size_t k) const { return rules_[k].rule; }
    // Which texts line holds; bits for may_match.
    uint32_t present(const Line& line, const char* block_end) const
    {
        return search_.count() > 0 ? search_.present(line.data, line.data + line.match_size, block_end) : 0;
    }
    // Whether rule k may match line, which holds the texts of present.
    bool may_match(size_t k, uint32_t present, const Line& line, const char* block_end) const
    {
        const Entry& e = rules_[k];
        if (e.kind == Kind::together) {
            for (size_t i = 0; i < e.masks; ++i)
                if ((present & e.mask[i]) == 0)
                    return false;
            return true;
        }
        return e.kind == Kind::always || holds_own_texts(k, line, block_end);
    }

private:
    static constexpr size_t kMostMasks = 4;
    enum class Kind { always, together, alone };
    struct Entry {
        MatchRule* rule;
        Kind kind = Kind::always;
        size_t masks = 0;
        uint32_t mask[kMostMasks] = {}; // a line must hold one text of each mask
    };
    void add_rule(MatchRule* rule);
    bool add_texts(const std::vector<std::string>& texts, bool caseless, uint32_t& mask);
    bool holds_own_texts(size_t k, const Line& line, const char* block_end) const;

    std::vector<Entry> rules_;
    qx::LiteralSearch search_; // the texts searched together
};

// The lines of a block that may pass filter (every line when it is null),
// handed to visit(line, sure) in order, sure when the filter alone says the
// line passes; lines between them are passed over without being cut.
// visit returns false to end the walk before that line.  The bytes
// handled: the block's size, or where the walk ended.
template <typename Visit>
size_t walk_lines(const BlockLines& b, const PatternFilter* filter, Visit&& visit)
{
    const char* end = b.data + b.size;
    size_t at = 0;
    while (at < b.size) {
        bool sure = false;
        if (filter != nullptr) {
            size_t which = 0;
            const char* hit = filter->search.find(b.data + at, end, end, &which);
            if (hit == nullptr)
                return b.size;
            at = b.line_start(at, static_cast<size_t>(hit - b.data));
            const Line line = b.line_at(at);
            const char* hi = line.data + line.match_size;
            const bool holds = (hit < hi && static_cast<size_t>(hi - hit) >= filter->search.length(which)) ||
                               filter->search.find(line.data, hi, end) != nullptr;
            if (!holds) {
                at += line.size;
                continue;
            }
            sure = filter->exact;
        }
        const Line line = b.line_at(at);
        if (!visit(line, sure))
            return at;
        at += line.size;
    }
    return at;
}

} // namespace qxpcre

// The input source's private reading state.
struct InputSourceReader {
    InputSourceReader(const char* path, size_t max_line) : follower(path, max_line), max_line(max_line) {}
    qx::LogFollower follower;
    size_t max_line;
    qxpcre::RuleTexts rule_texts;
    uint64_t prematch_passed = 0;            // lines that passed the prematch, for measurements
    pcre_jit_stack* jit_stack = nullptr;
    const qx::StopSignal* stop = nullptr; // ends a pass between two lines
    unsigned block = 0;                  // counts the blocks handed to the matcher
};

namespace qxpcre {

// The follower of a source, for its owner: positions, rotated-file glob,
// log lines.
inline qx::LogFollower& follower_of(InputSource* is)
{
    return is->reader->follower;
}
// The stop signal that ends a pass of the source between two lines.
inline void set_stop(InputSource* is, const qx::StopSignal* stop)
{
    is->reader->stop = stop;
}

} // namespace qxpcre

#endif
