#include "quorix/quorix_portable.h"
#include "shutdown.h"

namespace qxhost {

namespace {

HANDLE stop_event = nullptr;
void (*ready_callback)() = nullptr;

BOOL WINAPI on_console_event(DWORD)
{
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

} // namespace qxhost
