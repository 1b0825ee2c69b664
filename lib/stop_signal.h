// What a long operation of a poll pass (a socket wait, a file scan) asks
// to know whether the plug-in is being stopped, and the sliced wait that
// lets such an operation end on the stop signal as well as on its own
// outcome or time-out.
#ifndef QX_STOP_SIGNAL_H
#define QX_STOP_SIGNAL_H

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qx {

class StopSignal {
public:
    // True once the stop signal was given.
    virtual bool requested() const = 0;

protected:
    ~StopSignal() = default;
};

// The longest a stop request waits for a sliced wait to notice it.
constexpr int kStopSliceMs = 100;

enum class WaitOutcome {
    Ready,    // the slice reported its outcome
    TimedOut, // timeout_ms passed without one
    Stopped,  // the stop signal was given first
};

// Calls wait_slice(ms) with slices of at most kStopSliceMs until it returns
// true (what it waits for happened, or failed), timeout_ms have passed, or
// stop (may be null) was requested.
template <class Slice>
WaitOutcome wait_in_slices(const StopSignal* stop, int64_t timeout_ms, Slice&& wait_slice)
{
    using clock = std::chrono::steady_clock;
    constexpr int64_t kLongestMs = 1000000000000; // about 31 years: the deadline stays in range
    const clock::time_point deadline =
        clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(timeout_ms, 0, kLongestMs));
    for (;;) {
        if (stop != nullptr && stop->requested())
            return WaitOutcome::Stopped;
        const int64_t left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return WaitOutcome::TimedOut;
        if (wait_slice(static_cast<int>(std::min<int64_t>(left, kStopSliceMs))))
            return WaitOutcome::Ready;
    }
}

} // namespace qx

#endif
