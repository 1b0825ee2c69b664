// The agent under the Windows service control manager: the service "quorixd"
// reports running once the agent has started its modules and waits for the
// request to stop, turns the manager's stop into that request and its
// parameter change into the request to reload, and reports
// stopped with run()'s exit status when it returns (an agent that cannot
// start is never reported running).
#include <windows.h>

#include "service.h"
#include "shutdown.h"

namespace quorixd {

namespace {

char service_name[] = "quorixd";
constexpr DWORD kStartWaitHint = 30000; // ms the manager waits for running
constexpr DWORD kStopWaitHint = 10000;  // ms the manager waits for stopped
int (*service_run)() = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
int exit_status = 0;

void report(DWORD state, DWORD exit_code, DWORD wait_hint)
{
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING
                                    ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
                                    : 0;
    status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit_code;
    status.dwWaitHint = wait_hint;
    SetServiceStatus(status_handle, &status);
}

void report_running()
{
    report(SERVICE_RUNNING, 0, 0);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING, 0, kStopWaitHint);
        qxhost::request_shutdown();
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_PARAMCHANGE) { // sc control quorixd paramchange
        qxhost::request_reload();
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, char**)
{
    status_handle = RegisterServiceCtrlHandlerExA(service_name, on_control, nullptr);
    if (status_handle == nullptr)
        return;
    report(SERVICE_START_PENDING, 0, kStartWaitHint);
    qxhost::run_under_service_manager(); // a user's log-off does not stop the agent
    qxhost::on_shutdown_wait(report_running);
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
