// The Windows system plug-in's Linux backends for real: counters from /proc,
// disks from the mount table, and systemd's D-Bus interface answered by a
// stand-in service manager on a private bus.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "counter_source.h"
#include "disk_source.h"
#include "qx_windows.h"
#include "recording_host.h"
#include "service_control.h"
#include "systemd_standin.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

// Keeps a processor busy for ms, so that processor times advance.
void spin(int ms)
{
    // The volatile counter stops the busy loop from being optimised away. The clock is read once
    // every 100000 increments.
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    volatile unsigned long n = 0;
    do {
        for (int i = 0; i < 100000; ++i)
            n = n + 1;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < ms);
}

class ProcCounters : public ::testing::Test {
protected:
    // A fixture whose query cannot be opened fails in setup, before any test body runs.
    void SetUp() override { ASSERT_TRUE(source.open_query(&query, 1)); }
    void TearDown() override { source.close_query(query); }
    void* add(const char* path)
    {
        void* c = nullptr;
        // add() returns the counter handle, or nullptr when the source refuses the path.
        return source.add_counter(query, path, 1, &c) ? c : nullptr;
    }
    qxwin::CounterSource& source = qxwin::Counters::get();
    void* query = nullptr;
};

TEST_F(ProcCounters, ProcessorTimesAreRatesThatAddUpToAHundred)
{
    void* user = add("\\Processor(_Total)\\% User Time");
    void* priv = add("\\Processor(_Total)\\% Privileged Time");
    void* idle = add("\\Processor(_Total)\\% Idle Time");
    void* busy = add("\\processor(0)\\% processor time"); // case does not matter
    ASSERT_TRUE(user && priv && idle && busy);
    double u = -1, p = -1, i = -1, b = -1;
    source.collect(query);
    // A rate needs two samples, so after a single collection the value cannot be read.
    EXPECT_FALSE(source.read_double(user, &u)); // one collection: no rate yet
    spin(300);
    source.collect(query);
    ASSERT_TRUE(source.read_double(user, &u));
    ASSERT_TRUE(source.read_double(priv, &p));
    ASSERT_TRUE(source.read_double(idle, &i));
    ASSERT_TRUE(source.read_double(busy, &b));
    // User, privileged and idle time are shares of the same interval, so they sum to 100 within
    // 0.01.
    EXPECT_NEAR(u + p + i, 100.0, 0.01) << u << " " << p << " " << i;
    EXPECT_GT(u + p, 0.0); // the spin was seen
    EXPECT_GE(b, 0.0);
    EXPECT_LE(b, 100.0);
}

TEST_F(ProcCounters, GaugesNeedOneCollection)
{
    void* mbytes = add("\\Memory\\Available MBytes");
    void* bytes = add("\\Memory\\Available Bytes");
    void* procs = add("\\System\\Processes");
    void* threads = add("\\System\\Threads");
    void* queue = add("\\System\\Processor Queue Length");
    ASSERT_TRUE(mbytes && bytes && procs && threads && queue);
    double mb = 0, b = 0, p = 0, t = 0, q = -1;
    // Before any collection, even a gauge has no value.
    EXPECT_FALSE(source.read_double(mbytes, &mb));
    source.collect(query);
    ASSERT_TRUE(source.read_double(mbytes, &mb));
    ASSERT_TRUE(source.read_double(bytes, &b));
    ASSERT_TRUE(source.read_double(procs, &p));
    ASSERT_TRUE(source.read_double(threads, &t));
    ASSERT_TRUE(source.read_double(queue, &q));
    EXPECT_GT(mb, 0.0);
    // MBytes and Bytes come from one sample. Whole MB vs bytes/1048576 differ by under 1, e.g.
    // 2047 MB against 2047.6.
    EXPECT_NEAR(b / (1024.0 * 1024.0), mb, 1.0); // the same collection, other units
    EXPECT_GE(p, 1.0);
    EXPECT_GE(t, 1.0);
    EXPECT_GE(q, 0.0);
}

TEST_F(ProcCounters, PathsTheMachineDoesNotOffer)
{
    // Each path here is refused: an instance the machine lacks, a missing instance, an instance on
    // an object that takes none, an unknown object, no leading backslash, no counter part, an
    // empty path, and a non-numeric instance.
    for (const char* path : {"\\Processor(99999)\\% User Time", "\\Processor\\% User Time", "\\Memory(0)\\Available MBytes",
                             "\\Nope\\Nothing", "Memory\\Available MBytes", "\\Memory", "", "\\Processor(1x)\\% Idle Time"})
        EXPECT_EQ(add(path), nullptr) << path;
}

TEST(MountDisks, TheRootFilesystemIsAFixedDisk)
{
    qxwin::DiskSource& disks = qxwin::Disks::get();
    const std::vector<qxwin::DiskRoot> roots = disks.fixed_disks();
    const auto root = std::find_if(roots.begin(), roots.end(), [](const qxwin::DiskRoot& r) { return r.root == "/"; });
    if (root == roots.end())
        GTEST_SKIP() << "/ is not mounted from a block device here";
    qxwin::DiskSpace space;
    ASSERT_TRUE(disks.space("/", &space));
    struct statvfs vfs;
    ASSERT_EQ(statvfs("/", &vfs), 0);
    // The total is the block count times the fragment size, as statvfs reports it.
    EXPECT_EQ(space.total, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    EXPECT_EQ(root->readonly, (vfs.f_flag & ST_RDONLY) != 0);
    // As df: the reserved blocks are in neither figure.
    EXPECT_LE(space.available, space.free);
    EXPECT_LE(space.free, space.total);
    // A path that is not mounted gives false rather than some other filesystem's figures.
    EXPECT_FALSE(disks.space("/nonexistent/mount", &space));
}

// The system bus address for the lifetime of a test.
class BusAddress {
public:
    // D-Bus clients take the system bus address from this variable. Overwrite is 1, so the test's
    // bus replaces any inherited address. Destruction unsets the variable.
    explicit BusAddress(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    ~BusAddress() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
};

class Systemd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().empty());
        ASSERT_TRUE(standin.serving());
    }
    qxtest::PrivateBus bus;
    BusAddress address{bus.address()};
    qxtest::SystemdStandin standin{bus.address()};
};

TEST_F(Systemd, UnitStatesBecomeServiceStates)
{
    struct Case {
        qxtest::StandinUnit unit;
        qxwin::ServiceStatus expected;
    };
    // The expected states follow the Windows service state numbers (1 stopped, 2 start pending, 3
    // stop pending, 4 running, 5 continue pending, 6 pause pending, 7 paused), with 0 for
    // "maintenance". A failure with exit status 67 keeps 67; a failure whose numbers are both 0
    // reports exit code 1.
    const Case cases[] = {
        {{"active", "running", "success", 0, 0, 321}, {4, 0, 321}},
        {{"reloading", "reload", "success", 0, 0, 321}, {4, 0, 321}},
        {{"inactive", "dead", "success", 1, 0, 0}, {1, 0, 0}},          // a requested stop
        {{"failed", "failed", "exit-code", 1, 67, 0}, {1, 67, 0}},      // exit status
        {{"failed", "failed", "signal", 2, 9, 0}, {1, 9, 0}},           // signal number
        {{"failed", "failed", "timeout", 0, 0, 0}, {1, 1, 0}},          // neither tells
        {{"failed", "failed", "exit-code", 1, 0, 0}, {1, 1, 0}},
        {{"activating", "start", "success", 0, 0, 0}, {2, 0, 0}},
        {{"deactivating", "stop", "success", 0, 0, 55}, {3, 0, 55}},
        {{"maintenance", "x", "success", 0, 0, 0}, {0, 0, 0}},
        {{"active", "running", "success", 0, 0, 9, false, "frozen"}, {7, 0, 9}}, // paused by the freezer
        {{"active", "running", "success", 0, 0, 9, false, "freezing"}, {6, 0, 9}},
        {{"active", "running", "success", 0, 0, 9, false, "thawing"}, {5, 0, 9}},
    };
    std::unique_ptr<qxwin::ServiceManager> manager = qxwin::Services::get().open_manager();
    ASSERT_NE(manager, nullptr);
    for (const Case& c : cases) {
        standin.set_unit("demo.service", c.unit);
        uint32_t error = 0;
        std::unique_ptr<qxwin::Service> service = manager->open("demo", &error);
        ASSERT_NE(service, nullptr) << error;
        // Every field starts at 99, so a field that query leaves unset fails the comparison.
        qxwin::ServiceStatus st{99, 99, 99};
        ASSERT_EQ(service->query(&st), 0u);
        EXPECT_EQ(st.state, c.expected.state) << c.unit.active;
        EXPECT_EQ(st.exitcode, c.expected.exitcode) << c.unit.active << " " << c.unit.result;
        EXPECT_EQ(st.pid, c.expected.pid);
    }
}

TEST_F(Systemd, UnknownRefusedAndStarted)
{
    standin.set_unit("locked.service", {.denied = true});
    standin.set_unit("down.service", {"failed", "failed", "exit-code", 1, 3, 0});
    std::unique_ptr<qxwin::ServiceManager> manager = qxwin::Services::get().open_manager();
    ASSERT_NE(manager, nullptr);
    uint32_t error = 0;
    EXPECT_EQ(manager->open("missing", &error), nullptr);
    EXPECT_EQ(error, qxwin::kUnknownService);
    EXPECT_EQ(manager->open("locked", &error), nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(EACCES));
    std::unique_ptr<qxwin::Service> down = manager->open("down", &error);
    ASSERT_NE(down, nullptr);
    EXPECT_TRUE(down->start());
    // Starting a unit is expected as a StartUnit call on the unit's full name with mode "replace".
    EXPECT_EQ(standin.starts(), std::vector<std::string>{"down.service replace"});
}

TEST_F(Systemd, NoManagerOnTheBusOrNoBus)
{
    {
        qxtest::PrivateBus empty;
        BusAddress other(empty.address());
        EXPECT_EQ(qxwin::Services::get().open_manager(), nullptr); // a bus without systemd
    }
    BusAddress none("unix:path=/nonexistent/bus");
    EXPECT_EQ(qxwin::Services::get().open_manager(), nullptr);
}

TEST_F(Systemd, ThePluginRestartsAServiceThatFailed)
{
    standin.set_unit("crashy.service", {"failed", "failed", "exit-code", 1, 67, 0});
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchService 'crashy' objectname=CRASHY,restart=1\n"
                                   "WatchService 'nosuch' objectname=NOSUCH\n");
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    // Here the plugin is linked into the test and called directly, not loaded with dlopen.
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    // Time moves only through step() calls on the virtual clock, so exactly two passes run here.
    ASSERT_TRUE(clock.clock.settle());
    ASSERT_TRUE(clock.clock.step(2000));
    EXPECT_EQ(standin.starts(), std::vector<std::string>{"crashy.service replace"});
    ASSERT_TRUE(clock.clock.step(60000)); // the stand-in started it: running again
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    std::vector<std::string> texts;
    for (const qxtest::RecordedEvent& e : host.events())
        texts.push_back(std::to_string(e.state) + " " + e.text);
    // Two passes of two rules give four events: crashy then nosuch in each pass. nosuch stays at
    // state 3 both times.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "2 crashy: current state is Stopped (rc=67). Restarting.");
    EXPECT_EQ(texts[1], "3 nosuch: Unknown service name");
    EXPECT_EQ(texts[2], "0 crashy(pid=0): current state is Running");
    EXPECT_EQ(texts[3], "3 nosuch: Unknown service name");
}

} // namespace
