/*
 * Provides simulated milliseconds that poll threads wait on and the test thread moves. A waiter
 * registers its deadline in deadlines_ and sleeps on changed_ until now_ reaches that deadline or
 * its stop event is set, then removes it. Every change broadcasts changed_. settle blocks in real
 * time until exactly n waiters are registered with deadlines still ahead, which lets step confirm
 * the threads have reacted to a tick.
 */
#include "virtual_clock.h"

#include "deadline.h"

namespace qxtest {

VirtualClock::VirtualClock()
{
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&changed_, nullptr);
}

VirtualClock::~VirtualClock()
{
    pthread_cond_destroy(&changed_);
    pthread_mutex_destroy(&mutex_);
}

bool VirtualClock::wait(qx::EventObject& stop, uint64_t ms)
{
    pthread_mutex_lock(&mutex_);
    const uint64_t deadline = now_ + ms;
    auto slot = deadlines_.insert(deadline);
    pthread_cond_broadcast(&changed_);
    bool stopped = false;
    while (now_ < deadline && !(stopped = stop.wait_ms(0)))
        pthread_cond_wait(&changed_, &mutex_);
    deadlines_.erase(slot);
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&mutex_);
    return stopped;
}

void VirtualClock::wake()
{
    pthread_mutex_lock(&mutex_);
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&mutex_);
}

uint64_t VirtualClock::now()
{
    pthread_mutex_lock(&mutex_);
    uint64_t n = now_;
    pthread_mutex_unlock(&mutex_);
    return n;
}

void VirtualClock::advance(uint64_t ms)
{
    pthread_mutex_lock(&mutex_);
    now_ += ms;
    pthread_cond_broadcast(&changed_);
    pthread_mutex_unlock(&mutex_);
}

bool VirtualClock::settle(size_t n, int timeout_ms)
{
    const timespec deadline = realtime_deadline(timeout_ms);
    pthread_mutex_lock(&mutex_);
    bool ok = true;
    // For example, n = 2 with deadlines {30, 60} and now_ at 30 keeps waiting until the first
    // waiter has woken and registered a deadline past 30.
    while (!(deadlines_.size() == n && (n == 0 || *deadlines_.begin() > now_))) {
        if (pthread_cond_timedwait(&changed_, &mutex_, &deadline) != 0) {
            ok = false;
            break;
        }
    }
    pthread_mutex_unlock(&mutex_);
    return ok;
}

bool VirtualClock::step(uint64_t ms, size_t n)
{
    advance(ms);
    return settle(n);
}

} // namespace qxtest
