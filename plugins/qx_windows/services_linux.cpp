// Services on Linux: systemd through its D-Bus API.  A service name names
// the unit NAME.service; a restart is a start of the unit.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "service_control.h"

namespace qxwin {

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
// 5,000,000 µs, or 5 s. open_manager sets it on the bus before any call, so every method call and
// property read on that connection is bounded by it.
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000; // a silent manager holds no pass for long
constexpr int kExited = 1;                            // ExecMainCode: CLD_EXITED

// The ServiceState index of a unit's state: a frozen unit (the freezer's
// pause) by its freezer state, any other by its active state.
uint32_t state_of(const std::string& active, const std::string& freezer)
{
    struct Map {
        const char* name;
        uint32_t state;
    };
    // The freezer table is searched first, so a unit that is "active" but whose freezer state is
    // "frozen" reports 7, not 4. A freezer state such as "running", or an empty one, matches no
    // entry and falls through to the active state.
    static constexpr Map kFreezerStates[] = {{"frozen", 7}, {"freezing", 6}, {"thawing", 5}};
    static constexpr Map kActiveStates[] = {
        {"active", 4},     {"reloading", 4},    {"inactive", 1}, {"failed", 1},
        {"activating", 2}, {"deactivating", 3},
    };
    for (const Map& m : kFreezerStates) {
        if (freezer == m.name)
            return m.state;
    }
    for (const Map& m : kActiveStates) {
        if (active == m.name)
            return m.state;
    }
    // Any active state not in the table, such as "maintenance" or an empty string, maps to index
    // 0.
    return 0;
}

// The exit code: 0 for a unit whose result is "success", else the main
// process's exit status or signal, else 1.
uint32_t exit_code_of(const std::string& result, int32_t code, int32_t status)
{
    if (result == "success")
        return 0;
    // The status > 0 test means a failed unit never reports 0. Result "exit-code" with code 1 and
    // status 3 gives 3. Result "timeout" with code 0 (the main process never exited) gives 1.
    if (status > 0 && code >= kExited)
        return static_cast<uint32_t>(status);
    return 1;
}

uint32_t error_code(int r)
{
    // sd-bus returns negative errno values; this turns -EACCES into EACCES so callers get a
    // positive system code. A positive r passes through unchanged.
    return static_cast<uint32_t>(r < 0 ? -r : r);
}

// A manager that let a call time out is taken as hung: the connection is
// closed, so the pass's remaining calls fail at once instead of each
// waiting out its own time-out.
int unless_hung(sd_bus* bus, int r)
{
    if (r == -ETIMEDOUT)
        sd_bus_close(bus);
    // r is returned unchanged, so the caller still sees the time-out after the bus is closed.
    return r;
}

// Frees the error on every return path. Only open reads its name, to tell an unknown unit from
// other failures.
class BusError {
public:
    ~BusError() { sd_bus_error_free(&e); }
    sd_bus_error e = SD_BUS_ERROR_NULL;
};

// Takes its own reference on the bus and drops it in the destructor, so the bus object is not
// freed while the service exists. unit_ is the name passed to StartUnit; path_ is the object path
// that property reads use.
class SystemdService final : public Service {
public:
    SystemdService(sd_bus* bus, std::string unit, std::string path)
        : bus_(sd_bus_ref(bus)), unit_(std::move(unit)), path_(std::move(path))
    {
    }
    ~SystemdService() override { sd_bus_unref(bus_); }

    // Reads five properties in order and stops at the first failure, returning its errno. status
    // is written only when every read succeeded.
    uint32_t query(ServiceStatus* status) override
    {
        std::string active, result;
        int32_t code = 0, exit_status = 0;
        uint32_t pid = 0;
        int r = get_string(kUnit, "ActiveState", active);
        if (r >= 0)
            r = get_string(kServiceInterface, "Result", result);
        if (r >= 0)
            r = get_trivial(kServiceInterface, "ExecMainCode", 'i', &code);
        if (r >= 0)
            r = get_trivial(kServiceInterface, "ExecMainStatus", 'i', &exit_status);
        if (r >= 0)
            r = get_trivial(kServiceInterface, "MainPID", 'u', &pid);
        if (r < 0)
            return error_code(r);
        std::string freezer; // a manager without the freezer has no such property
        // Any failure other than a time-out leaves freezer empty, so the state comes from the
        // active state alone. A time-out has already closed the bus, so it is reported rather than
        // ignored.
        if (get_string(kUnit, "FreezerState", freezer) == -ETIMEDOUT)
            return error_code(-ETIMEDOUT);
        *status = ServiceStatus{state_of(active, freezer), exit_code_of(result, code, exit_status), pid};
        return 0;
    }

    bool start() override
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        // Mode "replace" lets the new start job replace a conflicting queued job. start_until is
        // not overridden, so the wait is bounded by kCallTimeoutUs, not by the stop signal.
        const int r = unless_hung(bus_, sd_bus_call_method(bus_, kSystemd, kManagerPath, kManager, "StartUnit",
                                                           &error.e, &reply, "ss", unit_.c_str(), "replace"));
        sd_bus_message_unref(reply);
        return r >= 0;
    }

private:
    int get_string(const char* interface, const char* name, std::string& out)
    {
        BusError error;
        // The library allocates value. It stays null on failure, and out is left untouched in that
        // case.
        char* value = nullptr;
        const int r = unless_hung(
            bus_, sd_bus_get_property_string(bus_, kSystemd, path_.c_str(), interface, name, &error.e, &value));
        if (r >= 0)
            out = value;
        free(value);
        return r;
    }

    // type is the D-Bus signature letter: 'i' needs an int32_t and 'u' needs a uint32_t behind
    // out.
    int get_trivial(const char* interface, const char* name, char type, void* out)
    {
        BusError error;
        return unless_hung(
            bus_, sd_bus_get_property_trivial(bus_, kSystemd, path_.c_str(), interface, name, &error.e, type, out));
    }

    sd_bus* bus_;
    std::string unit_;
    std::string path_;
};

class SystemdManager final : public ServiceManager {
public:
    explicit SystemdManager(sd_bus* bus) : bus_(bus) {}
    // Owns the connection opened by SystemdControl; the destructor flushes, closes and drops it.
    ~SystemdManager() override { sd_bus_flush_close_unref(bus_); }

    std::unique_ptr<Service> open(const char* name, uint32_t* error) override
    {
        // A name "sshd" becomes the unit "sshd.service".
        const std::string unit = std::string(name) + ".service";
        BusError e;
        sd_bus_message* reply = nullptr;
        int r = unless_hung(
            bus_, sd_bus_call_method(bus_, kSystemd, kManagerPath, kManager, "LoadUnit", &e.e, &reply, "s", unit.c_str()));
        const char* path = nullptr;
        if (r >= 0)
            r = sd_bus_message_read(reply, "o", &path);
        // path points into reply, so it is copied before reply is released.
        std::string unit_path = r >= 0 ? path : "";
        sd_bus_message_unref(reply);
        if (r < 0) {
            *error = sd_bus_error_has_name(&e.e, "org.freedesktop.systemd1.NoSuchUnit") ||
                             sd_bus_error_has_name(&e.e, "org.freedesktop.DBus.Error.InvalidArgs")
                         ? kUnknownService
                         : error_code(r);
            return nullptr;
        }
        // load_state returns an empty string when the read fails. A failed read is therefore not
        // taken as an unknown name, and the service is still returned.
        if (load_state(unit_path) == "not-found") {
            *error = kUnknownService;
            return nullptr;
        }
        return std::make_unique<SystemdService>(bus_, unit, unit_path);
    }

private:
    std::string load_state(const std::string& path)
    {
        BusError e;
        char* value = nullptr;
        std::string state;
        if (unless_hung(bus_, sd_bus_get_property_string(bus_, kSystemd, path.c_str(), kUnit, "LoadState", &e.e,
                                                         &value)) >= 0)
            state = value;
        free(value);
        return state;
    }

    sd_bus* bus_;
};

class SystemdControl final : public ServiceControl {
public:
    // Each call opens a fresh system-bus connection.
    std::unique_ptr<ServiceManager> open_manager() override
    {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0)
            return nullptr;
        sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
        // When systemd does not own its name, the caller gets null, that is, an unreachable
        // manager, instead of a failure on every service.
        if (!manager_present(bus)) {
            sd_bus_flush_close_unref(bus);
            return nullptr;
        }
        return std::make_unique<SystemdManager>(bus);
    }

private:
    // Whether systemd owns its name on the bus.
    static bool manager_present(sd_bus* bus)
    {
        BusError e;
        sd_bus_message* reply = nullptr;
        int has_owner = 0;
        int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &e.e, &reply, "s", kSystemd);
        if (r >= 0)
            r = sd_bus_message_read(reply, "b", &has_owner);
        sd_bus_message_unref(reply);
        return r >= 0 && has_owner != 0;
    }
};

} // namespace

template <>
ServiceControl& Seam<ServiceControl>::platform()
{
    // One instance for the life of the process. Seam::get returns it whenever no test backend is
    // installed.
    static SystemdControl control;
    return control;
}

} // namespace qxwin
