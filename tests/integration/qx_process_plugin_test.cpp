// qx_process loaded with dlopen, judging real child processes on /proc.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "plugin_library.h"
#include "process.h"
#include "quorix/nmodule.h"
#include "quorix/quorix.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

// A copy of the child program under a name no other process has.
std::string child_named(qxtest::TempDir& dir, const std::string& name)
{
    const std::string path = dir.path(name);
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qx_proc_child", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::unique_ptr<qxtest::Process> start_child(const std::string& path, const char* mb)
{
    auto p = std::make_unique<qxtest::Process>(std::vector<std::string>{path, mb, "0"}, "/dev/null");
    EXPECT_EQ(p->read_lines(1, 10000), std::vector<std::string>{"ready"});
    return p;
}

// The text of the first event of object after the first from events
// (waiting for it, bounded), "(none)" when none came.
std::string next_text(qxtest::RecordingHost& host, size_t from, const std::string& object)
{
    for (size_t n = from + 1; host.wait_for_events(n, 20000); ++n) {
        const qxtest::RecordedEvent e = host.events()[n - 1];
        if (e.object == object)
            return e.text;
    }
    return "(none)";
}

std::string owner()
{
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : std::to_string(getuid());
}

TEST(QxProcessPlugin, CountsKillsAndListsRealProcesses)
{
    qxtest::TempDir dir;
    const std::string tag = std::to_string(getpid());
    const std::string worker = "qxw" + tag, hog = "qxh" + tag;
    const std::string worker_path = child_named(dir, worker), hog_path = child_named(dir, hog);
    auto w1 = start_child(worker_path, "1");
    auto w2 = start_child(worker_path, "1");
    auto h = start_child(hog_path, "64");

    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchProcess '" + worker + "' objectname=WORKERS,minprocs=2,maxprocs=2\n" +
                                       "WatchProcess '" + hog + "' objectname=HOG,critmemuse=33554432,terminate=1\n");
    qxtest::PluginLibrary p("qx_process.so");
    ASSERT_TRUE(p.loaded()) << dlerror();
    for (const char* name : {"module_data", "poll_thread", "parse_configfile", "rulelist_find_process_match",
                             "processrule_add_message", "processrule_free_messages", "enumerate_processes",
                             "procinfolist_find_pid", "trigger_new", "trigger_sleep", "trigger_activate",
                             "trigger_free", "terminate_process"})
        EXPECT_NE(p.fn(name), nullptr) << name;
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);

    // processlist: the workers with their names and resident bytes.
    QuorixHeader header{};
    char method[] = "processlist";
    char* reply = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(p.fn<int(char*, QuorixHeader*, char**, uint32_t*)>("quorix_module_execute_method")(method, &header, &reply,
                                                                                                 &length),
              0);
    const std::string list(reply, length);
    std::free(reply);
    char line[64];
    std::snprintf(line, sizeof line, "%5d %-32s S ", static_cast<int>(w1->pid()), worker.c_str());
    EXPECT_NE(list.find(line), std::string::npos) << list;

    // The first cycle: the workers are counted, the hog is killed.
    ASSERT_TRUE(host.wait_for_events(2, 20000));
    const pid_t hog_pid = h->pid();
    std::vector<qxtest::RecordedEvent> events = host.events();
    const bool terminated = events[1].text.find("Has been terminated.") != std::string::npos;
    if (terminated) { // else the wait would not end
        EXPECT_EQ(h->wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(events[0].object, "WORKERS");
    EXPECT_EQ(events[0].state, 0u);
    EXPECT_EQ(events[0].text, "Okay");
    EXPECT_EQ(events[1].object, "HOG");
    EXPECT_EQ(events[1].state, 2u);
    const std::string prefix = hog + ": pid=" + std::to_string(hog_pid) + "  owner=" + owner() + "  ";
    EXPECT_EQ(events[1].text.rfind(prefix + "Memory use is ", 0), 0u) << events[1].text;
    EXPECT_TRUE(terminated);
    EXPECT_NE(events[1].text.find(" bytes.\n" + prefix + "Has been terminated.\n"), std::string::npos)
        << events[1].text;

    // The hog gone, its rule is fine again; one worker fewer is below the
    // minimum.
    w2.reset();
    EXPECT_EQ(next_text(host, 2, "HOG"), "Okay");
    EXPECT_EQ(next_text(host, 2, "WORKERS"), "1 processes running. Minimum allowed is 2.\n");
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
}

} // namespace
