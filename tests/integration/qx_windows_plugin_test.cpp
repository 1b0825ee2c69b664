// qx_windows loaded with dlopen, as the agent loads it, on this machine's
// own counters and disks.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "plugin_library.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "temp_home.h"

namespace {

TEST(QxWindowsPlugin, ExportsItsNames)
{
    qxtest::PluginLibrary p("qx_windows.so");
    ASSERT_TRUE(p.loaded()) << dlerror();
    for (const char* name :
         {"module_data", "ServiceState", "poll_thread", "passive_config_parse", "pdhcounter_new", "pdhcounter_free",
          "system_counters_add", "initialize_pdh_query", "free_counter_list", "counters_check_status",
          "system_counters_status", "create_disk_list", "free_disk_list", "disks_check_status",
          "services_check_status", "free_service_list", "quorix_module_init", "quorix_module_close",
          "quorix_module_execute_method"})
        EXPECT_NE(p.fn(name), nullptr) << name;
    // ServiceState is an array of strings, so the symbol's address is a const char**. Indices 4
    // and 7 are the running and paused state numbers.
    const char** states = p.fn<const char*>("ServiceState");
    EXPECT_STREQ(states[4], "Running");
    EXPECT_STREQ(states[7], "Paused");
}

// Five accelerated passes: the CPU report adds up and the root filesystem is
// one of the disks.
TEST(QxWindowsPlugin, ReportsThisMachine)
{
    qxtest::TempHome home;
    // warnmin=1 warns only below 1 MB free. With warnmax and critmax at 100, the root disk is
    // expected at state 0.
    home.write_etc("passive.conf", "WatchCounter '\\Memory\\Available MBytes' objectname=MEMFREE,warnmin=1\n"
                                   "WatchDisk '/' objectname=ROOT,warnmax=100,critmax=100\n");
    qxtest::PluginLibrary p("qx_windows.so");
    ASSERT_TRUE(p.loaded());
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    bool cpu = false, root = false, memory = false;
    // This loop makes up to 100 waits of 100 ms each, roughly 10 s. Each wait asks for one event
    // more than already seen, and all events are rescanned every round.
    for (int waited = 0; waited < 100 && !(cpu && root && memory); ++waited) {
        host.wait_for_events(host.events().size() + 1, 100);
        for (const qxtest::RecordedEvent& e : host.events()) {
            double user = -1, system = -1, idle = -1;
            if (e.object == "SYSCPU" &&
                std::sscanf(e.text.c_str(), "System CPU: %lf%% user, %lf%% system, %lf%% idle", &user, &system,
                            &idle) == 3) {
                EXPECT_NEAR(user + system + idle, 100.0, 0.05) << e.text;
                cpu = true;
            }
            // A disk's object is its path followed by the objectname, so "/" with ROOT gives
            // "/ROOT".
            if (e.object == "/ROOT") {
                EXPECT_EQ(e.state, 0u) << e.text;
                EXPECT_EQ(e.text.rfind("Filesystem / is at ", 0), 0u) << e.text;
                root = true;
            }
            if (e.object == "MEMFREE") {
                EXPECT_EQ(e.state, 0u) << e.text;
                memory = true;
            }
        }
    }
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
    EXPECT_TRUE(cpu && root && memory);
    // This log line shows that close stopped the poll thread rather than the thread ending by
    // itself.
    EXPECT_TRUE(host.has_log("Poll thread is exiting(requested).\n"));
}

// A tmpfs mounted for a test under a source name in /dev/ (so that it is
// listed as a disk), unmounted at the end if the test did not.
class TestMount {
public:
    TestMount(const std::string& dir, const std::string& source, bool read_only) : dir_(dir)
    {
        std::filesystem::create_directories(dir);
        // The 1 MB tmpfs needs mount privilege. errno is kept so the test can skip with the
        // reason.
        mounted_ = mount(source.c_str(), dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, "size=1m") == 0;
        error_ = mounted_ ? 0 : errno;
    }
    ~TestMount()
    {
        // The directory is removed only after the unmount is attempted.
        unmount();
        std::filesystem::remove(dir_);
    }
    // Returns true when nothing is mounted afterwards, including when the mount never succeeded.
    bool unmount()
    {
        if (mounted_ && umount(dir_.c_str()) == 0)
            mounted_ = false;
        return !mounted_;
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string dir_;
    bool mounted_ = false;
    int error_ = 0;
};

// The first event of object at or after index from whose text starts with
// prefix, waiting for it (bounded); its state, or -1.
int state_of_next(qxtest::RecordingHost& host, size_t& from, const std::string& object, const std::string& prefix)
{
    // The loop makes up to 200 rounds of 100 ms. from is passed by reference and ends just past
    // the match, so the next call continues from there. Timing out returns -1.
    for (int waited = 0; waited < 200; ++waited) {
        const std::vector<qxtest::RecordedEvent> events = host.events();
        for (; from < events.size(); ++from) {
            if (events[from].object == object && events[from].text.rfind(prefix, 0) == 0)
                return static_cast<int>(events[from++].state);
        }
        host.wait_for_events(events.size() + 1, 100);
    }
    return -1;
}

TEST(QxWindowsPlugin, AFilesystemUnmountedDuringTheRunIsNotMountedNeverItsParent)
{
    qxtest::TempHome home;
    const std::string tag = std::to_string(getpid());
    const std::string data = (home.root() / "data").string(), image = (home.root() / "image").string();
    // Without mount privilege the test is skipped instead of failing.
    TestMount rw(data, "/dev/qxtest" + tag, false);
    if (!rw.mounted())
        GTEST_SKIP() << "this test may not mount a filesystem here: " << std::strerror(rw.error());
    // The read-only mount must never appear as a disk; see the check on image + "MOUNT" below.
    TestMount ro(image, "/dev/qxtestro" + tag, true);
    ASSERT_TRUE(ro.mounted()) << std::strerror(ro.error());
    home.write_etc("passive.conf", "WatchDisk '" + data + "' objectname=DATA\n");
    qxtest::PluginLibrary p("qx_windows.so");
    ASSERT_TRUE(p.loaded());
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    size_t at = 0;
    // A fresh 1 MB tmpfs shows 0.00% used, which tells it apart from the parent filesystem.
    EXPECT_EQ(state_of_next(host, at, data + "DATA", "Filesystem " + data + " is at 0.00%|"), 0);
    ASSERT_TRUE(rw.unmount());
    // Once unmounted, the path must report state 3 "not mounted" rather than the figures of the
    // filesystem beneath it.
    EXPECT_EQ(state_of_next(host, at, data + "DATA", "Filesystem " + data + " is not mounted"), 3);
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
    // The read-only filesystem was left out; no disk reported the parent's
    // figures under the unmounted path.
    for (const qxtest::RecordedEvent& e : host.events()) {
        EXPECT_NE(e.object, image + "MOUNT");
        if (e.object == data + "DATA") {
            // Every DATA event is either the not-mounted state or the tmpfs's own 0.00%, so no
            // event carried the parent's figures.
            EXPECT_TRUE(e.state == 3 || e.text.find(" is at 0.00%|") != std::string::npos) << e.text;
        }
    }
}

} // namespace
