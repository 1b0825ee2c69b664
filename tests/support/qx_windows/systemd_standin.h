// A stand-in for systemd's service manager on a private D-Bus bus: it takes
// systemd's bus name and answers LoadUnit, StartUnit and the unit properties
// that the plug-in's Linux backend reads, from a table the test fills.
#ifndef QX_TEST_SYSTEMD_STANDIN_H
#define QX_TEST_SYSTEMD_STANDIN_H

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "quorix/quorix_portable.h"
#include "temp_dir.h"


namespace qxtest {

// A dbus-daemon of the test's own, on a socket in a temporary directory,
// with a configuration written here; stopped by its pid at the end.
class PrivateBus {
public:
    PrivateBus();
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

struct StandinUnit {
    std::string active = "active";
    std::string sub = "running";
    std::string result = "success";
    int32_t code = 0;   // ExecMainCode: 1 exited, 2 killed, 3 dumped
    int32_t status = 0; // ExecMainStatus: exit status or signal
    uint32_t pid = 0;
    bool denied = false; // LoadUnit answers AccessDenied
    std::string freezer = "running";
};

class SystemdStandin {
public:
    // Connects to the bus at address and serves on a thread of its own.
    explicit SystemdStandin(const std::string& address);
    ~SystemdStandin();
    SystemdStandin(const SystemdStandin&) = delete;
    SystemdStandin& operator=(const SystemdStandin&) = delete;

    bool serving() const { return bus_ != nullptr; }
    // Units by unit name ("NAME.service"); a name not here is "not-found".
    void set_unit(const std::string& unit, const StandinUnit& u);
    // The units StartUnit was called for, in order, each with its mode.
    std::vector<std::string> starts();

private:
    static void* serve(void* self);
    static int load_unit(sd_bus_message* m, void* self, sd_bus_error* error);
    static int start_unit(sd_bus_message* m, void* self, sd_bus_error* error);
    static int property(sd_bus* bus, const char* path, const char* interface, const char* name,
                        sd_bus_message* reply, void* self, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_;
    pthread_t thread_{};
    std::atomic<bool> stop_{false};
    pthread_mutex_t mutex_;
    std::map<std::string, StandinUnit> units_;
    std::vector<std::string> starts_;
};

} // namespace qxtest

#endif
