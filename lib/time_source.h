// The one source of poll waits.  Every sleep of a poll loop goes through it,
// so that a wait can be cut short by the loop's stop signal, accelerated with
// QUORIX_TIME_SCALE (60000 ms at scale 1000 is 60 ms), or replaced by a
// virtual clock in unit tests.  Clock readings (file ages, latencies) do not
// go through it and stay real.
#ifndef QX_TIME_SOURCE_H
#define QX_TIME_SOURCE_H

#include <cstdint>

#include "event_object.h"

namespace qx {

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Waits a poll interval of ms milliseconds, or until stop is set.
    // Returns true when stop was set.
    virtual bool wait(EventObject& stop, uint64_t ms) = 0;
    // Called after a stop signal is given, so that waits notice it.
    virtual void wake() {}
};

// The current time source: the real one unless a test installed another.
TimeSource& time_source();
// Installs ts (null restores the real source).  For tests, before any poll
// thread starts.
void set_time_source(TimeSource* ts);

// The factor that divides every poll wait: QUORIX_TIME_SCALE, default 1.
double time_scale();
// A QUORIX_TIME_SCALE text as a factor: a whole positive finite number, else
// 1 (so "0" never stops the agent's polls).
double read_time_scale(const char* text);
// The variable "quorixd call" sets for its own process: with the value 1,
// every poll wait is held until its stop signal, so no poll pass runs.
constexpr const char* kHoldPollWaits = "QUORIX_HOLD_POLL_WAITS";
// ms divided by the time scale, at least 1 ms for a nonzero wait (the
// longest wait while poll waits are held).
uint64_t scaled_ms(uint64_t ms);

} // namespace qx

#endif
