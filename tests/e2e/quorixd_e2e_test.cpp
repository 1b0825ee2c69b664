// The reference agent run as a process: configuration, plug-in loading,
// JSON event lines, log lines, shutdown on SIGTERM and method calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_home.h"

extern char** environ;

namespace {

struct Process {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
};

Process spawn(const std::vector<std::string>& args, const std::string& stderr_path)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Process p;
    EXPECT_EQ(posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    p.out = pipefd[0];
    return p;
}

// Reads until n lines arrived or the time is up.
std::vector<std::string> read_lines(int fd, size_t n, int timeout_ms)
{
    std::string buffer;
    std::vector<std::string> lines;
    while (lines.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            break;
        char chunk[4096];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(got));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
            lines.push_back(buffer.substr(0, nl));
    }
    return lines;
}

int wait_exit(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    Process p = spawn({agent}, stderr_path);
    std::vector<std::string> lines = read_lines(p.out, 3, 10000);
    kill(p.pid, SIGTERM);
    EXPECT_EQ(wait_exit(p.pid), 0);
    close(p.out);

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
    Process p = spawn({agent}, stderr_path);
    read_lines(p.out, 1, 10000);
    kill(p.pid, SIGINT);
    EXPECT_EQ(wait_exit(p.pid), 0);
    close(p.out);
    EXPECT_NE(slurp(logfile).find("[frametest] Sample a checkinterval=1"), std::string::npos);
}

TEST_F(AgentTest, CallsOneMethod)
{
    Process p = spawn({agent, "call", "qx_frametest", "curinterval"}, stderr_path);
    std::vector<std::string> lines = read_lines(p.out, 1, 10000);
    EXPECT_EQ(wait_exit(p.pid), 0);
    close(p.out);
    EXPECT_EQ(lines, std::vector<std::string>{"0"});

    p = spawn({agent, "call", "qx_frametest", "CurInterval"}, stderr_path);
    EXPECT_EQ(wait_exit(p.pid), 6);
    close(p.out);
    EXPECT_NE(slurp(stderr_path).find("method failed with code 6"), std::string::npos);

    p = spawn({agent, "call", "qx_nosuchmodule", "curinterval"}, stderr_path);
    EXPECT_EQ(wait_exit(p.pid), 1);
    close(p.out);
}

} // namespace
