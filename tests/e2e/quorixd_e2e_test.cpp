// The reference agent run as a process: configuration, plug-in loading,
// JSON event lines, log lines, shutdown on SIGTERM and method calls.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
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

TEST_F(AgentTest, CallsOneMethod)
{
    // Real poll waits: the 2 s start delay keeps the first pass from ending
    // before the call, and close cuts the wait short.
    setenv("QUORIX_TIME_SCALE", "1", 1);
    Process call({agent, "call", "qx_frametest", "curinterval"}, stderr_path);
    EXPECT_EQ(call.read_lines(1, 10000), std::vector<std::string>{"0"});
    EXPECT_EQ(call.wait(), 0);

    Process wrong_case({agent, "call", "qx_frametest", "CurInterval"}, stderr_path);
    EXPECT_EQ(wrong_case.wait(), 6);
    EXPECT_NE(slurp(stderr_path).find("method failed with code 6"), std::string::npos);

    Process unknown({agent, "call", "qx_nosuchmodule", "curinterval"}, stderr_path);
    EXPECT_EQ(unknown.wait(), 1);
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
