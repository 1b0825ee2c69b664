// LOGLEVEL info: the lines a plug-in writes at every check ("Checking log
// ...") are quiet once they repeat.  A line is quiet when the same module
// wrote the same text, word for word, at its last occurrence's check and has
// written it at every check since; every other line is written as it is, so
// no text changes and nothing new is lost.
//
// Checks are seen through the lines themselves: when another line of the
// module came twice since this text was last written, a check went by
// without it, so its return (an error again after a recovery) is written.
// A state change the module reports (a notification event) makes all its
// lines new again.
#ifndef QUORIXD_REPEAT_FILTER_H
#define QUORIXD_REPEAT_FILTER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quorixd {

class RepeatFilter {
public:
    void enable(bool on) { on_ = on; }
    // True when the line is to be written: the filter is off, the text is
    // new to the module, or it comes back after a check without it.  Not
    // thread-safe: the caller holds its log lock.
    bool first_time(const std::string& module, const std::string& text);
    // The module reported a state change: its next lines are written.
    void state_changed(const std::string& module);

private:
    // Texts remembered per module; beyond that the memory starts afresh
    // (each line is then written once more), so that a plug-in whose lines
    // all differ cannot grow the agent.
    static constexpr size_t kRemembered = 4096;
    static constexpr size_t kLongest = 1024; // longer lines are always written, never remembered
    struct Lines {
        uint64_t count = 0;      // lines the module wrote, the number of the last
        uint64_t came_again = 0; // the latest earlier occurrence of a line that came again
        std::unordered_map<std::string, uint64_t> last; // text -> number of its last occurrence
    };
    bool on_ = false;
    std::unordered_map<std::string, Lines> modules_;
};

} // namespace quorixd

#endif
