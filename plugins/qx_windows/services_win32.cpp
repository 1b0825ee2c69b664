// Services through the service control manager, by their UTF-8 names in the
// wide-character calls.  Each service is opened with only the rights the
// check uses, so an agent without administrator rights can watch services.
#include "quorix/quorix_portable.h"

#include <string>

#include "service_control.h"
#include "win32_file.h"

namespace qxwin {

namespace {

// A start request the poll thread waits for only until the plug-in stops:
// the manager's StartService blocks until the service reports in or the
// manager gives up (30 s and more), which must not hold the agent's stop.
// The request runs on a thread of its own that keeps the plug-in's library
// loaded until it has ended; the one of the two that lets go last frees it.
struct StartRequest {
    std::wstring name;
    HANDLE done = nullptr;
    HMODULE library = nullptr;
    LONG holders = 2;
    bool started = false;
};

void release(StartRequest* request)
{
    if (InterlockedDecrement(&request->holders) == 0) {
        CloseHandle(request->done);
        delete request;
    }
}

bool start_by_name(const std::wstring& name)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_START);
    const bool started = service != nullptr && StartServiceW(service, 0, nullptr) != 0;
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return started;
}

// A thread of the system's own, not of the threading layer: it must end
// with FreeLibraryAndExitThread, so that the library it runs in stays
// loaded while it runs.
DWORD WINAPI run_start(void* arg)
{
    auto* request = static_cast<StartRequest*>(arg);
    request->started = start_by_name(request->name);
    SetEvent(request->done);
    const HMODULE library = request->library;
    release(request);
    FreeLibraryAndExitThread(library, 0);
}

HMODULE pin_own_library()
{
    HMODULE library = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&run_start), &library);
    return library;
}

// Starts the service; true once the manager started it, and also when the
// plug-in was stopped first (the request goes on without the poll thread).
bool start_until_stopped(const std::wstring& name, const qx::StopSignal* stop)
{
    auto* request = new StartRequest{name};
    request->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    request->library = pin_own_library();
    HANDLE thread = request->done != nullptr && request->library != nullptr
                        ? CreateThread(nullptr, 0, run_start, request, 0, nullptr)
                        : nullptr;
    if (thread == nullptr) {
        if (request->library != nullptr)
            FreeLibrary(request->library);
        if (request->done != nullptr)
            CloseHandle(request->done);
        delete request;
        return start_by_name(name); // no thread to spare: the plain call
    }
    CloseHandle(thread);
    const qx::WaitOutcome outcome = qx::wait_in_slices(stop, INT64_MAX, [request](int ms) {
        return WaitForSingleObject(request->done, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    });
    const bool started = outcome == qx::WaitOutcome::Stopped || request->started;
    release(request);
    return started;
}

class ScmService final : public Service {
public:
    ScmService(SC_HANDLE h, std::wstring name) : h_(h), name_(std::move(name)) {}
    ~ScmService() override { CloseServiceHandle(h_); }

    uint32_t query(ServiceStatus* status) override
    {
        BYTE buffer[1024] = {};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(h_, SC_STATUS_PROCESS_INFO, buffer, sizeof buffer, &needed))
            return GetLastError();
        const auto* ssp = reinterpret_cast<const SERVICE_STATUS_PROCESS*>(buffer);
        *status = ServiceStatus{ssp->dwCurrentState, ssp->dwWin32ExitCode, ssp->dwProcessId};
        return 0;
    }

    bool start() override { return start_until(nullptr); }
    bool start_until(const qx::StopSignal* stop) override { return start_until_stopped(name_, stop); }

private:
    SC_HANDLE h_;
    std::wstring name_;
};

class ScmManager final : public ServiceManager {
public:
    explicit ScmManager(SC_HANDLE h) : h_(h) {}
    ~ScmManager() override { CloseServiceHandle(h_); }

    std::unique_ptr<Service> open(const char* name, uint32_t* error) override
    {
        std::wstring wname = qx::win32::utf16(name);
        SC_HANDLE service = OpenServiceW(h_, wname.c_str(), SERVICE_QUERY_STATUS | SERVICE_START);
        if (service == nullptr) {
            const DWORD code = GetLastError();
            *error = code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_INVALID_NAME ? kUnknownService : code;
            return nullptr;
        }
        return std::make_unique<ScmService>(service, std::move(wname));
    }

private:
    SC_HANDLE h_;
};

class ScmControl final : public ServiceControl {
public:
    std::unique_ptr<ServiceManager> open_manager() override
    {
        SC_HANDLE h = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_ENUMERATE_SERVICE);
        if (h == nullptr)
            return nullptr;
        return std::make_unique<ScmManager>(h);
    }
};

} // namespace

template <>
ServiceControl& Seam<ServiceControl>::platform()
{
    static ScmControl control;
    return control;
}

} // namespace qxwin
