// qx_windows.dll through the recording host (Wine): a watched service whose
// restart hangs.  The plug-in's close ends while the service manager still
// waits for the service, the host unloads the library, and the start
// request that outlives both ends later without a crash, keeping the
// library loaded until then.  Run with "crash", the program is a service
// that reports itself running and stops with exit code 1067; with "hang
// EVENT", one that never reports to the manager until the event is set.
#include <cstring>
#include <string>

#include "plugin_win_host.h"
#include "win_check.h"

namespace {

const wchar_t kName[] = L"QxPluginHangService";
const char kRelease[] = "QxPluginHangServiceRelease";
SERVICE_STATUS_HANDLE status_handle;

void report_state(DWORD state, DWORD exitcode)
{
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwWin32ExitCode = exitcode;
    SetServiceStatus(status_handle, &st);
}

DWORD WINAPI control_handler(DWORD, DWORD, LPVOID, LPVOID)
{
    return NO_ERROR;
}

void WINAPI crash_main(DWORD, LPWSTR*)
{
    status_handle = RegisterServiceCtrlHandlerExW(kName, control_handler, nullptr);
    report_state(SERVICE_RUNNING, 0);
    report_state(SERVICE_STOPPED, 1067);
}

int run_crashing_service()
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), crash_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

int hang(const char* event)
{
    HANDLE released = OpenEventA(SYNCHRONIZE, FALSE, event);
    if (released == nullptr)
        return 1;
    WaitForSingleObject(released, 60000);
    CloseHandle(released);
    return 0;
}

std::wstring own_command(const wchar_t* args)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return L"\"" + std::wstring(exe) + L"\" " + args;
}

DWORD state_of(SC_HANDLE s, DWORD* exitcode = nullptr)
{
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s, &st))
        return 0;
    if (exitcode != nullptr)
        *exitcode = st.dwWin32ExitCode;
    return st.dwCurrentState;
}

// Polls done every 50 ms for up to 10 s.
template <typename Done>
bool wait_until(Done done)
{
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        Sleep(50);
    }
    return false;
}

// The service stopped with an error, its next start a hang: what the
// plug-in finds and restarts.
SC_HANDLE crashed_service_that_hangs_next(SC_HANDLE scm)
{
    if (SC_HANDLE old = OpenServiceW(scm, kName, DELETE)) {
        DeleteService(old);
        CloseServiceHandle(old);
    }
    SC_HANDLE s = CreateServiceW(scm, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, own_command(L"crash").c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
    if (s == nullptr)
        return nullptr;
    DWORD exitcode = 0;
    StartServiceW(s, 0, nullptr);
    wait_until([&] { return state_of(s, &exitcode) == SERVICE_STOPPED; });
    CHECK_EQ(exitcode, 1067);
    const std::wstring hang_command = own_command(L"hang ") + std::wstring(kRelease, kRelease + sizeof kRelease - 1);
    CHECK_EQ(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, hang_command.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0,
             1);
    return s;
}

void a_hanging_restart_outlives_the_plugin()
{
    HANDLE released = CreateEventA(nullptr, TRUE, FALSE, kRelease);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = scm != nullptr ? crashed_service_that_hangs_next(scm) : nullptr;
    CHECK_EQ(s != nullptr, 1);
    if (s == nullptr)
        return;
    const std::string home = qxwin::temp_folder("qx_windows_plugin_win_test");
    qxwin::prepare_home(home, "WatchService 'QxPluginHangService' objectname=HANG,restart=1\r\n");
    {
        qxtest::RecordingHost host;
        qxwin::Plugin plugin("qx_windows.dll");
        CHECK_EQ(plugin.loaded(), 1);
        CHECK_EQ(plugin.init(host), 0);
        CHECK_EQ(wait_until([&] { return state_of(s) == SERVICE_START_PENDING; }), 1);
        CHECK_EQ(plugin.close(host), 0);
        // The close did not wait for the manager's answer.
        CHECK_EQ(state_of(s), SERVICE_START_PENDING);
    } // the library let go by the host
    // The start request still runs in it: the library stays loaded.
    CHECK_EQ(GetModuleHandleA("qx_windows.dll") != nullptr, 1);
    SetEvent(released); // the service's process ends; the manager answers
    CHECK_EQ(wait_until([&] { return GetModuleHandleA("qx_windows.dll") == nullptr; }), 1);
    wait_until([&] { return state_of(s) == SERVICE_STOPPED; });
    DeleteService(s);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    CloseHandle(released);
    DeleteFileA((home + "\\etc\\passive.conf").c_str());
    RemoveDirectoryA((home + "\\etc").c_str());
    RemoveDirectoryA(home.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "crash") == 0)
        return run_crashing_service();
    if (argc == 3 && std::strcmp(argv[1], "hang") == 0)
        return hang(argv[2]);
    a_hanging_restart_outlives_the_plugin();
    return report();
}
