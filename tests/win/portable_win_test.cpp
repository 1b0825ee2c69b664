// Tests of the Win32 threading layer and event object; run under Wine.
#include <cstdio>
#include <ctime>

#include "event_object.h"
#include "win_check.h"
#include "quorix/quorix_portable.h"

namespace {

// FILETIME counts 100 ns since 1601; subtracting the 1601 to 1970 span gives a Unix time, to which
// ms is added. One carry is enough because both nanosecond parts are under a second: 600000000 ns
// plus 1500 ms gives 1100000000, so one more second and 100000000 ns.
timespec from_now(int ms)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    const unsigned long long unix100ns = ticks - 116444736000000000ULL; // 100 ns units since 1970
    timespec ts;
    ts.tv_sec = static_cast<time_t>(unix100ns / 10000000ULL);
    ts.tv_nsec = static_cast<long>(unix100ns % 10000000ULL) * 100;
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Each call returns 22 when a pointer it needs is null.
void null_arguments_give_22()
{
    pthread_mutex_t m;
    pthread_cond_t c;
    timespec ts = from_now(0);
    CHECK_EQ(pthread_attr_init(nullptr), 22);
    CHECK_EQ(pthread_attr_setdetachstate(nullptr, 0), 22);
    CHECK_EQ(pthread_mutex_init(nullptr, nullptr), 22);
    CHECK_EQ(pthread_mutex_destroy(nullptr), 22);
    CHECK_EQ(pthread_mutex_lock(nullptr), 22);
    CHECK_EQ(pthread_mutex_unlock(nullptr), 22);
    CHECK_EQ(pthread_create(nullptr, nullptr, [](void*) -> void* { return nullptr; }, nullptr), 22);
    CHECK_EQ(pthread_cond_init(nullptr, nullptr), 22);
    CHECK_EQ(pthread_cond_destroy(nullptr), 22);
    CHECK_EQ(pthread_cond_signal(nullptr), 22);
    // A condition whose handle is null counts as never initialized.
    pthread_cond_t unset{nullptr};
    CHECK_EQ(pthread_cond_signal(&unset), 22);
    // Real objects are made here so that each timed wait below has just one bad argument.
    pthread_mutex_init(&m, nullptr);
    pthread_cond_init(&c, nullptr);
    CHECK_EQ(pthread_cond_timedwait(nullptr, &m, &ts), 22);
    CHECK_EQ(pthread_cond_timedwait(&c, nullptr, &ts), 22);
    CHECK_EQ(pthread_cond_timedwait(&c, &m, nullptr), 22);
    CHECK_EQ(pthread_cond_timedwait(&unset, &m, &ts), 22);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
    time_t now = 0;
    tm out;
    CHECK_EQ(localtime_r(nullptr, &out) == nullptr, 1);
    CHECK_EQ(localtime_r(&now, nullptr) == nullptr, 1);
}

// Initialization leaves the handle null, and the detach state is accepted whatever its value.
void attributes_accept_any_state()
{
    pthread_attr_t a;
    CHECK_EQ(pthread_attr_init(&a), 0);
    CHECK_EQ(a.h == nullptr, 1);
    CHECK_EQ(pthread_attr_setdetachstate(&a, 12345), 0);
}

void signal_before_wait_then_timeout()
{
    pthread_mutex_t m;
    pthread_cond_t c;
    pthread_mutex_init(&m, nullptr);
    CHECK_EQ(pthread_cond_init(&c, nullptr), 0);
    // A signal with no waiter is kept: the wait below returns 0 well before its 5 s deadline, and
    // once it has been used, the next wait times out with 138.
    CHECK_EQ(pthread_cond_signal(&c), 0);
    pthread_mutex_lock(&m);
    timespec ts = from_now(5000);
    DWORD start = GetTickCount();
    CHECK_EQ(pthread_cond_timedwait(&c, &m, &ts), 0);
    CHECK_EQ(GetTickCount() - start < 1000, 1); // returned at once
    ts = from_now(50);
    CHECK_EQ(pthread_cond_timedwait(&c, &m, &ts), 138);
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
}

// A deadline ten seconds in the past gives 138 at once instead of a wait.
void past_deadline_times_out_at_once()
{
    pthread_mutex_t m;
    pthread_cond_t c;
    pthread_mutex_init(&m, nullptr);
    pthread_cond_init(&c, nullptr);
    pthread_mutex_lock(&m);
    timespec past = from_now(0);
    past.tv_sec -= 10;
    DWORD start = GetTickCount();
    CHECK_EQ(pthread_cond_timedwait(&c, &m, &past), 138);
    CHECK_EQ(GetTickCount() - start < 1000, 1);
    pthread_mutex_unlock(&m);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
}

// The mutex is recursive: each lock by its owner needs a matching unlock.
void recursive_lock_and_unlock()
{
    pthread_mutex_t m;
    pthread_mutex_init(&m, nullptr);
    CHECK_EQ(pthread_mutex_lock(&m), 0);
    CHECK_EQ(pthread_mutex_lock(&m), 0); // the owner takes it again without blocking
    CHECK_EQ(pthread_mutex_unlock(&m), 0);
    CHECK_EQ(pthread_mutex_unlock(&m), 0);
    pthread_mutex_destroy(&m);
}

// The mutex guards value; the condition tells the main thread that it was set.
struct Shared {
    pthread_mutex_t m;
    pthread_cond_t c;
    int value = 0;
};

void create_runs_the_routine_and_signal_wakes_a_waiter()
{
    Shared s;
    pthread_mutex_init(&s.m, nullptr);
    pthread_cond_init(&s.c, nullptr);
    // Locking before the thread starts makes its lock wait until the timed wait releases the
    // mutex. The wait then returns 0 with the mutex held again and value 42 visible. A signal sent
    // before the wait begins would still be kept.
    pthread_mutex_lock(&s.m);
    pthread_t t = nullptr;
    CHECK_EQ(pthread_create(
                 &t, nullptr,
                 [](void* p) -> void* {
                     auto* sh = static_cast<Shared*>(p);
                     pthread_mutex_lock(&sh->m); // waits until the main thread's wait releases it
                     sh->value = 42;
                     pthread_mutex_unlock(&sh->m);
                     pthread_cond_signal(&sh->c);
                     return nullptr;
                 },
                 &s),
             0);
    CHECK_EQ(t != nullptr, 1);
    timespec ts = from_now(10000);
    CHECK_EQ(pthread_cond_timedwait(&s.c, &s.m, &ts), 0);
    CHECK_EQ(s.value, 42);
    pthread_mutex_unlock(&s.m);
    CHECK_EQ(pthread_join(t, nullptr), 0);
    pthread_cond_destroy(&s.c);
    pthread_mutex_destroy(&s.m);
}

void localtime_fills_the_callers_record()
{
    // 86400 times 365 is 31536000 s, midnight 1971-01-01 UTC; a zone offset of under a day gives
    // local 1970-12-31 or 1971-01-01.
    time_t t = 86400 * 365;
    tm out{};
    CHECK_EQ(localtime_r(&t, &out) == &out, 1);
    CHECK_EQ(out.tm_year == 70 || out.tm_year == 71, 1); // 1971-01-01 UTC in any zone
}

// wait_ms returns 1 when signalled and 0 on timeout. The manual event stays set over repeated
// waits until reset; the automatic one is cleared by the wait that takes it, so the next wait
// times out.
void event_object_semantics()
{
    qx::EventObject manual(true), automatic(false);
    CHECK_EQ(manual.valid() && automatic.valid(), 1);
    CHECK_EQ(manual.wait_ms(0), 0);
    manual.set();
    CHECK_EQ(manual.wait_ms(0), 1);
    CHECK_EQ(manual.wait_ms(0), 1);
    manual.reset();
    CHECK_EQ(manual.wait_ms(1), 0);
    automatic.set();
    CHECK_EQ(automatic.wait_ms(1000), 1);
    CHECK_EQ(automatic.wait_ms(1), 0);
}

} // namespace

int main()
{
    null_arguments_give_22();
    attributes_accept_any_state();
    signal_before_wait_then_timeout();
    past_deadline_times_out_at_once();
    recursive_lock_and_unlock();
    create_runs_the_routine_and_signal_wakes_a_waiter();
    localtime_fills_the_callers_record();
    event_object_semantics();
    return report();
}
