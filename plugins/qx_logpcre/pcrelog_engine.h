// What the rules, the rule file and the input source share inside the unit:
// running a studied pattern, the match-interval decision, and cutting a
// file's bytes into lines in a block buffer without copying them.
#ifndef QX_PCRELOG_ENGINE_H
#define QX_PCRELOG_ENGINE_H

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "log_follower.h"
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

// Texts that every match of a prematch must hold, when they are few: the
// literal starts of its alternatives (ERROR and WARN in ERROR|WARN), or else
// the bytes a match can start with, as the study found them.  A line
// holding none of them cannot match, so the reader's block is searched for
// them once instead of running the pattern on every line.
class LineFilter {
public:
    void learn(const char* source, const pcre* code, const pcre_extra* extra);
    // Whether line, a line of a block that ends at block_end, may match.
    // block is a number that changes whenever another block is searched.
    bool may_match(const Line& line, const char* block_end, unsigned block);

private:
    static constexpr int kMost = 8;
    bool learn_prefixes(const char* source);
    void learn_first_bytes(const pcre* code, const pcre_extra* extra);
    bool add(const char* text, size_t size);

    std::string needles_[kMost];
    size_t pivots_[kMost] = {}; // the byte of each needle that is searched for
    int count_ = 0;             // 0: any line may match
    const char* next_[kMost] = {};
    unsigned generation_ = 0;
    bool fresh_ = false;
};

} // namespace qxpcre

// The input source's private reading state.
struct InputSourceReader {
    InputSourceReader(const char* path, size_t max_line) : follower(path, max_line), max_line(max_line) {}
    qx::LogFollower follower;
    size_t max_line;
    qxpcre::LineFilter prematch_filter; // of the group's prematch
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
