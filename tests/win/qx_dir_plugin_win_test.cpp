// qx_dir.dll loaded through the recording host on Windows (Wine): a tree
// under the temporary folder, with backslash paths and hidden names.
#include <string>
#include <vector>

#include "plugin_win_host.h"
#include "win_check.h"

int main()
{
    const std::string root = qxwin::temp_folder("qx_dir_plugin_win_test");
    const std::string watched = root + "\\spool";
    CreateDirectoryA(watched.c_str(), nullptr);
    CreateDirectoryA((watched + "\\sub").c_str(), nullptr);
    for (const char* name : {"\\a.txt", "\\b.txt", "\\.hidden", "\\sub\\inner.txt"})
        qxwin::write_file(watched + name, "x");
    qxwin::prepare_home(root, "WatchDir '" + watched + "' objectname=SPOOL,checkinterval=1,warnentries=3\r\n");
    qxwin::Plugin plugin("qx_dir.dll");
    CHECK_EQ(plugin.loaded(), 1);
    qxtest::RecordingHost host;
    CHECK_EQ(plugin.init(host), 0);
    CHECK_EQ(host.wait_for_events(1, 20000), 1);
    qxwin::write_file(watched + "\\c.txt", "x"); // 4 entries: still state 1, nothing sent
    DeleteFileA((watched + "\\a.txt").c_str());
    DeleteFileA((watched + "\\b.txt").c_str()); // 2 entries: back to 0
    CHECK_EQ(host.wait_for_events(2, 20000), 1);
    CHECK_EQ(plugin.close(host), 0);
    const std::vector<qxtest::RecordedEvent> e = host.events();
    CHECK_EQ(e.size(), 2);
    if (e.size() == 2) {
        CHECK_EQ(e[0].state, 1);
        CHECK_EQ(e[0].flags, 1);
        CHECK_EQ(e[0].object == std::string("SPOOL"), 1);
        CHECK_EQ(e[0].text == watched + ": entries=3\n", 1); // a.txt, b.txt, sub; not .hidden
        CHECK_EQ(e[1].state, 0);
        CHECK_EQ(e[1].text == watched + ": entries=2\n", 1);
    }
    for (const char* name : {"\\c.txt", "\\.hidden", "\\sub\\inner.txt"})
        DeleteFileA((watched + name).c_str());
    RemoveDirectoryA((watched + "\\sub").c_str());
    RemoveDirectoryA(watched.c_str());
    return report();
}
