// Event object on a mutex and a condition on the monotonic clock.
#include <pthread.h>
#include <time.h>

#include <new>

#include "event_object.h"

namespace qx {

// signalled is the event's state, read and written only under mutex; cond wakes the threads
// waiting for it.
struct EventObject::Impl {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool manual_reset;
    bool signalled = false;
};

namespace {

// The deadline is absolute on the monotonic clock, the clock the constructor sets on the
// condition. Example: now 5.9 s and ms 250 give tv_nsec 1.15e9, carried to 6.15 s.
timespec deadline_after(uint64_t ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A cap of about 100 years keeps huge waits from overflowing tv_sec.
    constexpr uint64_t kMaxWaitMs = 100ULL * 365 * 24 * 3600 * 1000; // keeps tv_sec in range
    if (ms > kMaxWaitMs)
        ms = kMaxWaitMs;
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

} // namespace

// With nothrow new, a failed allocation or pthread setup leaves impl_ null instead of throwing;
// set, reset and wait_ms use impl_ unchecked, so callers check valid() first.
EventObject::EventObject(bool manual_reset) : impl_(new (std::nothrow) Impl)
{
    if (impl_ == nullptr)
        return;
    impl_->manual_reset = manual_reset;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Without this clock choice timedwait would measure the monotonic deadline against the wall
    // clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&impl_->mutex, nullptr) == 0;
    if (ok && pthread_cond_init(&impl_->cond, &attr) != 0) {
        pthread_mutex_destroy(&impl_->mutex);
        ok = false;
    }
    pthread_condattr_destroy(&attr);
    if (!ok) {
        delete impl_;
        impl_ = nullptr;
    }
}

EventObject::~EventObject()
{
    if (impl_ == nullptr)
        return;
    pthread_cond_destroy(&impl_->cond);
    pthread_mutex_destroy(&impl_->mutex);
    delete impl_;
}

bool EventObject::valid() const
{
    return impl_ != nullptr;
}

void EventObject::set()
{
    pthread_mutex_lock(&impl_->mutex);
    impl_->signalled = true;
    // A manual-reset event wakes every waiter; an auto-reset one wakes one, since a single wait
    // consumes it.
    if (impl_->manual_reset)
        pthread_cond_broadcast(&impl_->cond);
    else
        pthread_cond_signal(&impl_->cond);
    pthread_mutex_unlock(&impl_->mutex);
}

void EventObject::reset()
{
    pthread_mutex_lock(&impl_->mutex);
    impl_->signalled = false;
    pthread_mutex_unlock(&impl_->mutex);
}

bool EventObject::wait_ms(uint64_t ms)
{
    const timespec deadline = deadline_after(ms);
    pthread_mutex_lock(&impl_->mutex);
    // The loop absorbs spurious wakeups; any nonzero return, timeout or error, ends waiting.
    while (!impl_->signalled) {
        if (pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &deadline) != 0)
            break;
    }
    // Read after the loop, so a set landing at the timeout still counts; an auto-reset event is
    // consumed here.
    const bool signalled = impl_->signalled;
    if (signalled && !impl_->manual_reset)
        impl_->signalled = false;
    pthread_mutex_unlock(&impl_->mutex);
    return signalled;
}

} // namespace qx
