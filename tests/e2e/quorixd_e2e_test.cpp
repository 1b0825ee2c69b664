// The reference agent run as a process: configuration, plug-in loading,
// JSON event lines, log lines, shutdown on SIGTERM and method calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "process.h"
#include "temp_home.h"

namespace {

using qxtest::Process;
using qxtest::slurp;

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUORIX_TIME_SCALE", "1000", 1);
        home.write_etc("passive.conf", "WatchSample 'a' objectname=A,checkinterval=1,state=1\n");
        stderr_path = (home.root() / "stderr.txt").string();
    }
    qxtest::TempHome home;
    std::string stderr_path;
    const std::string agent = QX_BIN_DIR "/quorixd";
};

TEST_F(AgentTest, RunsModulesPrintsJsonAndStopsOnSigterm)
{
    home.write_etc("quorixd.conf", "MODULE qx_frametest\nMODULE qx_nosuchmodule\nMODULE /nonexistent/qx_x.so\n");
    Process p({agent}, stderr_path);
    std::vector<std::string> lines = p.read_lines(3, 10000);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);

    ASSERT_EQ(lines.size(), 3u);
    std::regex event(R"(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","module":"frametest","state":1,)"
                     R"("flags":([01]),"object":"A","text":"a: state=1\|sample=1;1;2\\n"\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, event)) << lines[0];
    EXPECT_EQ(m[1], "0");
    ASSERT_TRUE(std::regex_match(lines[1], m, event)) << lines[1];
    EXPECT_EQ(m[1], "1");

    std::string log = slurp(stderr_path);
    EXPECT_NE(log.find("[frametest] Started poll thread (tid="), std::string::npos) << log;
    EXPECT_NE(log.find("[quorixd] module qx_nosuchmodule: unknown module"), std::string::npos) << log;
    EXPECT_NE(log.find("[quorixd] module /nonexistent/qx_x.so: no library"), std::string::npos) << log;
    EXPECT_NE(log.find("1 of 3 modules running"), std::string::npos) << log;
}

TEST_F(AgentTest, WritesLogLinesToTheLogfile)
{
    std::string logfile = (home.root() / "agent.log").string();
    home.write_etc("quorixd.conf", "LOGFILE " + logfile + "\nMODULE qx_frametest\n");
    Process p({agent}, stderr_path);
    p.read_lines(1, 10000);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(slurp(logfile).find("[frametest] Sample a checkinterval=1"), std::string::npos);
}

// A rotation that renames the log file (logrotate without copytruncate):
// the agent goes on in a new file at the path, and its last lines are there.
TEST_F(AgentTest, ReopensItsLogfileWhenItWasRenamed)
{
    const std::string logfile = (home.root() / "agent.log").string();
    const std::string rotated = logfile + ".1";
    const std::string watched = (home.root() / "watched.log").string();
    home.write_etc("passive.conf", "WatchLog '" + watched + "' objectname=W,checkinterval=1\n");
    home.write_etc("quorixd.conf", "LOGFILE " + logfile + "\nMODULE qx_log\n");
    Process p({agent}, stderr_path);
    // qx_log logs "Checking log" at every pass: the file keeps growing.
    ASSERT_TRUE(qxtest::wait_for_text(logfile, "[log] Checking log", 10000));
    ASSERT_EQ(std::rename(logfile.c_str(), rotated.c_str()), 0);
    EXPECT_TRUE(qxtest::wait_for_text(logfile, "[log] Checking log", 10000));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(slurp(rotated).find("[log] Checking log"), std::string::npos);
    EXPECT_NE(slurp(logfile).find("[quorixd] stopping"), std::string::npos); // the last lines in the new file
    EXPECT_EQ(slurp(rotated).find("[quorixd] stopping"), std::string::npos);
}

// A named pipe put at the log path after a rotation (no reader): the agent
// goes on in the file it holds, and stops on SIGTERM; the open of the pipe
// must not wait for a reader while it holds every log line.
TEST_F(AgentTest, ANamedPipeAtTheLogPathHoldsNothing)
{
    const std::string logfile = (home.root() / "agent.log").string();
    const std::string rotated = logfile + ".1";
    const std::string watched = (home.root() / "watched.log").string();
    home.write_etc("passive.conf", "WatchLog '" + watched + "' objectname=W,checkinterval=1\n");
    home.write_etc("quorixd.conf", "LOGFILE " + logfile + "\nMODULE qx_log\n");
    Process p({agent}, stderr_path);
    ASSERT_TRUE(qxtest::wait_for_text(logfile, "[log] Checking log", 10000));
    ASSERT_EQ(std::rename(logfile.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(mkfifo(logfile.c_str(), 0600), 0);
    const size_t before = slurp(rotated).size();
    bool grew = false;
    for (int i = 0; i < 200 && !grew; ++i) {
        usleep(50000);
        grew = slurp(rotated).size() > before;
    }
    EXPECT_TRUE(grew);
    p.signal(SIGTERM);
    p.read_all(10000);
    p.signal(SIGKILL); // no effect once it has ended
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(slurp(rotated).find("[quorixd] stopping"), std::string::npos);
}

// quorixd.conf lines longer than 1 KiB (paths of any length are allowed):
// taken whole, never cut into another path.
TEST_F(AgentTest, TakesLongConfigurationLinesWhole)
{
    std::filesystem::path folder = home.root();
    for (int i = 0; i < 5; ++i)
        folder /= std::string(200, static_cast<char>('a' + i));
    std::filesystem::create_directories(folder);
    const std::string logfile = (folder / "agent-long-name.log").string();
    ASSERT_GT(logfile.size(), 1024u);
    home.write_etc("quorixd.conf", "LOGFILE " + logfile + "\nMODULE qx_frametest\n");
    Process p({agent}, stderr_path);
    p.read_lines(1, 10000);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(slurp(logfile).find("[frametest] Sample a checkinterval=1"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().string(), logfile); // no file at a cut path
}

TEST_F(AgentTest, CallsOneMethod)
{
    Process call({agent, "call", "qx_frametest", "curinterval"}, stderr_path);
    EXPECT_EQ(call.read_lines(1, 10000), std::vector<std::string>{"0"});
    EXPECT_EQ(call.wait(), 0);

    Process wrong_case({agent, "call", "qx_frametest", "CurInterval"}, stderr_path);
    EXPECT_EQ(wrong_case.wait(), 6);
    EXPECT_NE(slurp(stderr_path).find("method failed with code 6"), std::string::npos);

    Process unknown({agent, "call", "qx_nosuchmodule", "curinterval"}, stderr_path);
    EXPECT_EQ(unknown.wait(), 1);
}

TEST_F(AgentTest, ACallRunsNoPollPassWhateverTheTimeScale)
{
    // At this scale a poll pass would run every few microseconds during the
    // one-second measurement of the counter, and print its events.
    setenv("QUORIX_TIME_SCALE", "1000000000", 1);
    home.write_etc("passive.conf", "WatchSample 'a' objectname=A,checkinterval=1,state=1\n");
    Process frame({agent, "call", "qx_frametest", "curinterval"}, stderr_path);
    EXPECT_EQ(frame.read_all(10000), "0\n");
    EXPECT_EQ(frame.wait(), 0);
    Process counter({agent, "call", "qx_windows", "pdhquery", "\\Processor(_Total)\\% Idle Time"}, stderr_path);
    const std::string out = counter.read_all(20000);
    EXPECT_EQ(counter.wait(), 0);
    EXPECT_EQ(out.find('{'), std::string::npos) << out; // no event line
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(AgentTest, LoadsALibraryOnce)
{
    const std::string logfile = (home.root() / "watched.log").string();
    home.write_etc("passive.conf", "WatchLog '" + logfile + "' objectname=L,checkinterval=1\n");
    home.write_etc("quorixd.conf", "MODULE qx_log\nMODULE qx_log\nMODULE qx_dir\n");
    Process p({agent}, stderr_path);
    std::vector<std::string> lines = p.read_lines(2, 10000);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(R"("module":"log")"), std::string::npos) << lines[0];
    const std::string log = slurp(stderr_path);
    EXPECT_NE(log.find("[quorixd] module qx_log: " QX_BIN_DIR "/qx_log.so is already loaded as module qx_log; this "
                       "MODULE line is ignored"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("2 of 3 modules running"), std::string::npos) << log;
    EXPECT_NE(log.find("[log] Checking log " + logfile), std::string::npos) << log;
    EXPECT_EQ(log.find("[dir] Checking log"), std::string::npos) << log;
}

TEST_F(AgentTest, PrintsTheProcessTable)
{
    home.write_etc("passive.conf", "WatchProcess 'quorixd' objectname=AGENT\n");
    Process call({agent, "call", "qx_process", "processlist"}, stderr_path);
    const std::string table = call.read_all(10000);
    char line[64];
    std::snprintf(line, sizeof line, "\n%5d %-32s R ", static_cast<int>(call.pid()), "quorixd");
    EXPECT_NE(table.find(line), std::string::npos) << table;
    EXPECT_EQ(call.wait(), 0);
    // Close ended the long first wait of the poll thread.
    EXPECT_NE(slurp(stderr_path).find("[process] Exiting poll thread"), std::string::npos);
}

} // namespace

namespace {

// quorixd.conf lines as an administrator writes them: a comment after a
// value, a relative LOGFILE (from QUORIX_HOME, as certificates), a quoted
// path, and a LOGLEVEL that is neither of the two.
TEST_F(AgentTest, ConfigurationValuesEndAtTheFirstBlankAndRelativePathsStartAtHome)
{
    const struct {
        std::string conf;
        std::string logfile; // relative to the home; "" : standard error
        std::string expected;
    } cases[] = {
        {"MODULE qx_frametest # the test plug-in\n", "", "module qx_frametest started"},
        {"MODULE qx_frametest\t# a tab before the comment\n", "", "module qx_frametest started"},
        {"MODULE 'qx_frametest'\n", "", "module qx_frametest started"},
        {"MODULE \"" + std::string(QX_BIN_DIR) + "/qx_frametest.so\" # a path\n", "", "module " QX_BIN_DIR "/qx_frametest.so started"},
        {"LOGFILE agent.log # kept in the home\nMODULE qx_frametest\n", "agent.log", "module qx_frametest started"},
        {"LOGFILE 'agent two.log'\nMODULE qx_frametest\n", "agent two.log", "module qx_frametest started"},
        {"LOGLEVEL loud\nMODULE qx_frametest\n", "", "LOGLEVEL loud is neither debug nor info; using debug"},
    };
    for (const auto& c : cases) {
        home.write_etc("quorixd.conf", c.conf);
        Process p({agent}, stderr_path);
        p.read_lines(1, 10000);
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0) << c.conf;
        const std::string log = slurp(c.logfile.empty() ? stderr_path : (home.root() / c.logfile).string());
        EXPECT_NE(log.find(c.expected), std::string::npos) << c.conf << log;
        EXPECT_NE(log.find("1 of 1 modules running"), std::string::npos) << c.conf << log;
        if (!c.logfile.empty())
            std::filesystem::remove(home.root() / c.logfile);
    }
}

// LOGLEVEL info: the lines a plug-in writes at every check are written the
// first time only, word for word as at debug; other lines are all there.
TEST_F(AgentTest, LoglevelInfoQuietsTheLinesAPluginRepeatsAtEveryCheck)
{
    const std::string watched = (home.root() / "watched.log").string();
    std::FILE* f = std::fopen(watched.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    home.write_etc("passive.conf", "WatchLog '" + watched + "' objectname=W,checkinterval=1\n");
    std::map<std::string, std::string> logs;
    for (const std::string level : {"debug", "info"}) {
        const std::string logfile = (home.root() / (level + ".log")).string();
        home.write_etc("quorixd.conf", "LOGFILE " + logfile + "\nLOGLEVEL " + level + "\nMODULE qx_log\n");
        Process p({agent}, stderr_path);
        // Passes at 60 ms: several checks within a second at debug.
        ASSERT_TRUE(qxtest::wait_for_text(logfile, "[log] Checking log", 10000));
        usleep(600000);
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
        logs[level] = slurp(logfile);
    }
    auto count = [](const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    const std::string checking = "[log] Checking log " + watched + "\n";
    const std::string processing = "[log] Processing log " + watched + "\n";
    const std::string stat = "[log] " + watched + ": stat()...\n";
    for (const std::string& line : {checking, processing, stat}) {
        EXPECT_GE(count(logs["debug"], line), 3u) << line << logs["debug"];
        EXPECT_EQ(count(logs["info"], line), 1u) << line << logs["info"];
    }
    for (const std::string& line : {std::string("[log] Watching log ") + watched, std::string("[quorixd] stopping"),
                                    std::string("[log] Started poll thread")})
        EXPECT_EQ(count(logs["info"], line), 1u) << line << logs["info"];
}

} // namespace

namespace {

// LOGLEVEL info: a state change the plug-in reports (the watched log goes
// missing, then comes back) writes its check's lines again, so that the
// log shows what the plug-in did around each change.
TEST_F(AgentTest, LoglevelInfoWritesTheChecksLinesAgainAfterAStateChange)
{
    const std::string watched = (home.root() / "watched.log").string();
    const std::string logfile = (home.root() / "info.log").string();
    std::fclose(std::fopen(watched.c_str(), "w"));
    home.write_etc("passive.conf", "WatchLog '" + watched + "' objectname=W,checkinterval=1,warnmissing=1\n");
    home.write_etc("quorixd.conf", "LOGFILE " + logfile + "\nLOGLEVEL info\nMODULE qx_log\n");
    const std::string processing = "[log] Processing log " + watched + "\n";
    auto written = [&] {
        const std::string log = slurp(logfile);
        size_t n = 0;
        for (size_t at = log.find(processing); at != std::string::npos; at = log.find(processing, at + 1))
            ++n;
        return n;
    };
    auto wait_for = [&](size_t n) {
        for (int i = 0; i < 400 && written() < n; ++i)
            usleep(25000);
        return written();
    };
    Process p({agent}, stderr_path);
    ASSERT_EQ(wait_for(1), 1u) << slurp(logfile);
    usleep(300000); // checks at 60 ms: quiet repeats
    EXPECT_EQ(written(), 1u) << slurp(logfile);
    std::filesystem::remove(watched);
    EXPECT_EQ(wait_for(2), 2u) << "the check after the log went missing" << slurp(logfile);
    usleep(300000);
    EXPECT_EQ(written(), 2u) << slurp(logfile);
    std::fclose(std::fopen(watched.c_str(), "w"));
    EXPECT_EQ(wait_for(3), 3u) << "the check after the log came back" << slurp(logfile);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

} // namespace
