// qx_process loaded with dlopen, judging real child processes on /proc.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
    // The copy's file name is the name the process runs under. Because that name carries the
    // test's pid, only this test's children match the rules.
    const std::string path = dir.path(name);
    // This copy is overwritten by no later call, since each name is used once per directory.
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qx_proc_child", path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

std::unique_ptr<qxtest::Process> start_child(const std::string& path, const char* mb)
{
    // This call waits for the child's single "ready" line, up to 10000 ms, so the child has
    // finished its setup before the plugin inspects it. The "0" argument is passed unchanged to
    // every child.
    auto p = std::make_unique<qxtest::Process>(std::vector<std::string>{path, mb, "0"}, "/dev/null");
    EXPECT_EQ(p->read_lines(1, 10000), std::vector<std::string>{"ready"});
    return p;
}

// The text of the first event of object after the first from events
// (waiting for it, bounded), "(none)" when none came.
std::string next_text(qxtest::RecordingHost& host, size_t from, const std::string& object)
{
    // The loop waits for event number n, one at a time, and stops at the first wait that times out
    // after 20000 ms. With from=2 it looks at events[2], events[3] and so on, skipping the events
    // already checked.
    for (size_t n = from + 1; host.wait_for_events(n, 20000); ++n) {
        const qxtest::RecordedEvent e = host.events()[n - 1];
        if (e.object == object)
            return e.text;
    }
    return "(none)";
}

std::string owner()
{
    // A uid without a passwd entry gives a null pointer. The numeric uid is then used, matching
    // the owner= field expected in event text.
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : std::to_string(getuid());
}

TEST(QxProcessPlugin, CountsKillsAndListsRealProcesses)
{
    qxtest::TempDir dir;
    const std::string tag = std::to_string(getpid());
    // Both names carry the pid, so concurrent runs of this test do not count each other's
    // children.
    const std::string worker = "qxw" + tag, hog = "qxh" + tag;
    const std::string worker_path = child_named(dir, worker), hog_path = child_named(dir, hog);
    auto w1 = start_child(worker_path, "1");
    auto w2 = start_child(worker_path, "1");
    // The hog gets "64" where the workers get "1". The test expects it to exceed its rule's
    // critmemuse of 33554432 bytes (32 MiB).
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
    // This is a writable array because the exported method takes a char*.
    char method[] = "processlist";
    char* reply = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(p.fn<int(char*, QuorixHeader*, char**, uint32_t*)>("quorix_module_execute_method")(method, &header, &reply,
                                                                                                 &length),
              0);
    // The reply is taken by its length, not as a C string, and the test releases it with
    // std::free.
    const std::string list(reply, length);
    std::free(reply);
    char line[64];
    // The expected listing row is the pid right-aligned in 5 columns, the name left-aligned in 32,
    // then state S. For pid 812 that is "  812 qxw…" padded out to the state column.
    std::snprintf(line, sizeof line, "%5d %-32s S ", static_cast<int>(w1->pid()), worker.c_str());
    EXPECT_NE(list.find(line), std::string::npos) << list;

    // The first cycle: the workers are counted, the hog is killed.
    ASSERT_TRUE(host.wait_for_events(2, 20000));
    const pid_t hog_pid = h->pid();
    std::vector<qxtest::RecordedEvent> events = host.events();
    // Termination is checked first, because waiting on a hog that was not killed would block
    // forever.
    const bool terminated = events[1].text.find("Has been terminated.") != std::string::npos;
    if (terminated) { // else the wait would not end
        // 128 + SIGKILL = 137, the status that the Process helper is expected to give for a child
        // killed by signal 9.
        EXPECT_EQ(h->wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(events[0].object, "WORKERS");
    EXPECT_EQ(events[0].state, 0u);
    EXPECT_EQ(events[0].text, "Okay");
    EXPECT_EQ(events[1].object, "HOG");
    EXPECT_EQ(events[1].state, 2u);
    // This field layout is shared by every line of a process event: name, pid, owner, each
    // followed by two spaces.
    const std::string prefix = hog + ": pid=" + std::to_string(hog_pid) + "  owner=" + owner() + "  ";
    // rfind(x, 0) == 0 is a starts-with test.
    EXPECT_EQ(events[1].text.rfind(prefix + "Memory use is ", 0), 0u) << events[1].text;
    EXPECT_TRUE(terminated);
    EXPECT_NE(events[1].text.find(" bytes.\n" + prefix + "Has been terminated.\n"), std::string::npos)
        << events[1].text;

    // The hog gone, its rule is fine again; one worker fewer is below the
    // minimum.
    w2.reset();
    // Both searches start after the two first-cycle events, so the earlier HOG and WORKERS events
    // are not taken again.
    EXPECT_EQ(next_text(host, 2, "HOG"), "Okay");
    EXPECT_EQ(next_text(host, 2, "WORKERS"), "1 processes running. Minimum allowed is 2.\n");
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
}

// Children forked from this process under the kernel name comm: each waits
// until the pipe closes (or, with exit_at_once, ends at once and is left
// unreaped: a zombie).  All are reaped at the end.
class Children {
public:
    // If the pipe cannot be made, no child is started. A failed fork stops the loop early, and
    // size() reports how many children were actually started.
    Children(int n, const std::string& comm, bool exit_at_once = false)
    {
        if (pipe(pipe_) != 0)
            return;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid < 0)
                break;
            if (pid == 0) {
                // The kernel keeps at most 15 bytes of a name set with PR_SET_NAME.
                prctl(PR_SET_NAME, comm.c_str());
                // The child drops its copy of the write end. Otherwise its own open descriptor
                // would keep the pipe alive and its read would never see end of file.
                close(pipe_[1]);
                char c;
                if (!exit_at_once)
                    (void)!read(pipe_[0], &c, 1);
                _exit(0);
            }
            pids_.push_back(pid);
        }
        // The parent keeps only the write end, and holds it until destruction so the children stay
        // asleep.
        close(pipe_[0]);
    }
    ~Children()
    {
        // Closing the write end lets every waiting child's read return end of file, so the
        // children exit and each waitpid below returns. Zombies are reaped here too.
        close(pipe_[1]);
        for (const pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    size_t size() const { return pids_.size(); }
    pid_t first() const { return pids_.empty() ? -1 : pids_[0]; }

private:
    // Both ends start at -1, so a failed pipe leaves nothing real to close.
    int pipe_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

// Whether process pid has not ended (a zombie has).
bool running(pid_t pid)
{
    // A process that no longer exists has no stat file and counts as not running.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr)
        return false;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // The stat line is "pid (name) state …". The name may itself contain ')' or spaces, so the
    // last ')' marks where the state field begins.
    const char* close = std::strrchr(text, ')');
    // Z (zombie) and X (dead) count as ended. Any other state letter after ") " counts as running.
    return n > 0 && close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

TEST(QxProcessPlugin, WhatAHostileOrBusyMachineShowsIsJudgedRight)
{
    // Keeping the tag to at most 5 digits keeps every forked name within the kernel's 15-byte
    // limit: "qxmany" + 5 digits is 11 bytes.
    const std::string tag = std::to_string(getpid() % 100000);
    // 2,100 sleeping children: with the machine's own processes, more than
    // the arrays' first size of 2,048.
    Children many(2100, "qxmany" + tag);
    if (many.size() < 2100)
        GTEST_SKIP() << "only " << many.size() << " processes could be started here";
    // The zombie is still listed in /proc, but its rule expects "0 processes running", so zombies
    // must not be counted.
    Children zombie(1, "qxzomb" + tag, true);
    // This name holds a newline and a '|'. The ODD event below must show both as '?' and keep its
    // text to one line.
    Children odd(1, "q\nx|z" + tag);
    qxtest::TempDir dir;
    // "qxverylongdaemon_" alone is 17 bytes, so the kernel name is cut short. LONG still expects
    // exactly one match.
    const std::string longname = "qxverylongdaemon_" + tag; // the kernel keeps 15 bytes of it
    auto daemon = start_child(child_named(dir, longname), "1");
    const std::string small = "qxsmall" + tag;
    auto smallproc = start_child(child_named(dir, small), "1");

    qxtest::TempHome home;
    // BIG's limit of 4500000000 is above 4294967295, the largest 32-bit value, and init logs that
    // the line is skipped. SELF matches this test binary, and its terminate=1 must be refused.
    home.write_etc("passive.conf",
                   "WatchProcess 'qxmany" + tag + "' objectname=MANY,minprocs=2100,maxprocs=2100\n" +
                       "WatchProcess 'qxzomb" + tag + "' objectname=ZOMBIE,minprocs=1\n" +
                       "WatchProcess 'x|z" + tag + "' objectname=ODD,critmemuse=1\n" +
                       "WatchProcess '" + longname + "' objectname=LONG,minprocs=1,maxprocs=1\n" +
                       "WatchProcess '" + small + "' objectname=BIG,critmemuse=4500000000,terminate=1\n" +
                       "WatchProcess '" + small + "' objectname=SMALL,minprocs=1\n" +
                       "WatchProcess 'qx_process_plugin_test' objectname=SELF,critmemuse=1,terminate=1\n");
    qxtest::PluginLibrary p("qx_process.so");
    ASSERT_TRUE(p.loaded()) << dlerror();
    qxtest::RecordingHost host;
    ASSERT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    EXPECT_TRUE(host.has_log("Line for '" + small + "': critmemuse=4500000000 cannot be read; the line is skipped\n"));

    // Exactly 2100 are counted, which needs more than the first array size of 2,048.
    EXPECT_EQ(next_text(host, 0, "MANY"), "Okay");
    EXPECT_EQ(next_text(host, 0, "ZOMBIE"), "0 processes running. Minimum allowed is 1.\n");
    EXPECT_EQ(next_text(host, 0, "LONG"), "Okay");
    EXPECT_EQ(next_text(host, 0, "SMALL"), "Okay");
    const std::string odd_text = next_text(host, 0, "ODD");
    EXPECT_EQ(odd_text.rfind("q?x?z" + tag + ": pid=" + std::to_string(odd.first()) + "  owner=", 0), 0u) << odd_text;
    EXPECT_EQ(odd_text.find('|'), std::string::npos) << odd_text;
    // The only newline left in the text is the final one.
    EXPECT_EQ(odd_text.find('\n'), odd_text.size() - 1) << odd_text;
    const std::string self_text = next_text(host, 0, "SELF");
    EXPECT_NE(self_text.find(": pid=" + std::to_string(getpid()) + "  owner="), std::string::npos) << self_text;
    EXPECT_NE(self_text.find("  Termination refused: the agent itself.\n"), std::string::npos) << self_text;
    // The refused line watches nothing (every rule's first event came in the
    // same cycle as the others').
    for (const qxtest::RecordedEvent& e : host.events())
        EXPECT_NE(e.object, "BIG");
    // The skipped BIG line, with terminate=1, must not have ended the small process.
    EXPECT_TRUE(running(smallproc->pid()));
    EXPECT_EQ(p.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
}

} // namespace
