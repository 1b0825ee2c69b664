// LOGLEVEL info: the lines a plug-in writes at every check ("Checking log
// ...") are written the first time only.  A line counts as a repeat when
// the same module already wrote the same text, word for word; every other
// line is written as it is, so no text changes and nothing new is lost.
#ifndef QUORIXD_REPEAT_FILTER_H
#define QUORIXD_REPEAT_FILTER_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quorixd {

class RepeatFilter {
public:
    void enable(bool on) { on_ = on; }
    // True when the line is to be written: the filter is off, or the
    // module has not written this text before.  Not thread-safe: the
    // caller holds its log lock.
    bool first_time(const std::string& module, const std::string& text);

private:
    // Texts remembered per module; beyond that the memory starts afresh
    // (each line is then written once more), so that a plug-in whose lines
    // all differ cannot grow the agent.
    static constexpr size_t kRemembered = 4096;
    static constexpr size_t kLongest = 1024; // longer lines are always written, never remembered
    bool on_ = false;
    std::unordered_map<std::string, std::unordered_set<std::string>> seen_;
};

} // namespace quorixd

#endif
