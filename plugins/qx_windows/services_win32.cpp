// Services through the service control manager.  Each service is opened
// with only the rights the check uses, so an agent without administrator
// rights can watch services.
#include "quorix/quorix_portable.h"

#include "service_control.h"

namespace qxwin {

namespace {

class ScmService final : public Service {
public:
    explicit ScmService(SC_HANDLE h) : h_(h) {}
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

    bool start() override { return StartServiceA(h_, 0, nullptr) != 0; }

private:
    SC_HANDLE h_;
};

class ScmManager final : public ServiceManager {
public:
    explicit ScmManager(SC_HANDLE h) : h_(h) {}
    ~ScmManager() override { CloseServiceHandle(h_); }

    std::unique_ptr<Service> open(const char* name, uint32_t* error) override
    {
        SC_HANDLE service = OpenServiceA(h_, name, SERVICE_QUERY_STATUS | SERVICE_START);
        if (service == nullptr) {
            const DWORD code = GetLastError();
            *error = code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_INVALID_NAME ? kUnknownService : code;
            return nullptr;
        }
        return std::make_unique<ScmService>(service);
    }

private:
    SC_HANDLE h_;
};

class ScmControl final : public ServiceControl {
public:
    std::unique_ptr<ServiceManager> open_manager() override
    {
        SC_HANDLE h = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ENUMERATE_SERVICE);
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
