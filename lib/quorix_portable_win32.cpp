// The POSIX thread calls the plug-ins use, on Win32 threads, critical
// sections and auto-reset event objects.
#include <cstdint>
#include <cstdlib>

#include "quorix/quorix_portable.h"

namespace {

constexpr int kInvalid = 22;
constexpr int kTimedOut = 138;
constexpr int kBrokenPipe = 32;
constexpr DWORD kConnectionAborted = 10053;
constexpr DWORD kStackSize = 8192;

// Carries the routine and its argument through CreateThread's single parameter. It lives on the
// heap because pthread_create may return before the new thread reads it.
struct StartRecord {
    void* (*routine)(void*);
    void* arg;
};

DWORD WINAPI thread_trampoline(LPVOID param)
{
    // The record is copied out and freed before the routine runs. The routine's result is
    // discarded, and the thread's exit code is always 0.
    StartRecord start = *static_cast<StartRecord*>(param);
    std::free(param);
    start.routine(start.arg);
    return 0;
}

// Milliseconds from now until abstime (wall clock), 0 once it has passed.
DWORD milliseconds_until(const struct timespec* abstime)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // Joins the two 32-bit halves into one count of 100-ns ticks.
    const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; // 100 ns since 1601
    // Dividing by 10000 turns ticks into milliseconds since 1601. Subtracting 11644473600000 moves
    // the count to the 1970 epoch that abstime uses. A deadline 5 s ahead thus gives a wait of
    // 5000.
    const int64_t now_ms = static_cast<int64_t>(ticks / 10000) - 11644473600000LL;
    const int64_t until_ms = static_cast<int64_t>(abstime->tv_sec) * 1000 + abstime->tv_nsec / 1000000;
    const int64_t wait = until_ms - now_ms;
    if (wait <= 0)
        return 0;
    // Clamped below INFINITE so that a far deadline still ends instead of waiting forever.
    return wait >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(wait);
}

} // namespace

extern "C" {

int pthread_attr_init(pthread_attr_t* attr)
{
    if (attr == nullptr)
        return kInvalid;
    // Attributes hold nothing: pthread_create ignores its attr argument.
    attr->h = nullptr;
    return 0;
}

int pthread_attr_setdetachstate(pthread_attr_t* attr, int)
{
    // The detach state is accepted and ignored.
    return attr == nullptr ? kInvalid : 0;
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*)
{
    if (mutex == nullptr)
        return kInvalid;
    InitializeCriticalSection(&mutex->h);
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex)
{
    if (mutex == nullptr)
        return kInvalid;
    DeleteCriticalSection(&mutex->h);
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (mutex == nullptr)
        return kInvalid;
    EnterCriticalSection(&mutex->h);
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    if (mutex == nullptr)
        return kInvalid;
    LeaveCriticalSection(&mutex->h);
    return 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t*, void* (*start_routine)(void*), void* arg)
{
    if (thread == nullptr || start_routine == nullptr)
        return kInvalid;
    *thread = nullptr;
    // Allocated with malloc because thread_trampoline releases it with std::free.
    auto* start = static_cast<StartRecord*>(std::malloc(sizeof(StartRecord)));
    if (start == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *start = StartRecord{start_routine, arg};
    HANDLE h = CreateThread(nullptr, kStackSize, thread_trampoline, start, 0, nullptr);
    if (h == nullptr) {
        const DWORD error = GetLastError();
        // No thread took the record, so it is freed here.
        std::free(start);
        return static_cast<int>(error);
    }
    *thread = h;
    return 0;
}

int pthread_join(pthread_t thread, void** retval)
{
    if (thread == nullptr)
        return kInvalid;
    if (WaitForSingleObject(thread, INFINITE) == WAIT_FAILED)
        return static_cast<int>(GetLastError());
    // The handle is closed once the wait ends, so a pthread_t can be joined only once.
    CloseHandle(thread);
    if (retval != nullptr)
        *retval = nullptr; // a thread's result does not fit its Win32 exit code
    return 0;
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t*)
{
    if (cond == nullptr)
        return kInvalid;
    // Auto-reset and initially unset: a signal releases one waiter. A signal sent with no waiter
    // stays set until the next wait consumes it.
    cond->h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return cond->h != nullptr ? 0 : static_cast<int>(GetLastError());
}

int pthread_cond_destroy(pthread_cond_t* cond)
{
    if (cond == nullptr)
        return kInvalid;
    if (cond->h != nullptr)
        CloseHandle(cond->h);
    cond->h = nullptr;
    return 0;
}

int pthread_cond_signal(pthread_cond_t* cond)
{
    if (cond == nullptr || cond->h == nullptr)
        return kInvalid;
    return SetEvent(cond->h) ? 0 : static_cast<int>(GetLastError());
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime)
{
    if (cond == nullptr || mutex == nullptr || abstime == nullptr || cond->h == nullptr)
        return kInvalid;
    // The deadline is turned into a relative wait while the mutex is still held.
    const DWORD wait = milliseconds_until(abstime);
    LeaveCriticalSection(&mutex->h);
    const DWORD result = WaitForSingleObject(cond->h, wait);
    // Read right after the wait, before re-entering the critical section.
    const DWORD error = GetLastError();
    // The mutex is taken again on every path, so the caller always holds it on return.
    EnterCriticalSection(&mutex->h);
    if (result == WAIT_OBJECT_0)
        return 0;
    if (result == WAIT_TIMEOUT)
        return kTimedOut;
    // One Win32 code is mapped to kBrokenPipe; any other failure returns its Win32 code.
    return error == kConnectionAborted ? kBrokenPipe : static_cast<int>(error);
}

struct tm* localtime_r(const time_t* time, struct tm* result)
{
    if (time == nullptr || result == nullptr)
        return nullptr;
    // localtime_s takes its arguments in the opposite order; a nonzero result gives null, as
    // localtime_r does on failure.
    return localtime_s(result, time) == 0 ? result : nullptr;
}

} // extern "C"
