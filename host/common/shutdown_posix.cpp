/*
 * Turns SIGINT, SIGTERM and SIGHUP into requests that a waiting thread takes with sigwait.
 * prepare_shutdown blocks them before any thread starts, so every thread inherits the mask and no
 * handler runs. The wait functions then take them synchronously. request_shutdown and
 * request_reload signal the own process, so the same wait sees them.
 */
#include <unistd.h>

#include <csignal>
#include <utility>

#include "shutdown.h"

namespace qxhost {

namespace {

void (*ready_callback)() = nullptr;

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

sigset_t request_signals()
{
    sigset_t set = stop_signals();
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void prepare_shutdown()
{
    // Blocked in every thread; taken synchronously by sigwait.  SIGHUP too:
    // a program that does not wait for it leaves it pending.
    sigset_t set = request_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_shutdown()
{
    if (ready_callback != nullptr)
        ready_callback();
    sigset_t set = stop_signals();
    int sig = 0;
    // sigwait returns an error number instead of setting errno; on any nonzero result it is simply
    // called again.
    while (sigwait(&set, &sig) != 0) {
    }
}

Request wait_for_request()
{
    // The exchange clears the callback, so only the first call runs it; wait_for_shutdown leaves
    // it set.
    if (ready_callback != nullptr)
        std::exchange(ready_callback, nullptr)();
    sigset_t set = request_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig == SIGHUP ? Request::Reload : Request::Stop;
}

void request_reload()
{
    kill(getpid(), SIGHUP);
}

void on_shutdown_wait(void (*ready)())
{
    ready_callback = ready;
}

void request_shutdown()
{
    kill(getpid(), SIGTERM);
}

void run_under_service_manager() {}

} // namespace qxhost
