// Wall-clock deadlines for the timed waits of the test support.
#ifndef QX_TEST_DEADLINE_H
#define QX_TEST_DEADLINE_H

#include <chrono>
#include <ctime>

namespace qxtest {

// Now plus ms, as pthread_cond_timedwait takes it (the wall clock).
inline timespec realtime_deadline(int ms)
{
    using namespace std::chrono;
    const nanoseconds t = system_clock::now().time_since_epoch() + milliseconds(ms);
    const seconds s = duration_cast<seconds>(t);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s.count());
    ts.tv_nsec = static_cast<long>((t - s).count());
    return ts;
}

} // namespace qxtest

#endif
