/*
 * Maps the requests onto two kernel events created by prepare_shutdown. The manual-reset stop
 * event stays signalled once set, so every later wait returns at once; the auto-reset reload event
 * wakes one wait per set. The console handler runs on a system thread and sets the stop event only
 * when console_event_stops agrees, reading service_mode atomically.
 */
#include <atomic>
#include <utility>

#include "quorix/quorix_portable.h"
#include "shutdown.h"

namespace qxhost {

namespace {

HANDLE stop_event = nullptr;
HANDLE reload_event = nullptr; // auto-reset: one request, one reload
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
    reload_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_shutdown()
{
    if (ready_callback != nullptr)
        ready_callback();
    WaitForSingleObject(stop_event, INFINITE);
}

Request wait_for_request()
{
    if (ready_callback != nullptr)
        std::exchange(ready_callback, nullptr)();
    HANDLE events[2] = {stop_event, reload_event};
    // WaitForMultipleObjects reports the lowest signalled index, so when both events are set, Stop
    // wins; index 1 is the reload event.
    return WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 ? Request::Reload
                                                                                   : Request::Stop;
}

void request_reload()
{
    SetEvent(reload_event);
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
