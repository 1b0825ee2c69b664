/*
 * Runs a private dbus-daemon, plus a systemd-like service manager on that bus, for the Linux
 * backend's tests. PrivateBus writes a permissive bus configuration into its TempDir, starts
 * dbus-daemon with --print-address and takes the first printed line as the bus address.
 * SystemdStandin connects to that address and registers the Manager methods at the systemd object
 * path. It also registers fallback Unit and Service property tables under the unit prefix, claims
 * org.freedesktop.systemd1 and then serves on its own thread. Test-side calls and the bus
 * callbacks on that thread share units_ and starts_ under mutex_.
 */
#include "systemd_standin.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "mutex_lock.h"

namespace qxtest {

namespace {

// Each unit's object path is this prefix plus the escaped unit name, built by sd_bus_path_encode
// and reversed by sd_bus_path_decode.
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";

} // namespace

PrivateBus::PrivateBus()
{
    // The policy lets any user connect, own names and exchange messages, so the test process can
    // both claim the systemd name and call it.
    const std::string conf = dir_.file("bus.conf", "<busconfig>\n"
                                                   "  <listen>unix:path=" + dir_.path("bus") + "</listen>\n"
                                                   "  <auth>EXTERNAL</auth>\n"
                                                   "  <policy context=\"default\">\n"
                                                   "    <allow user=\"*\"/>\n"
                                                   "    <allow own=\"*\"/>\n"
                                                   "    <allow send_destination=\"*\"/>\n"
                                                   "    <allow receive_sender=\"*\"/>\n"
                                                   "  </policy>\n"
                                                   "</busconfig>\n");
    // --nofork keeps the daemon as the child that Process tracks, and --print-address makes its
    // first output line the address to connect to.
    daemon_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + conf,
                                                                 "--nofork", "--print-address"},
                                        dir_.path("daemon.err"));
    // Waits up to 10 s for that line. If none arrives, address_ stays empty.
    std::vector<std::string> lines = daemon_->read_lines(1, 10000);
    if (!lines.empty())
        address_ = lines[0];
}

SystemdStandin::SystemdStandin(const std::string& address)
{
    // Initialised before any early return, because the destructor destroys the mutex
    // unconditionally.
    pthread_mutex_init(&mutex_, nullptr);
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return;
    sd_bus_slot* slot = nullptr;
    // ok chains every setup step, so the first failure skips all later registrations. Setting the
    // address with bus_client mode makes this connection an ordinary client of the private daemon.
    bool ok = sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
              sd_bus_start(bus) >= 0;
    // The signatures follow systemd's Manager: LoadUnit takes a name and returns an object path,
    // and StartUnit takes a name and a mode. The userdata this reaches the static handlers as arg.
    static const sd_bus_vtable manager_vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("LoadUnit", "s", "o", load_unit, 0),
        SD_BUS_METHOD("StartUnit", "ss", "o", start_unit, 0),
        SD_BUS_VTABLE_END,
    };
    ok = ok && sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                        manager_vtable, this) >= 0;
    if (ok)
        slots_.push_back(slot);
    // Both property tables share the single property callback, which branches on the property
    // name.
    static const sd_bus_vtable unit_vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("ActiveState", "s", property, 0, 0),
        SD_BUS_PROPERTY("SubState", "s", property, 0, 0),
        SD_BUS_PROPERTY("LoadState", "s", property, 0, 0),
        SD_BUS_PROPERTY("FreezerState", "s", property, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable service_vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Result", "s", property, 0, 0),
        SD_BUS_PROPERTY("ExecMainCode", "i", property, 0, 0),
        SD_BUS_PROPERTY("ExecMainStatus", "i", property, 0, 0),
        SD_BUS_PROPERTY("MainPID", "u", property, 0, 0),
        SD_BUS_VTABLE_END,
    };
    for (auto [interface, vtable] : {std::pair{"org.freedesktop.systemd1.Unit", unit_vtable},
                                     std::pair{"org.freedesktop.systemd1.Service", service_vtable}}) {
        // Fallback vtables answer for every object path below kUnitPrefix, so any path LoadUnit
        // returns resolves without registering an object per unit.
        ok = ok && sd_bus_add_fallback_vtable(bus, &slot, kUnitPrefix, interface, vtable, nullptr, this) >= 0;
        if (ok)
            slots_.push_back(slot);
    }
    // The name is requested last, once every handler is in place.
    ok = ok && sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) >= 0;
    // On any failure, all slots and the connection are released and bus_ stays null. serving()
    // then reports false and the destructor skips the join.
    if (!ok) {
        for (sd_bus_slot* s : slots_)
            sd_bus_slot_unref(s);
        slots_.clear();
        sd_bus_flush_close_unref(bus);
        return;
    }
    bus_ = bus;
    // bus_ is set before the thread starts because serve reads it. If the thread cannot start, the
    // connection is closed and bus_ is reset, so serving() reports false.
    if (pthread_create(&thread_, nullptr, serve, this) != 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }
}

SystemdStandin::~SystemdStandin()
{
    if (bus_ != nullptr) {
        // serve sees stop_ within one bounded wait. The thread is then joined before the slots and
        // connection it uses are freed.
        stop_ = true;
        pthread_join(thread_, nullptr);
        for (sd_bus_slot* s : slots_)
            sd_bus_slot_unref(s);
        sd_bus_flush_close_unref(bus_);
    }
    pthread_mutex_destroy(&mutex_);
}

void* SystemdStandin::serve(void* arg)
{
    auto* self = static_cast<SystemdStandin*>(arg);
    while (!self->stop_) {
        // sd_bus_process returns more than 0 when it handled something, and the loop then
        // processes again at once. It returns 0 when idle, and the loop waits. A negative return
        // is a connection error and ends the thread.
        const int r = sd_bus_process(self->bus_, nullptr);
        if (r < 0)
            break;
        // The sd_bus_wait timeout is in microseconds, so 50 * 1000 is 50 ms.
        if (r == 0)
            sd_bus_wait(self->bus_, 50 * 1000); // bounded, so the stop flag is seen
    }
    return nullptr;
}

void SystemdStandin::set_unit(const std::string& unit, const StandinUnit& u)
{
    // Replaces any earlier entry for the unit as a whole. The serving thread sees the change on
    // its next property read.
    qx::MutexLock lock(mutex_);
    units_[unit] = u;
}

std::vector<std::string> SystemdStandin::starts()
{
    qx::MutexLock lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while StartUnit calls keep
    // appending.
    return starts_;
}

int SystemdStandin::load_unit(sd_bus_message* m, void* arg, sd_bus_error* error)
{
    auto* self = static_cast<SystemdStandin*>(arg);
    const char* name = nullptr;
    if (int r = sd_bus_message_read(m, "s", &name); r < 0)
        return r;
    {
        qx::MutexLock lock(self->mutex_);
        auto it = self->units_.find(name);
        // Only a unit configured with denied gets an error. Unknown units still resolve to a path,
        // and their LoadState then reads not-found.
        if (it != self->units_.end() && it->second.denied)
            return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    }
    char* path = nullptr;
    // The name's non-alphanumeric characters are escaped into the path, and property() decodes the
    // path back to find the unit.
    if (int r = sd_bus_path_encode(kUnitPrefix, name, &path); r < 0)
        return r;
    const int r = sd_bus_reply_method_return(m, "o", path);
    // path was allocated by sd_bus_path_encode, so it is freed here once the reply has been built.
    free(path);
    return r;
}

int SystemdStandin::start_unit(sd_bus_message* m, void* arg, sd_bus_error*)
{
    auto* self = static_cast<SystemdStandin*>(arg);
    const char* name = nullptr;
    const char* mode = nullptr;
    if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0)
        return r;
    {
        qx::MutexLock lock(self->mutex_);
        // Records "NAME MODE", then marks the unit active, running and success. A unit not yet in
        // units_ is created with StandinUnit defaults, so it reads as loaded from then on.
        self->starts_.push_back(std::string(name) + " " + mode);
        StandinUnit& u = self->units_[name];
        u.active = "active";
        u.sub = "running";
        u.result = "success";
    }
    // Every start answers with the same job path.
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

int SystemdStandin::property(sd_bus*, const char* path, const char*, const char* name, sd_bus_message* reply,
                             void* arg, sd_bus_error*)
{
    auto* self = static_cast<SystemdStandin*>(arg);
    char* unit = nullptr;
    // A path that does not decode under kUnitPrefix (r == 0) is answered with -ENOENT.
    if (int r = sd_bus_path_decode(path, kUnitPrefix, &unit); r <= 0)
        return r < 0 ? r : -ENOENT;
    qx::MutexLock lock(self->mutex_);
    auto it = self->units_.find(unit);
    // unit is freed right after the lookup. The iterator stays usable because the lock is held
    // until return.
    free(unit);
    const bool known = it != self->units_.end();
    // An unknown unit reads as inactive and dead, with the remaining defaults: result success,
    // codes and pid 0, freezer running, and LoadState not-found.
    const StandinUnit u = known ? it->second : StandinUnit{"inactive", "dead"};
    const std::string n = name;
    if (n == "LoadState")
        return sd_bus_message_append(reply, "s", known ? "loaded" : "not-found");
    if (n == "ActiveState")
        return sd_bus_message_append(reply, "s", u.active.c_str());
    if (n == "FreezerState")
        return sd_bus_message_append(reply, "s", u.freezer.c_str());
    if (n == "SubState")
        return sd_bus_message_append(reply, "s", u.sub.c_str());
    if (n == "Result")
        return sd_bus_message_append(reply, "s", u.result.c_str());
    if (n == "ExecMainCode")
        return sd_bus_message_append(reply, "i", u.code);
    if (n == "ExecMainStatus")
        return sd_bus_message_append(reply, "i", u.status);
    // Any other name falls through to MainPID, the only registered property not handled above.
    return sd_bus_message_append(reply, "u", u.pid);
}

} // namespace qxtest
