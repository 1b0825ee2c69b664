/* Portable threading layer: the POSIX thread, mutex and condition calls the
 * plug-ins are written against, and a re-entrant local-time conversion.
 *
 * On POSIX systems these are the platform's own (<pthread.h>, <time.h>); the
 * results map to the platform's EINVAL and ETIMEDOUT.  On Windows the layer
 * implements them on Win32 threads, critical sections and auto-reset event
 * objects; results there are 0, 22 (null argument), 138 (timed out),
 * 32 (a wait failed with 10053, connection aborted) or the system's
 * last-error code.
 */
#ifndef QUORIX_PORTABLE_H
#define QUORIX_PORTABLE_H

#ifndef _WIN32

#include <pthread.h>
#include <time.h>

#else /* _WIN32 */

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* pthread_t;
typedef struct { HANDLE h; } pthread_attr_t;
typedef struct { HANDLE h; } pthread_mutexattr_t;
typedef struct { HANDLE h; } pthread_condattr_t;
typedef struct { CRITICAL_SECTION h; } pthread_mutex_t;
typedef struct { HANDLE h; } pthread_cond_t;

#ifndef PTHREAD_CREATE_JOINABLE
#define PTHREAD_CREATE_JOINABLE 0
#define PTHREAD_CREATE_DETACHED 1
#endif

int pthread_attr_init(pthread_attr_t* attr);
int pthread_attr_setdetachstate(pthread_attr_t* attr, int detachstate);
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* mutexattr);
int pthread_mutex_destroy(pthread_mutex_t* mutex);
int pthread_mutex_lock(pthread_mutex_t* mutex);
int pthread_mutex_unlock(pthread_mutex_t* mutex);
int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start_routine)(void*), void* arg);
/* Waits for the thread to end and releases its handle.  Close uses it so that
 * no poll thread outlives the records it reads. */
int pthread_join(pthread_t thread, void** retval);
int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* cond_attr);
int pthread_cond_destroy(pthread_cond_t* cond);
int pthread_cond_signal(pthread_cond_t* cond);
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* abstime);
#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
/* Returns result, or null when an argument is null or the time is invalid. */
struct tm* localtime_r(const time_t* time, struct tm* result);
#endif

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */

#endif /* QUORIX_PORTABLE_H */
