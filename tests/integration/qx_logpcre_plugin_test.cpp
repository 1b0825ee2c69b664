// qx_logpcre loaded with dlopen, as the agent loads it, on the real time
// source (scaled): its exported names, and a line written after start
// reported at the next check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "plugin_library.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

// Each listed name is checked on its own and named in the failure message, so a run lists every
// missing symbol rather than stopping at the first.
TEST(QxLogPcrePlugin, ExportsItsNames)
{
    qxtest::PluginLibrary p("qx_logpcre.so");
    ASSERT_TRUE(p.loaded()) << dlerror();
    for (const char* name :
         {"module_data", "poll_thread", "parse_configfile", "match_callback", "parse_log_growth", "size_to_scale",
          "SizeString", "matchrule_new", "matchrule_free", "matchrule_set_message", "matchrule_construct_message",
          "matchrule_set_attribute", "matchrule_get_attribute_value", "matchrule_enable_match_interval",
          "matchgroup_new", "matchgroup_free", "matchgroup_add_rule", "matchgroup_load_rule_file",
          "matchgroup_set_action_callback", "inputsource_new", "inputsource_open", "inputsource_process",
          "inputsource_line_match", "inputsource_close", "inputsource_free", "average_new", "average_push_value",
          "average_get_average", "average_free", "quorix_module_init", "quorix_module_close",
          "quorix_module_execute_method"})
        EXPECT_NE(p.fn(name), nullptr) << name;
}

TEST(QxLogPcrePlugin, ReportsALineWrittenAfterStart)
{
    qxtest::TempDir t;
    // The log already holds a line that the rule matches. The test later expects exactly one
    // event, so that line must not be reported: only lines written after start count.
    const std::string log = t.file("app.log", "ERROR before start\n");
    qxtest::TempHome home;
    // The rule's capture feeds $1 in the message: "ERROR disk full" gives "error: disk full". The
    // eventrc=2 attribute is the state that the test checks for below.
    home.write_etc("logpcre.rules", "rule.regex=ERROR (.*)\nrule.msg=error: $1\nrule.attribute=eventrc=2\n");
    // With prematch=ERROR, the appended "INFO fine" line gives no event. checkinterval=1 keeps the
    // wait short.
    home.write_etc("passive.conf", "WatchLogPcre '" + log + "' objectname=APP,checkinterval=1,prematch=ERROR\n");
    qxtest::PluginLibrary p("qx_logpcre.so");
    ASSERT_TRUE(p.loaded());
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    // The lines are appended only after init, so they count as growth of the log since start.
    std::ofstream(log, std::ios::app) << "INFO fine\nERROR disk full\n";
    const bool arrived = host.wait_for_events(1, 10000);
    // The plugin is closed before the result is asserted, so its poll thread is stopped even when
    // no event arrived within the 10000 ms wait.
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
    ASSERT_TRUE(arrived);
    const qxtest::RecordedEvent e = host.events()[0];
    EXPECT_EQ(e.state, 2u);
    EXPECT_EQ(e.flags, 1u);
    EXPECT_EQ(e.object, "APP");
    // The expected text carries its terminating NUL: "error: disk full" is 16 characters, plus the
    // '\0', which makes 17 bytes.
    EXPECT_EQ(e.text, std::string("error: disk full\0", 17));
    // This holds only if neither the pre-start ERROR line nor the INFO line produced an event.
    EXPECT_EQ(host.events().size(), 1u);
}

} // namespace
