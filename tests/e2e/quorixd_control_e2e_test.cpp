// The running agent through its control endpoint: method calls answered by
// the running modules, reload (by command and by SIGHUP), the status
// document, refused peers and clients that never finish their request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "control_server.h"
#include "http_get.h"
#include "json_value.h"
#include "process.h"
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;
using qxtest::JsonValue;
using qxtest::Process;
using qxtest::slurp;
using qxtest::wait_for_text;

// Checks the quorixd agent end to end by running its binary twice over: once as the long-lived
// agent, with stderr captured to agent.err and stdout read for events, and again as a short-lived
// client for call, reload and status. The Control fixture gives each test a fresh temporary home
// holding a passive.conf with one folder item and one sample item and a quorixd.conf naming two
// modules. It also provides helpers that start the agent and wait for its control socket, run one
// client command, and parse the status JSON. Tests then rewrite the files, reload, and compare
// client output, exit codes, agent log lines and status figures.
const std::string kAgent = QX_BIN_DIR "/quorixd";

// Result of one client run: its exit code, everything it wrote to stdout, and the whole of its
// stderr file.
struct Outcome {
    int code;
    std::string out, err;
};

class Control : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The last argument 1 overwrites any inherited value; one test lowers it again before it
        // starts its agent.
        setenv("QUORIX_TIME_SCALE", "1000", 1);
        watched = home.root() / "watched";
        fs::create_directories(watched);
        // The folder item and the sample item (limit=2) that most tests expect the two modules to
        // run with.
        home.write_etc("passive.conf", dir_line(1) + sample_line(1));
        home.write_etc("quorixd.conf", "MODULE qx_frametest\nMODULE qx_dir\n");
    }
    void TearDown() override
    {
        // QUORIX_TIME_SCALE is overwritten by every SetUp, but QUORIX_FILE_NOTIFY is set by only
        // one test, so it must be cleared here or later tests in the same process would inherit
        // it.
        unsetenv("QUORIX_FILE_NOTIFY");
        // Tests that already waited for their agent reset the pointer, so this stops only an agent
        // still running when the test ends.
        if (agent != nullptr) {
            agent->signal(SIGTERM);
            agent->wait();
        }
    }
    // Folder item on the test's watched directory; changing checkinterval changes the item's text,
    // which the reload tests use to make an item count as changed.
    std::string dir_line(int checkinterval) const
    {
        return "WatchDir '" + watched.string() + "' objectname=D,checkinterval=" + std::to_string(checkinterval) + "\n";
    }
    // Sample item whose limit=2 caps it at two events, the figure the status test expects in
    // events_sent.
    static std::string sample_line(int checkinterval)
    {
        return "WatchSample 'a' objectname=A,state=0,limit=2,checkinterval=" + std::to_string(checkinterval) + "\n";
    }
    std::string file(const std::string& name) const { return (home.root() / name).string(); }
    std::string agent_log() const { return slurp(file("agent.err")); }
    // The socket lives under var in the temporary home, so each test gets its own endpoint.
    std::string socket_path() const { return file("var/quorixd.sock"); }

    void start_agent()
    {
        // Every agent in a test writes to the same agent.err, which is why tests that start a
        // second agent remove that file first: otherwise a wait could match the earlier run's
        // lines.
        agent = std::make_unique<Process>(std::vector<std::string>{kAgent}, file("agent.err"));
        // An ASSERT in a void helper returns only from the helper, so a caller still runs on after
        // a start that timed out.
        ASSERT_TRUE(wait_for_text(file("agent.err"), "control endpoint at " + socket_path(), 10000)) << agent_log();
    }
    Outcome quorixd(std::vector<std::string> args)
    {
        // The client is the same binary as the agent, with the command words placed after the
        // program path.
        args.insert(args.begin(), kAgent);
        Process p(args, file("client.err"));
        Outcome r;
        // Stdout is read (up to 30 s) before waiting, and stderr is read from its file only once
        // the process has exited.
        r.out = p.read_all(30000);
        r.code = p.wait();
        r.err = slurp(file("client.err"));
        return r;
    }
    JsonValue status()
    {
        const Outcome r = quorixd({"status"});
        // These are EXPECTs, so a failed run or parse is reported and the document is still
        // returned in whatever state the parse left it.
        EXPECT_EQ(r.code, 0) << r.err;
        JsonValue doc;
        std::string why;
        EXPECT_TRUE(qxtest::parse_json(r.out, doc, why)) << why << "\n" << r.out;
        return doc;
    }
    // Linear search of the status document's modules array by name; returns nullptr when absent,
    // and the pointer is only valid while doc lives.
    static const JsonValue* module_in(const JsonValue& doc, const std::string& name)
    {
        for (const JsonValue& m : doc["modules"].array)
            if (m["name"].string == name)
                return &m;
        return nullptr;
    }
    // Polls the status until module has finished at least passes passes.
    bool wait_for_passes(const std::string& module, double passes)
    {
        // 200 tries at 50 ms apart, about 10 s of sleeping, plus the time each status client
        // takes.
        for (int i = 0; i < 200; ++i) {
            const JsonValue doc = status();
            if (const JsonValue* m = module_in(doc, module); m != nullptr && (*m)["passes"].number >= passes)
                return true;
            usleep(50000);
        }
        return false;
    }
    // Counts matches in the agent log, and overlapping ones count because the search resumes at at
    // + 1: "aa" in "aaa" counts 2.
    size_t count_of(const std::string& text) const
    {
        const std::string log = agent_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    qxtest::TempHome home;
    fs::path watched;
    // Null whenever no agent is running, which TearDown relies on.
    std::unique_ptr<Process> agent;
};

TEST_F(Control, ACallIsAnsweredByTheRunningModule)
{
    start_agent();
    // Three finished passes make the running instance's answer distinguishable from a freshly
    // loaded copy's 0.
    ASSERT_TRUE(wait_for_passes("qx_dir", 3));
    // The running poll thread has counted its passes; a copy loaded for the
    // call would answer 0.
    const Outcome running = quorixd({"call", "qx_dir", "curinterval"});
    EXPECT_EQ(running.code, 0) << running.err;
    EXPECT_GE(std::stoi(running.out), 3) << running.out;
    EXPECT_EQ(running.err, "");
    // Both the file name qx_dir and the short name dir address the same running module.
    const Outcome by_name = quorixd({"call", "dir", "curinterval"}); // the module's own name
    EXPECT_EQ(by_name.code, 0) << by_name.err;

    // --local skips the agent and loads a fresh copy, which has counted no passes.
    const Outcome local = quorixd({"call", "--local", "qx_dir", "curinterval"});
    EXPECT_EQ(local.code, 0) << local.err;
    EXPECT_EQ(local.out, "0\n");

    // Method names are matched case-sensitively; the client's exit code is the failing method's
    // code, 6 here.
    const Outcome wrong_case = quorixd({"call", "qx_dir", "CurInterval"});
    EXPECT_EQ(wrong_case.code, 6);
    EXPECT_NE(wrong_case.err.find("quorixd: qx_dir CurInterval: method failed with code 6"), std::string::npos)
        << wrong_case.err;

    // An unknown module gives exit 1 and the running modules listed in configuration order.
    const Outcome absent = quorixd({"call", "qx_log", "curinterval"});
    EXPECT_EQ(absent.code, 1);
    EXPECT_NE(absent.err.find("no module qx_log runs in the agent (running: qx_frametest, qx_dir)"),
              std::string::npos)
        << absent.err;

    // A 40-character method name is refused with exit 2, the same code as a usage error.
    const Outcome too_long = quorixd({"call", "qx_dir", std::string(40, 'm')});
    EXPECT_EQ(too_long.code, 2);
}

// The process plug-in runs from a copy of its library that is removed once
// the agent loaded it: only the running instance can answer.
TEST_F(Control, TheProcessListComesFromTheAgentsInstance)
{
    // The module is loaded from a path that is deleted after the agent starts, so a client cannot
    // load a local copy and the answer must come from the agent.
    const fs::path copy = home.root() / "qx_process.so";
    fs::copy_file(QX_BIN_DIR "/qx_process.so", copy);
    home.write_etc("passive.conf", "WatchProcess 'quorixd' objectname=AGENT\n");
    home.write_etc("quorixd.conf", "MODULE " + copy.string() + "\n");
    start_agent();
    fs::remove(copy);
    const Outcome r = quorixd({"call", "qx_process", "processlist"});
    EXPECT_EQ(r.code, 0) << r.err;
    char line[64];
    // Expected row: newline, pid right-aligned in 5 columns, name left-aligned in 32, then a
    // space; pid 812 gives "\n  812 quorixd" followed by 26 spaces.
    std::snprintf(line, sizeof line, "\n%5d %-32s ", static_cast<int>(agent->pid()), "quorixd");
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.err, "");
}

TEST_F(Control, WithoutAnAgentACallLoadsTheModuleAndSaysSo)
{
    // No agent was started, so the call falls back to a local load, succeeds, and explains the
    // fallback on stderr.
    const Outcome call = quorixd({"call", "qx_frametest", "curinterval"});
    EXPECT_EQ(call.code, 0);
    EXPECT_EQ(call.out, "0\n");
    EXPECT_NE(call.err.find("quorixd: no agent answers at " + socket_path() +
                            ": calling qx_frametest in a copy of the module loaded here"),
              std::string::npos)
        << call.err;
    // Reload and status have no local fallback: exit 1, one stderr line, nothing on stdout.
    for (const char* command : {"reload", "status"}) {
        const Outcome r = quorixd({command});
        EXPECT_EQ(r.code, 1) << command;
        EXPECT_EQ(r.err, "quorixd: no agent answers at " + socket_path() + "\n") << command;
        EXPECT_EQ(r.out, "");
    }
    // --local with no module or method is a usage error, exit 2.
    const Outcome usage = quorixd({"call", "--local"});
    EXPECT_EQ(usage.code, 2);
}

TEST_F(Control, StatusIsOneJsonDocumentOfTheAgentsFigures)
{
    // The third module cannot be loaded, so status must show two running out of three configured.
    home.write_etc("quorixd.conf", "MODULE qx_frametest\nMODULE qx_dir\nMODULE qx_nosuchmodule\n");
    start_agent();
    ASSERT_TRUE(wait_for_passes("qx_frametest", 3));
    const JsonValue doc = status();
    EXPECT_EQ(doc["version"].kind, JsonValue::Kind::String);
    EXPECT_EQ(doc["start_time"].string.size(), 24u) << doc["start_time"].string;
    // More than 1 MiB (1 << 20 = 1048576 bytes) resident.
    EXPECT_GT(doc["resident_bytes"].number, 1 << 20);
    EXPECT_EQ(doc["modules_running"].number, 2);
    EXPECT_EQ(doc["modules_configured"].number, 3);
    EXPECT_EQ(doc["forwarder"].kind, JsonValue::Kind::Null);
    // Failed modules still appear in the array, so its length is the configured count.
    ASSERT_EQ(doc["modules"].array.size(), 3u);
    const JsonValue* sample = module_in(doc, "qx_frametest");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ((*sample)["state"].string, "running");
    // limit=2: two samples, each printed by the agent.
    EXPECT_EQ((*sample)["events_sent"].number, 2);
    EXPECT_EQ((*sample)["last_pass_start"].string.size(), 24u);
    EXPECT_TRUE((*sample)["in_pass"].kind == JsonValue::Kind::Bool);
    EXPECT_GE((*sample)["passes"].number, 3);
    const JsonValue* missing = module_in(doc, "qx_nosuchmodule");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ((*missing)["state"].string, "failed");
    // rfind at position 0 tests that the error message starts with this text.
    EXPECT_EQ((*missing)["error"].string.rfind("unknown module: no qx_nosuchmodule", 0), 0u)
        << (*missing)["error"].string;
    EXPECT_EQ((*missing)["last_pass_start"].kind, JsonValue::Kind::Null);
    EXPECT_NE(agent_log().find("[quorixd] 2 of 3 modules running; not running: qx_nosuchmodule"), std::string::npos)
        << agent_log();
    // The two sample events also appear on the agent's stdout, one line each.
    const std::vector<std::string> printed = agent->read_lines(2, 10000);
    EXPECT_EQ(printed.size(), 2u);
}

TEST_F(Control, AnAgentWhoseModulesAllFailedExitsWithOneLine)
{
    // The trailing comment must be dropped from the module name, as the expected log line names
    // just qx_nosuch.
    home.write_etc("quorixd.conf", "MODULE qx_nosuch # comment\n");
    agent = std::make_unique<Process>(std::vector<std::string>{kAgent}, file("agent.err"));
    ASSERT_TRUE(wait_for_text(file("agent.err"), "0 of 1 modules running", 10000)) << agent_log();
    // With every module failed the agent exits on its own with status 1 and leaves no socket
    // behind.
    EXPECT_EQ(agent->wait(), 1);
    agent.reset();
    EXPECT_NE(agent_log().find("[quorixd] no module is running: the agent stops"), std::string::npos) << agent_log();
    EXPECT_FALSE(fs::exists(socket_path()));
}

// A reload after which no configured module runs stops the agent with the
// same line and exit status as a start that runs none, and says it failed.
TEST_F(Control, AReloadThatLeavesNoModuleRunningStopsTheAgent)
{
    // The two ways to reload: the command, whose client reports the failure with exit 1, and
    // SIGHUP, which has no client to answer.
    const std::function<void()> reloads[] = {
        [this] {
            const Outcome r = quorixd({"reload"});
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("reload: 0 of 1 modules running; not running: qx_nosuch"), std::string::npos)
                << r.err;
        },
        [this] { agent->signal(SIGHUP); },
    };
    for (const auto& reload : reloads) {
        home.write_etc("quorixd.conf", "MODULE qx_frametest\nMODULE qx_dir\n");
        start_agent();
        home.write_etc("quorixd.conf", "MODULE qx_nosuch\n");
        reload();
        ASSERT_TRUE(wait_for_text(file("agent.err"), "[quorixd] no module is running: the agent stops", 10000))
            << agent_log();
        EXPECT_EQ(agent->wait(), 1) << agent_log();
        agent.reset();
        EXPECT_FALSE(fs::exists(socket_path()));
        // Each round starts a new agent, so the old log goes; otherwise the next wait would match
        // this round's stop line.
        fs::remove(file("agent.err"));
    }
}

TEST_F(Control, ReloadAppliesWhatChanged)
{
    start_agent();
    struct Step {
        const char* what;
        std::string quorixd_conf, passive_conf;
        const char* summary;
    };
    const std::string both = "MODULE qx_frametest\nMODULE qx_dir\n";
    // Steps are cumulative, each config compared with the one before it: the item R added in step
    // two is changed in step three and removed in step four.
    const Step steps[] = {
        {"nothing changed", both, dir_line(1) + sample_line(1),
         "2 of 2 modules running; started: none; stopped: none; restarted: none"},
        {"an item added", both, dir_line(1) + sample_line(1) + "WatchDir '/' objectname=R,checkinterval=1\n",
         "2 of 2 modules running; started: none; stopped: none; restarted: qx_dir"},
        {"an item changed", both, dir_line(1) + sample_line(1) + "WatchDir '/' objectname=R,checkinterval=2\n",
         "2 of 2 modules running; started: none; stopped: none; restarted: qx_dir"},
        {"an item removed", both, dir_line(1) + sample_line(1),
         "2 of 2 modules running; started: none; stopped: none; restarted: qx_dir"},
        {"another module's item changed", both, dir_line(1) + sample_line(2),
         "2 of 2 modules running; started: none; stopped: none; restarted: qx_frametest"},
        {"a module added", both + "MODULE qx_log\n", dir_line(1) + sample_line(2),
         "3 of 3 modules running; started: qx_log; stopped: none; restarted: none"},
        {"a module removed", "MODULE qx_frametest\nMODULE qx_log\n", dir_line(1) + sample_line(2),
         "2 of 2 modules running; started: none; stopped: qx_dir; restarted: none"},
        {"a module that does not start", "MODULE qx_frametest\nMODULE qx_log\nMODULE qx_nosuch\n",
         dir_line(1) + sample_line(2),
         "2 of 3 modules running; not running: qx_nosuch; started: none; stopped: none; restarted: none"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        home.write_etc("quorixd.conf", s.quorixd_conf);
        home.write_etc("passive.conf", s.passive_conf);
        const Outcome r = quorixd({"reload"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::string("reload: ") + s.summary + "\n");
        // The agent logs the same summary the client prints.
        EXPECT_NE(agent_log().find("[quorixd] reload: " + std::string(s.summary)), std::string::npos);
    }
    // Kept modules were never closed: frametest was started twice (at start
    // and when its item changed), qx_dir four times, qx_log once.
    EXPECT_EQ(count_of("[frametest] Started poll thread"), 2u) << agent_log();
    EXPECT_EQ(count_of("[dir] Started poll thread"), 4u) << agent_log();
    EXPECT_EQ(count_of("[log] Started poll thread"), 1u) << agent_log();
    const JsonValue doc = status();
    // Eight reloads, one per step, including the one where nothing changed.
    EXPECT_EQ(doc["reloads"].number, 8);
    EXPECT_EQ(module_in(doc, "qx_dir"), nullptr);
    ASSERT_NE(module_in(doc, "qx_log"), nullptr);
    EXPECT_EQ((*module_in(doc, "qx_log"))["state"].string, "running");
}

// A log plug-in closed and started again by a reload goes on from the
// position it kept: no line written around the reload is lost or repeated.
TEST_F(Control, ALogModuleRestartedByAReloadLosesAndRepeatsNoLine)
{
    // A pass a second and no file notifications: the lines written just
    // before the reload are, as a rule, still unread when it closes the module.
    setenv("QUORIX_TIME_SCALE", "60", 1);
    // Notifications off, so the module finds new lines only by polling; TearDown clears this.
    setenv("QUORIX_FILE_NOTIFY", "0", 1);
    const std::string log = file("app.log");
    // Creates the log file empty before the agent first looks at it.
    std::ofstream(log).close();
    // The regex captures the line number and the message is that capture, so each event's text is
    // the number.
    home.write_etc("logpcre.rules", "rule.regex=^line (\\d+)\nrule.msg=$1\n");
    // Rewrites the only item with a new object name; a different name makes the item count as
    // changed and the module restart.
    auto watch = [&](const std::string& object) {
        home.write_etc("passive.conf",
                       "WatchLogPcre '" + log + "' objectname=" + object + ",checkinterval=1,prematch=line\n");
    };
    watch("APP");
    home.write_etc("quorixd.conf", "MODULE qx_logpcre\n");
    start_agent();
    ASSERT_TRUE(wait_for_text(file("agent.err"), "[logpcre] Started poll thread", 10000));
    usleep(200000); // its first look has measured the empty file
    // Opened in append mode after the module has measured the empty file, so every line written
    // comes after its kept position.
    std::ofstream out(log, std::ios::app);
    auto write_lines = [&out](int from, int to) {
        for (int i = from; i <= to; ++i)
            out << "line " << i << "\n";
        out.flush();
    };
    // Line number to times seen: a lost line is a missing key, a repeated one a count above 1.
    std::map<int, int> seen;
    auto collect = [&](size_t lines, int timeout_ms) {
        // Picks the logpcre events out of the agent's JSON output lines and captures the leading
        // digits of their text; static, so it is compiled once.
        static const std::regex match(R"re("module":"logpcre".*"text":"(\d+))re");
        for (const std::string& line : agent->read_lines(lines, timeout_ms)) {
            std::smatch m;
            if (std::regex_search(line, m, match))
                ++seen[std::stoi(m[1])];
        }
    };
    write_lines(1, 50);
    collect(50, 10000);
    ASSERT_EQ(seen.size(), 50u);
    write_lines(51, 100);
    watch("APP2");
    const Outcome r = quorixd({"reload"});
    EXPECT_EQ(r.out, "reload: 1 of 1 modules running; started: none; stopped: none; restarted: qx_logpcre\n");
    write_lines(101, 150);
    collect(100, 10000);
    // A short extra read that should find nothing; any line found here would be a repeat.
    collect(10, 500); // nothing more
    EXPECT_EQ(seen.size(), 150u);
    for (const auto& [number, times] : seen)
        EXPECT_EQ(times, 1) << "line " << number;
}

TEST_F(Control, AConfigurationThatCannotBeReadLeavesTheRunningOne)
{
    start_agent();
    struct Case {
        const char* what;
        std::function<void()> breaks;
        const char* logged;
    };
    const fs::path etc = home.root() / "etc";
    // Both cases leave the previous files unreadable as configuration, so the reload must be
    // refused as a whole.
    const Case cases[] = {
        {"quorixd.conf removed", [&] { fs::remove(etc / "quorixd.conf"); },
         "reload refused: cannot read " },
        {"passive.conf is a folder", [&] {
             fs::remove(etc / "passive.conf");
             fs::create_directory(etc / "passive.conf");
         },
         "reload refused: cannot read "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.breaks();
        const Outcome r = quorixd({"reload"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; the running configuration stays"), std::string::npos) << r.err;
        const JsonValue doc = status();
        EXPECT_EQ(doc["modules_running"].number, 2);
        home.write_etc("quorixd.conf", "MODULE qx_frametest\nMODULE qx_dir\n");
        // fs::remove deletes the empty folder left by the second case, making room for the file
        // again.
        fs::remove(etc / "passive.conf");
        home.write_etc("passive.conf", dir_line(1) + sample_line(1));
    }
    // Matches both modules' start lines; 2 means only the starts at launch, so neither refused
    // reload restarted anything.
    EXPECT_EQ(count_of("Started poll thread"), 2u) << agent_log();
    EXPECT_EQ(status()["reload_failures"].number, 2);
}

TEST_F(Control, SighupReloads)
{
    start_agent();
    home.write_etc("quorixd.conf", "MODULE qx_frametest\n");
    agent->signal(SIGHUP);
    EXPECT_TRUE(wait_for_text(file("agent.err"),
                              "reload: 1 of 1 modules running; started: none; stopped: qx_dir; restarted: none", 10000))
        << agent_log();
    // A second SIGHUP with nothing changed must also leave the agent running.
    agent->signal(SIGHUP);
    EXPECT_TRUE(wait_for_text(file("agent.err"), "restarted: none\n", 10000));
    EXPECT_EQ(quorixd({"status"}).code, 0); // still running
    agent->signal(SIGTERM);
    // SIGTERM is a clean stop: exit 0, a stopping line, and the socket removed.
    EXPECT_EQ(agent->wait(), 0);
    agent.reset();
    EXPECT_NE(agent_log().find("[quorixd] stopping"), std::string::npos);
    EXPECT_FALSE(fs::exists(socket_path()));
}

// The socket is open to the agent's user and group only; a peer of another
// user that reaches it anyway (the mode widened by hand) is refused.
TEST_F(Control, APeerOfAnotherUserIsRefused)
{
    start_agent();
    struct stat st;
    // lstat looks at the socket entry itself rather than anything it might point to.
    ASSERT_EQ(lstat(socket_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // Only root can run a child as another user, so the rest needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's connection needs root to arrange";
    const std::string path = socket_path();
    // Calls the control client code directly in the child and returns the result as text: result
    // code, outcome, body, error.
    auto ask = [path]() -> std::string {
        uint32_t outcome = 0;
        std::string body, why;
        const quorixd::RequestResult r =
            quorixd::control_request(path, quorixd::ControlKind::Status, {}, outcome, body, why);
        return std::to_string(static_cast<int>(r)) + " " + std::to_string(outcome) + " " + body + why;
    };
    qxtest::ChildResult denied = qxtest::run_unprivileged(ask);
    ASSERT_TRUE(denied.ran);
    // Before widening, the filesystem itself turns the other user away at connect.
    EXPECT_NE(denied.output.find("Permission denied"), std::string::npos) << denied.output;
    // Open the way: the folders to be passed, the socket to be written.
    ASSERT_EQ(chmod(home.root().c_str(), 0711), 0);
    ASSERT_EQ(chmod((home.root() / "var").c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    qxtest::ChildResult refused = qxtest::run_unprivileged(ask);
    ASSERT_TRUE(refused.ran);
    // Now the connection succeeds and the agent refuses the peer, so the output starts with the
    // result and outcome figures then the refusal text.
    EXPECT_EQ(refused.output.rfind("0 65536 refused: only root, the agent's user and its group may use", 0), 0u)
        << refused.output;
    // The agent logs the refused peer's pid, uid and gid.
    EXPECT_TRUE(wait_for_text(file("agent.err"), "control endpoint: refused pid ", 5000)) << agent_log();
    EXPECT_NE(agent_log().find(" uid 65534 gid 65534: only root, the agent's user and its group may use it"),
              std::string::npos)
        << agent_log();
}

// In a folder any user may write, another user could put something else
// under the socket's name between its making and its chmod: no endpoint is
// made there.  The sticky bit (as on /tmp) keeps others' hands off it.
TEST_F(Control, NoEndpointInAFolderEveryUserMayChange)
{
    struct Case {
        mode_t mode;
        std::string logged;
    };
    // A folder writable by all gets no endpoint; the same folder with the sticky bit does.
    const Case cases[] = {
        {0777, "control endpoint not available: " + home.root().string() + "/var is writable by every user"},
        {01777, "control endpoint at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::create_directories(home.root() / "var");
        ASSERT_EQ(chmod((home.root() / "var").c_str(), c.mode), 0);
        // The agent keeps running without an endpoint, so SIGTERM still ends it with status 0.
        agent = std::make_unique<Process>(std::vector<std::string>{kAgent}, file("agent.err"));
        EXPECT_TRUE(wait_for_text(file("agent.err"), c.logged, 10000)) << agent_log();
        EXPECT_EQ(fs::exists(socket_path()), c.mode == 01777);
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->wait(), 0);
        agent.reset();
        // Removed so the second case's wait reads only its own agent's log.
        fs::remove(file("agent.err"));
    }
}

// Clients that connect and send nothing, half a header, or junk hold the
// endpoint for a bounded time; the agent answers the next client and stops
// at once whatever they do.
TEST_F(Control, StuckClientsHoldNothing)
{
    start_agent();
    // Opens a raw connection to the socket, optionally writes bytes, and returns the descriptor
    // open with no reply read.
    auto connect_raw = [this](const std::string& send) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // strncpy copies at most one byte less than sun_path, so the zero-initialised address
        // stays terminated.
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        if (!send.empty()) {
            EXPECT_EQ(write(fd, send.data(), send.size()), static_cast<ssize_t>(send.size()));
        }
        return fd;
    };
    // Three connections held open with unfinished requests: nothing sent, then two partial byte
    // sequences.
    std::vector<int> held = {connect_raw(""), connect_raw(std::string("\x01\x03\x00", 3)),
                             connect_raw(std::string("\x01\x01\x00\x00\x00\x00\x10\x00", 8) + "qx_dir")};
    // An HTTP request, which the agent must reject as a wrong protocol version rather than wait
    // on.
    const int junk = connect_raw("GET / HTTP/1.0\r\n\r\n");
    // Status must still be answered while the three stuck connections stay open.
    EXPECT_EQ(quorixd({"status"}).code, 0);
    EXPECT_TRUE(wait_for_text(file("agent.err"), "was not read: protocol version 71, not 1", 5000)) << agent_log();
    held.push_back(junk);
    // Open connections, including a fresh silent one, must not delay the stop or change its exit
    // status.
    held.push_back(connect_raw(""));
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
    agent.reset();
    for (int fd : held)
        close(fd);
}

// The agent's metrics page counts the events the test saw on its output,
// passes promtool, and /healthz answers 200 while every module runs and 503
// naming the one that does not.
TEST_F(Control, TheMetricsPageCountsTheEventsSeen)
{
    // A: limit 3; B: state=2, limit 2.
    home.write_etc("passive.conf", "WatchSample 'a' objectname=A,limit=3,checkinterval=1\n"
                                   "WatchSample 'b' objectname=B,state=2,limit=2,checkinterval=1\n");
    // The agent logs the metrics address it ended up with, and the regex below reads the port from
    // that line.
    home.write_etc("quorixd.conf", "MODULE qx_frametest\nMETRICSPORT 0\n");
    start_agent();
    const std::regex served("metrics page on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    std::smatch m;
    ASSERT_TRUE(wait_for_text(file("agent.err"), "/metrics", 10000)) << agent_log();
    const std::string log = agent_log();
    ASSERT_TRUE(std::regex_search(log, m, served)) << log;
    const int port = std::stoi(m[1]);
    // Four passes is past both limits, so no more events should follow.
    ASSERT_TRUE(wait_for_passes("qx_frametest", 4)); // past the limits: no more events
    // Reads what the agent printed, up to 100 lines or 2 s, as the number of events the metrics
    // must report.
    const long long seen = static_cast<long long>(agent->read_lines(100, 2000).size());
    EXPECT_GE(seen, 5); // a sample at each of 3 + 2 checks, and B's change

    const qxtest::HttpReply page = qxtest::http_get(port, "/metrics");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(qxtest::metric_sample(page.body, "quorix_events_total{module=\"qx_frametest\"}"), seen) << page.body;
    EXPECT_EQ(qxtest::metric_sample(page.body, "quorix_module_up{module=\"qx_frametest\"}"), 1) << page.body;
    EXPECT_GE(qxtest::metric_sample(page.body, "quorix_module_passes_total{module=\"qx_frametest\"}"), 4);
    // Runs promtool's check on the page; exit 0 means it passed.
    auto [code, said] = qxtest::promtool_check(page.body);
    EXPECT_EQ(code, 0) << said << page.body;
    EXPECT_EQ(qxtest::http_get(port, "/healthz").status, 200);

    // A module that did not start leaves the agent running, unhealthy.
    home.write_etc("quorixd.conf", "MODULE qx_frametest\nMODULE qx_nosuchmodule\nMETRICSPORT 0\n");
    // Restarts with one unknown module: unlike the all-failed case the agent stays up because one
    // module runs.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
    // Removed so the regex finds the new agent's port, not the old one.
    std::filesystem::remove(file("agent.err"));
    start_agent();
    ASSERT_TRUE(wait_for_text(file("agent.err"), "/metrics", 10000)) << agent_log();
    const std::string second = agent_log();
    ASSERT_TRUE(std::regex_search(second, m, served)) << second;
    const qxtest::HttpReply health = qxtest::http_get(std::stoi(m[1]), "/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("qx_nosuchmodule"), std::string::npos) << health.body;
    // A module that never started is still exported, with up set to 0.
    EXPECT_EQ(qxtest::metric_sample(qxtest::http_get(std::stoi(m[1]), "/metrics").body,
                                    "quorix_module_up{module=\"qx_nosuchmodule\"}"),
              0);
}

} // namespace
