// The agent under the Windows service control manager: the service "quorixd"
// reports running, turns the manager's stop into the shutdown request, and
// reports stopped with run()'s exit status when it returns.
#include <windows.h>

#include "service.h"
#include "shutdown.h"

namespace quorixd {

namespace {

char service_name[] = "quorixd";
int (*service_run)() = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
int exit_status = 0;

void report(DWORD state, DWORD exit_code, DWORD wait_hint)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit_code;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING, 0, 10000);
        qxhost::request_shutdown();
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, char**)
{
    status_handle = RegisterServiceCtrlHandlerExA(service_name, on_control, nullptr);
    if (status_handle == nullptr)
        return;
    qxhost::prepare_shutdown(); // before the manager may ask to stop
    report(SERVICE_RUNNING, 0, 0);
    exit_status = service_run();
    report(SERVICE_STOPPED, static_cast<DWORD>(exit_status), 0);
}

} // namespace

int run_as_service_or_console(int (*run)())
{
    service_run = run;
    SERVICE_TABLE_ENTRYA table[] = {{service_name, service_main}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table))
        return exit_status;
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return 1;
    return run(); // started from a console
}

} // namespace quorixd
