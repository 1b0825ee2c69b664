// qx_dir loaded with dlopen, as the agent loads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fstraverse.h"
#include "plugin_library.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

TEST(QxDirPlugin, ExportsItsNamesAndBindsItsOwnDirname)
{
    qxtest::PluginLibrary p("qx_dir.so");
    ASSERT_TRUE(p.loaded()) << dlerror();
    // Internal helpers are listed with the entry points; a null lookup for any of them fails with
    // that name.
    for (const char* name : {"module_data", "poll_thread", "parse_configfile", "sstack_new", "sstack_push",
                             "fsobject_stat", "fs_trav_open", "fs_trav_next_entry", "fs_trav_close", "dirname",
                             "quorix_module_init", "quorix_module_close", "quorix_module_execute_method"})
        EXPECT_NE(p.fn(name), nullptr) << name;

    // The plug-in's dirname, not the C library's: "/x" becomes "", not "/".
    char path[] = "/x";
    EXPECT_STREQ(p.fn<char*(char*)>("dirname")(path), "");

    // Inside the plug-in too: ascending from "root//sub" keeps "root/",
    // where the C library's dirname would give "root".
    qxtest::TempDir t;
    // Creating sub/b.txt gives the traversal exactly two entries to hand out: the directory sub
    // and the file in it.
    t.file("sub/b.txt");
    std::string root = t.path() + "/";
    // FSTRAV_DESCEND makes the traversal enter sub as well as list it.
    FSTrav* trav = p.fn<FSTrav*(char*, unsigned)>("fs_trav_open")(root.data(), FSTRAV_DESCEND);
    ASSERT_NE(trav, nullptr);
    auto next = p.fn<int(FSTrav*, FSObject**)>("fs_trav_next_entry");
    auto free_object = p.fn<int(FSObject**)>("fs_object_free");
    FSObject* o = nullptr;
    int handed = 0;
    // next_entry returns 0 while it hands out an object; each object is freed at once with the
    // plug-in's own fs_object_free.
    while (next(trav, &o) == 0) {
        ++handed;
        free_object(&o);
    }
    EXPECT_EQ(handed, 2);
    // After the walk has ascended out of sub, currpath must equal the root as given, trailing
    // slash included.
    EXPECT_EQ(std::string(trav->currpath), root);
    // trav is read by the check above, so it is closed only afterwards.
    p.fn<int(FSTrav*)>("fs_trav_close")(trav);
}

TEST(QxDirPlugin, ReportsThroughTheRecordingHost)
{
    qxtest::TempDir t;
    for (int i = 0; i < 3; ++i)
        t.file("f" + std::to_string(i));
    qxtest::TempHome home;
    // warnentries=2 with the three files created above puts the directory over the threshold.
    home.write_etc("passive.conf", "WatchDir '" + t.path() + "' objectname=D,checkinterval=1,warnentries=2\n");
    qxtest::PluginLibrary p("qx_dir.so");
    ASSERT_TRUE(p.loaded());
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    ASSERT_TRUE(host.wait_for_events(1, 10000));
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
    qxtest::RecordedEvent e = host.events()[0];
    // State 1 because three entries exceed warnentries, and flags 1 because that differs from the
    // state before the first pass.
    EXPECT_EQ(e.state, 1u);
    EXPECT_EQ(e.flags, 1u);
    EXPECT_EQ(e.object, "D");
    // The text is the watched path, its entry count and a newline.
    EXPECT_EQ(e.text, t.path() + ": entries=3\n");
}

} // namespace
