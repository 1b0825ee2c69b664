// Both log plug-ins in the agent on one log while a writer rotates it every
// way a log is rotated, and the agent is stopped and started again twice
// (with a rotation while it is down): qx_logpcre reports every line exactly
// once, and qx_log's error events never name a line twice.  With SIGKILL in
// place of the stop, nothing is lost, and a line reported twice was
// reported by the run that was killed (after the last positions it kept).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

using qxtest::Process;

constexpr size_t kWriteSize = 4096;

// A writer that appends numbered lines in writes of 4096 bytes (so lines
// are cut across writes), as a buffered logger does, and flushes what it
// holds before it reopens its file after a rotation.
class ChunkedWriter {
public:
    explicit ChunkedWriter(std::string path) : path_(std::move(path)) { reopen(); }
    ~ChunkedWriter() { close(fd_); }
    void lines(int count)
    {
        for (int i = 0; i < count; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "line %07d ERR %07d\n", next_, next_);
            pending_ += line;
            ++next_;
        }
        while (pending_.size() >= kWriteSize) {
            ASSERT_EQ(write(fd_, pending_.data(), kWriteSize), static_cast<ssize_t>(kWriteSize));
            pending_.erase(0, kWriteSize);
        }
    }
    void flush()
    {
        ASSERT_EQ(write(fd_, pending_.data(), pending_.size()), static_cast<ssize_t>(pending_.size()));
        pending_.clear();
    }
    void reopen()
    {
        if (fd_ >= 0) {
            flush();
            close(fd_);
        }
        fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    }
    int written() const { return next_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string pending_;
    int next_ = 0;
};

// The numbers below n missing from seen, as ranges, for a failure message.
std::string missing(const std::map<int, int>& seen, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (seen.count(i) != 0)
            continue;
        int j = i;
        while (j + 1 < n && seen.count(j + 1) == 0)
            ++j;
        out += " " + std::to_string(i) + "-" + std::to_string(j);
        i = j;
    }
    return out;
}

// What one run of the agent reported.
struct AgentRun {
    std::map<int, int> lines;  // qx_logpcre: line number -> times
    std::map<int, int> errors; // qx_log: line number -> times
};

class LogTorture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUORIX_TIME_SCALE", "60", 1); // passes every second
        home.write_etc("quorixd.conf", "MODULE qx_logpcre\nMODULE qx_log\n");
        home.write_etc("logpcre.rules", "rule.regex=^line (\\d+)\nrule.msg=$1\n");
        home.write_etc("passive.conf", "WatchLogPcre '" + log + "' objectname=APP,checkinterval=1,prematch=line\n" +
                                           "WatchLog '" + log + "' objectname=LOG,checkinterval=1,errormatch=ERR\n");
        std::ofstream(other) << "line 9000000 ERR 9000000\n"; // history, never reported
        usleep(100000);                                       // older than the agent's first look
    }
    void TearDown() override
    {
        unsetenv("QUORIX_TIME_SCALE");
        unsetenv("QUORIX_FILE_NOTIFY");
    }

    void start_agent()
    {
        err = (home.root() / ("agent" + std::to_string(runs.size()) + ".err")).string();
        agent = std::make_unique<Process>(std::vector<std::string>{QX_BIN_DIR "/quorixd"}, err);
        runs.emplace_back();
        ASSERT_TRUE(wait_for_log("[log] Started poll thread")) << qxtest::slurp(err);
        // qx_log's first check has measured the file.
        bool checked = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!checked && std::chrono::steady_clock::now() < deadline) {
            const std::vector<std::string> got = agent->read_lines(1, 100);
            count(got);
            checked = !got.empty() && got[0].find("\"module\":\"log\"") != std::string::npos;
        }
        ASSERT_TRUE(checked);
    }
    void count(const std::vector<std::string>& events)
    {
        static const std::regex match(R"re("module":"logpcre".*"object":"APP","text":"(\d+))re");
        static const std::regex error(R"re("module":"log".*"text":"ERR (\d+))re");
        for (const std::string& line : events) {
            std::smatch m;
            if (std::regex_search(line, m, match)) {
                ++runs.back().lines[std::stoi(m[1])];
            } else if (std::regex_search(line, m, error)) {
                ++runs.back().errors[std::stoi(m[1])];
            }
        }
    }
    // Waits until the agent logged text, reading its events meanwhile (so
    // that it never waits for room in its output).
    bool wait_for_log(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (qxtest::slurp(err).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            count(agent->read_lines(256, 20));
        }
        return true;
    }
    // The agent's log lines but those of every check.
    std::string notes()
    {
        std::string out;
        std::istringstream in(qxtest::slurp(err));
        for (std::string line; std::getline(in, line);)
            if (line.find("Checking") == std::string::npos && line.find("Processing") == std::string::npos &&
                line.find("stat()") == std::string::npos)
                out += line + "\n";
        return out;
    }
    // Reads the agent's events until line last was reported (at most 20 s).
    void collect_until(int last)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (runs.back().lines.count(last) == 0 && std::chrono::steady_clock::now() < deadline)
            count(agent->read_lines(64, 100));
        std::map<int, int> all;
        for (const AgentRun& r : runs)
            for (const auto& [n, times] : r.lines)
                all[n] += times;
        EXPECT_EQ(runs.back().lines.count(last), 1u) << "line " << last << " did not come; missing:" << missing(all, last) << "\n"
                                             << notes();
    }
    void end_agent(int sig)
    {
        agent->signal(sig);
        count(agent->read_lines(static_cast<size_t>(-1), 10000));
        EXPECT_EQ(agent->wait(), sig == SIGKILL ? 128 + SIGKILL : 0);
        agent.reset();
    }
    // Renames log to log.1 (older rotations move up one) and lets the writer
    // open a new log.
    void rotate(ChunkedWriter& w)
    {
        w.flush();
        for (int k = rotations; k >= 1; --k)
            std::filesystem::rename(log + "." + std::to_string(k), log + "." + std::to_string(k + 1));
        std::filesystem::rename(log, log + ".1");
        ++rotations;
        w.reopen();
    }

    // The whole run, each restart ended with sig.
    void torture(int sig)
    {
        std::ofstream(log).flush();
        start_agent();
        ChunkedWriter w(log);
        w.lines(3000);
        collect_until(2000);
        for (int r = 0; r < 3; ++r) { // three rename rotations in a moment
            rotate(w);
            w.lines(400);
        }
        w.flush();
        collect_until(w.written() - 1);
        // copytruncate, then written again past the old size
        w.lines(500);
        w.flush();
        std::filesystem::copy_file(log, log + ".0");
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        w.lines(6000);
        w.flush();
        collect_until(w.written() - 1);
        // the path switched to an older file and back
        const std::string away = dir.path("away.log");
        w.flush();
        std::filesystem::rename(log, away);
        ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
        // An older file is followed from the size it has when it is found:
        // the writer goes on once both plug-ins found it.
        ASSERT_TRUE(wait_for_log("[logpcre] " + log + ": a file older")) << qxtest::slurp(err);
        ASSERT_TRUE(wait_for_log("[log] " + log + ": a file older")) << qxtest::slurp(err);
        w.reopen(); // now into the older file
        w.lines(300);
        w.flush();
        collect_until(w.written() - 1);
        ASSERT_EQ(unlink(log.c_str()), 0);
        std::filesystem::rename(away, log);
        w.reopen();
        w.lines(300);
        w.flush();
        collect_until(w.written() - 1);
        for (int restart = 0; restart < 2; ++restart) {
            w.lines(2000); // a stop in the middle of the stream
            end_agent(sig);
            w.lines(700); // written while the agent is down
            rotate(w);    // and rotated meanwhile
            w.lines(700);
            w.flush();
            start_agent();
            w.lines(1000);
            w.flush();
            collect_until(w.written() - 1);
        }
        end_agent(SIGINT);
        written = w.written();
    }

    qxtest::TempDir dir;
    qxtest::TempHome home;
    std::string log = dir.path("app.log");
    std::string other = dir.path("other.log");
    std::unique_ptr<Process> agent;
    std::string err; // the running agent's log
    std::vector<AgentRun> runs;
    int rotations = 0;
    int written = 0;
};

TEST_F(LogTorture, EveryLineOnceThroughRotationsAndRestarts)
{
    torture(SIGINT);
    std::map<int, int> all;
    for (const AgentRun& r : runs)
        for (const auto& [n, times] : r.lines)
            all[n] += times;
    EXPECT_EQ(all.size(), static_cast<size_t>(written)) << "lines lost or history read:" << missing(all, written);
    for (const auto& [n, times] : all)
        ASSERT_EQ(times, 1) << "line " << n;
    std::map<int, int> errors;
    for (const AgentRun& r : runs)
        for (const auto& [n, times] : r.errors)
            errors[n] += times;
    EXPECT_FALSE(errors.empty());
    for (const auto& [n, times] : errors)
        ASSERT_EQ(times, 1) << "qx_log named line " << n << " twice";
}

TEST_F(LogTorture, KilledAgentLosesNothingAndRepeatsOnlyWhatItsLastPassReported)
{
    setenv("QUORIX_FILE_NOTIFY", "0", 1); // passes at the checks only: rotations land between two
    torture(SIGKILL);
    std::map<int, int> all;
    for (const AgentRun& r : runs)
        for (const auto& [n, times] : r.lines)
            all[n] += times;
    EXPECT_EQ(all.size(), static_cast<size_t>(written)) << "lines lost or history read:" << missing(all, written);
    // A line reported twice was reported by a killed run and again by the
    // run after it; none comes twice within one run.
    std::map<int, std::vector<size_t>> reported_by;
    for (size_t i = 0; i < runs.size(); ++i) {
        for (const auto& [n, times] : runs[i].lines) {
            ASSERT_EQ(times, 1) << "line " << n << " twice in one run";
            reported_by[n].push_back(i);
        }
    }
    size_t repeated = 0;
    for (const auto& [n, by] : reported_by) {
        ASSERT_LE(by.size(), 2u) << "line " << n;
        if (by.size() == 2) {
            ++repeated;
            ASSERT_EQ(by[1], by[0] + 1) << "line " << n;
            ASSERT_LT(by[0], runs.size() - 1) << "line " << n; // the last run ended with a stop
        }
    }
    std::printf("lines reported again after a kill: %zu of %d\n", repeated, written);
}

// With real waits (a pass every 60 s), a matching line still becomes an
// event at once: the change notification wakes the plug-in.
TEST_F(LogTorture, ALineIsReadWhenWrittenNotAtTheNextCheck)
{
    setenv("QUORIX_TIME_SCALE", "1", 1);
    std::ofstream(log).flush();
    start_agent();
    ChunkedWriter w(log);
    w.lines(1);
    w.flush();
    collect_until(0); // long before the next check, 60 s away
    EXPECT_EQ(runs.back().lines.count(0), 1u);
    end_agent(SIGINT);
}

} // namespace
