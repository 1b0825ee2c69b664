// qx_dir and qx_log on long and non-ASCII paths, loaded with dlopen: the
// same tree and the same expectations as the Windows build's test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "path_table.h"
#include "plugin_library.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

TEST(PathTable, CountsAndSizesOfLongAndUnicodePaths)
{
    qxtest::TempDir t;
    // Entries with content become files and the rest become directories, so the tree can hold
    // empty folders too.
    for (const qxtest::paths::Entry& e : qxtest::paths::tree()) {
        if (e.content)
            t.file(e.path, *e.content);
        else
            t.dir(e.path);
    }
    qxtest::TempHome home;
    // The generated configuration joins the watched paths under the temporary root with '/'.
    home.write_etc("passive.conf", qxtest::paths::passive_conf(t.path(), '/'));
    std::vector<std::string> dir_objects, log_objects;
    // Objects whose name starts with D belong to qx_dir and all others to qx_log; the same split
    // picks the event list when states are checked below.
    for (const auto& [object, state] : qxtest::paths::expected_states())
        (object[0] == 'D' ? dir_objects : log_objects).push_back(object);

    qxtest::PluginLibrary dir("qx_dir.so"), log("qx_log.so");
    ASSERT_TRUE(dir.loaded() && log.loaded());
    // Each plug-in gets its own recording host, so the events of the two never mix in one list.
    qxtest::RecordingHost dir_host, log_host;
    ASSERT_EQ(dir.fn<int(ModuleInfo*)>("quorix_module_init")(dir_host.info()), 0);
    ASSERT_EQ(log.fn<int(ModuleInfo*)>("quorix_module_init")(log_host.info()), 0);
    // Waits up to 20 s per plug-in until every expected object has been reported, before either
    // plug-in is closed.
    EXPECT_TRUE(qxtest::paths::wait_for_objects(dir_host, dir_objects, 20000));
    EXPECT_TRUE(qxtest::paths::wait_for_objects(log_host, log_objects, 20000));
    EXPECT_EQ(dir.fn<int(ModuleInfo*)>("quorix_module_close")(dir_host.info()), 0);
    EXPECT_EQ(log.fn<int(ModuleInfo*)>("quorix_module_close")(log_host.info()), 0);

    for (const auto& [object, state] : qxtest::paths::expected_states()) {
        SCOPED_TRACE(object);
        const std::vector<qxtest::RecordedEvent> events = object[0] == 'D' ? dir_host.events() : log_host.events();
        // state_of picks this object's state out of the events of the plug-in that owns it.
        EXPECT_EQ(qxtest::paths::state_of(events, object), state);
    }
    // Where the path is short enough for the text, the text says it.
    EXPECT_EQ(qxtest::paths::state_of(dir_host.events(), "D2"), 1);
    bool unicode_text = false;
    // The unicode directory must appear with its full path as written, followed by its five
    // entries.
    for (const qxtest::RecordedEvent& e : dir_host.events())
        unicode_text = unicode_text || e.text == t.path() + "/unicode: entries=5\n";
    EXPECT_TRUE(unicode_text);
}

} // namespace
