#include "quorix/quorix_portable.h"
#include "shutdown.h"

namespace qxhost {

namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD)
{
    SetEvent(stop_event);
    return TRUE;
}

} // namespace

void prepare_shutdown()
{
    if (stop_event != nullptr)
        return; // a request made since the first call stays pending
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_shutdown()
{
    WaitForSingleObject(stop_event, INFINITE);
}

void request_shutdown()
{
    SetEvent(stop_event);
}

} // namespace qxhost
