// The services seam: the service control manager on Windows, systemd over
// D-Bus on Linux.
#ifndef QX_WINDOWS_SERVICE_CONTROL_H
#define QX_WINDOWS_SERVICE_CONTROL_H

#include <cstdint>
#include <memory>

#include "seam.h"
#include "stop_signal.h"

namespace qxwin {

struct ServiceStatus {
    uint32_t state;    // an index of ServiceState
    uint32_t exitcode; // 0 for a clean or requested stop
    uint32_t pid;
};

// The open code of a name the manager does not know.
constexpr uint32_t kUnknownService = 0xFFFFFFFF;

class Service {
public:
    virtual ~Service() = default;
    // 0 and the status, or the system's code of the failure.
    virtual uint32_t query(ServiceStatus* status) = 0;
    // Asks the manager to start the service; false when it refused.
    virtual bool start() = 0;
    // start, waiting for the manager's answer only until stop (may be null)
    // is requested; true when the stop came first (the request goes on).
    virtual bool start_until(const qx::StopSignal* stop)
    {
        (void)stop;
        return start();
    }
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The service named name, with the rights to query its status and start
    // it; null with *error kUnknownService for a name the manager does not
    // know, or the system's code when it refused.
    virtual std::unique_ptr<Service> open(const char* name, uint32_t* error) = 0;
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // The local manager, or null when it cannot be reached.
    virtual std::unique_ptr<ServiceManager> open_manager() = 0;
};

using Services = Seam<ServiceControl>;

} // namespace qxwin

#endif
