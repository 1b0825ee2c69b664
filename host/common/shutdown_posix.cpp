#include <unistd.h>

#include <csignal>

#include "shutdown.h"

namespace qxhost {

namespace {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void prepare_shutdown()
{
    // Blocked in every thread; taken synchronously by sigwait.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_shutdown()
{
    sigset_t set = stop_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
}

void request_shutdown()
{
    kill(getpid(), SIGTERM);
}

} // namespace qxhost
