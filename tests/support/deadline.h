// Wall-clock deadlines for the timed waits of the test support.
#ifndef QX_TEST_DEADLINE_H
#define QX_TEST_DEADLINE_H

#include <ctime>

namespace qxtest {

// Now plus ms, as pthread_cond_timedwait takes it (CLOCK_REALTIME).
inline timespec realtime_deadline(int ms)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

} // namespace qxtest

#endif
