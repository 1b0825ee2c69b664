// A virtual time source for unit tests: poll waits end only when the test
// advances the clock past their deadline (or the stop signal is given).
#ifndef QX_TEST_VIRTUAL_CLOCK_H
#define QX_TEST_VIRTUAL_CLOCK_H

#include <cstdint>
#include <set>

#include "quorix/quorix_portable.h"
#include "time_source.h"

namespace qxtest {

class VirtualClock final : public qx::TimeSource {
public:
    VirtualClock();
    ~VirtualClock() override;

    bool wait(qx::EventObject& stop, uint64_t ms) override;
    void wake() override;

    uint64_t now();
    // Moves the clock forward by ms and wakes the waits that are due.
    void advance(uint64_t ms);
    // Blocks (real time, bounded) until n threads wait with a deadline still
    // ahead, that is until every woken thread has finished its pass.
    bool settle(size_t n = 1, int timeout_ms = 10000);
    // advance(ms) then settle(n).
    bool step(uint64_t ms, size_t n = 1);

private:
    pthread_mutex_t mutex_;
    pthread_cond_t changed_;
    uint64_t now_ = 0;
    std::multiset<uint64_t> deadlines_;
};

// Installs a clock for the lifetime of the guard.
class ScopedClock {
public:
    ScopedClock() { qx::set_time_source(&clock); }
    ~ScopedClock() { qx::set_time_source(nullptr); }
    VirtualClock clock;
};

} // namespace qxtest

#endif
