// qx_windows loaded with dlopen, as the agent loads it, on this machine's
// own counters and disks.
#include <gtest/gtest.h>

#include <cstdio>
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
    const char** states = p.fn<const char*>("ServiceState");
    EXPECT_STREQ(states[4], "Running");
    EXPECT_STREQ(states[7], "Paused");
}

// Five accelerated passes: the CPU report adds up and the root filesystem is
// one of the disks.
TEST(QxWindowsPlugin, ReportsThisMachine)
{
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchCounter '\\Memory\\Available MBytes' objectname=MEMFREE,warnmin=1\n"
                                   "WatchDisk '/' objectname=ROOT,warnmax=100,critmax=100\n");
    qxtest::PluginLibrary p("qx_windows.so");
    ASSERT_TRUE(p.loaded());
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    bool cpu = false, root = false, memory = false;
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
    EXPECT_TRUE(host.has_log("Poll thread is exiting(requested).\n"));
}

} // namespace
