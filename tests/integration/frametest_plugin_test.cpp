// The frame's test plug-in loaded with dlopen, as the agent loads plug-ins,
// with the recording host and poll waits accelerated by QUORIX_TIME_SCALE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plugin_library.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "temp_home.h"

namespace {

// One watched object with checkinterval=1 and a fixed state=2, so every pass reports the same
// object with a known state.
TEST(FrametestPlugin, RunsUnderTheRecordingHost)
{
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchSample 'a' objectname=A,checkinterval=1,state=2\n");
    qxtest::PluginLibrary plugin("qx_frametest.so");
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    // The three entry points the agent calls are looked up by name, as the agent's loader does; a
    // missing one stops the test before init runs.
    auto init = plugin.fn<int(ModuleInfo*)>("quorix_module_init");
    auto close = plugin.fn<int(ModuleInfo*)>("quorix_module_close");
    auto execute = plugin.fn<int(char*, QuorixHeader*, char**, uint32_t*)>("quorix_module_execute_method");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(close, nullptr);
    ASSERT_NE(execute, nullptr);
    // Names the library must export besides the entry points; a null lookup reports the missing
    // name.
    for (const char* exported : {"module_data", "poll_thread", "parse_configfile"})
        EXPECT_NE(plugin.fn(exported), nullptr) << exported;

    qxtest::RecordingHost host;
    ASSERT_EQ(init(host.info()), 0);
    EXPECT_STREQ(host.info()->name, "frametest");
    ASSERT_TRUE(host.wait_for_events(4, 10000)); // 2 s + 60 s waits at scale 1000
    std::vector<qxtest::RecordedEvent> events = host.events();
    EXPECT_EQ(events[0].flags, 0u);
    EXPECT_EQ(events[1].flags, 1u); // first state 2 differs from the initial 0
    EXPECT_EQ(events[2].flags, 0u);
    // Events 0 and 1 must share a carrier and event 2 must have another, which is how the test
    // tells one pass's events from the next.
    EXPECT_EQ(events[0].carrier, events[1].carrier);
    EXPECT_NE(events[1].carrier, events[2].carrier);
    EXPECT_EQ(events[0].object, "A");

    QuorixHeader h{};
    char method[] = "curinterval";
    char* reply = nullptr;
    uint32_t len = 0;
    // The reply is taken as exactly len bytes and parsed as a number; the test only requires 2 or
    // more, and the buffer is released with free.
    ASSERT_EQ(execute(method, &h, &reply, &len), 0);
    EXPECT_GE(std::atoi(std::string(reply, len).c_str()), 2);
    std::free(reply);
    EXPECT_EQ(close(host.info()), 0);

    bool started_logged = false;
    // The start message must begin the line (rfind at position 0) and carry the configured
    // interval of 60.
    for (const std::string& line : host.logs())
        started_logged |= line.rfind("Started poll thread (tid=", 0) == 0 && line.find(" interval=60\n") != std::string::npos;
    EXPECT_TRUE(started_logged);
}

} // namespace
