#include <atomic>

#include "quorix/quorix_portable.h"
#include "shutdown.h"

namespace qxhost {

namespace {

HANDLE stop_event = nullptr;
void (*ready_callback)() = nullptr;
std::atomic<bool> service_mode{false};

// Runs on a thread of the system's; TRUE: the event is handled, the
// process goes on.
BOOL WINAPI on_console_event(DWORD event)
{
    if (console_event_stops(static_cast<ConsoleEvent>(event), service_mode.load()))
        SetEvent(stop_event);
    return TRUE;
}

} // namespace

void prepare_shutdown()
{
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_shutdown()
{
    if (ready_callback != nullptr)
        ready_callback();
    WaitForSingleObject(stop_event, INFINITE);
}

void on_shutdown_wait(void (*ready)())
{
    ready_callback = ready;
}

void request_shutdown()
{
    SetEvent(stop_event);
}

void run_under_service_manager()
{
    service_mode.store(true);
}

} // namespace qxhost
