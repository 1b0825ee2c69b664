// The log pattern plug-in on real files, its poll loop on a virtual clock:
// match events from the rules' attributes, directives that fail alone, the
// file checks sent only when not normal, and rotation by renaming and by
// copy-and-truncate with every line reported exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qx_logpcre.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

const char kRules[] = "# disk failures are critical, under their own object\n"
                      "rule.regex=disk (\\w+) failed\n"
                      "rule.id=1\n"
                      "rule.msg=disk $1\n"
                      "rule.attribute=eventrc=2\n"
                      "rule.attribute=eventflags=0\n"
                      "rule.attribute=eventobjectname=APPERR\n"
                      "rule.regex=WARN (.*)\n"
                      "rule.msg=warn: $1\n"
                      "rule.regex=line (\\d+)\n"
                      "rule.msg=$1\n";

class LogPcrePlugin : public ::testing::Test {
protected:
    // Lines are read at the checks the virtual clock drives, not at once
    // when the file changes.
    LogPcrePlugin() { setenv("QUORIX_FILE_NOTIFY", "0", 1); }
    ~LogPcrePlugin() override { unsetenv("QUORIX_FILE_NOTIFY"); }
    void start(const std::string& directives, const std::string& rules = kRules)
    {
        home.write_etc("logpcre.rules", rules);
        home.write_etc("passive.conf", directives);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        ASSERT_TRUE(clock.clock.settle()); // the first pass ran at start
    }
    // Stops the plug-in and starts it again, as an agent restart does.
    void restart()
    {
        ASSERT_EQ(quorix_module_close(host.info()), 0);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        ASSERT_TRUE(clock.clock.settle());
    }
    void TearDown() override { EXPECT_EQ(quorix_module_close(host.info()), 0); }
    void pass() { ASSERT_TRUE(clock.clock.step(60000)); }
    void append(const std::string& text) { std::ofstream(log, std::ios::app) << text; }
    std::string watch(const std::string& attributes) { return "WatchLogPcre '" + log + "' " + attributes + "\n"; }
    // state/flags/object and the text of each event, the text's zero shown as |
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events()) {
            std::string text = e.text;
            for (char& c : text)
                c = c == '\0' ? '|' : c;
            out.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags) + "/" + e.object.value_or("-") +
                          " " + text);
        }
        return out;
    }
    // How often each numbered line was reported.
    std::map<int, int> numbered()
    {
        std::map<int, int> count;
        for (const qxtest::RecordedEvent& e : host.events())
            if (e.state == 0 && e.object == std::optional<std::string>("APP"))
                ++count[std::stoi(e.text)];
        return count;
    }

    qxtest::TempDir dir;
    std::string log = dir.file("app.log", "ERROR disk sda failed\n");
    qxtest::TempHome home;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
};

TEST_F(LogPcrePlugin, MatchesBecomeEventsFromTheRulesAttributes)
{
    start(watch("objectname=APP,matchobjectname=APPMATCH,checkinterval=1,prematch=ERROR|WARN"));
    EXPECT_STREQ(host.info()->name, "logpcre");
    const std::string rules = (home.root() / "etc" / "logpcre.rules").string();
    EXPECT_TRUE(host.has_log("Watching log '" + log + "' prematch='ERROR|WARN' rulefile='" + rules + "'\n"));
    EXPECT_TRUE(host.events().empty()); // lines before start are never read
    append("ERROR disk sdb failed\nINFO disk sdc failed\nWARN low memory\n");
    pass();
    EXPECT_EQ(sent(), (std::vector<std::string>{"2/0/APPERR disk sdb|", "0/1/APPMATCH warn: low memory|"}));
    for (const qxtest::RecordedEvent& e : host.events())
        EXPECT_EQ(e.carrier, 0); // sent singly
}

TEST_F(LogPcrePlugin, ChecksOnlyEveryCheckintervalAndCountsCycles)
{
    start(watch("objectname=APP,checkinterval=2,prematch=WARN"));
    append("WARN one\n");
    pass(); // cycle 2: checked
    append("WARN two\n");
    pass();
    EXPECT_EQ(sent(), std::vector<std::string>{"0/1/APP warn: one|"});
    pass();
    EXPECT_EQ(sent().size(), 2u);
    char* reply = nullptr;
    uint32_t length = 0;
    QuorixHeader header{};
    ASSERT_EQ(quorix_module_execute_method(const_cast<char*>("curinterval"), &header, &reply, &length), 0);
    EXPECT_EQ(std::string(reply, length), "4");
    std::free(reply);
}

TEST_F(LogPcrePlugin, DirectivesThatCannotBeSetUpAreDroppedAlone)
{
    std::string missing = dir.path("missing.log");
    start("WatchLogPcre '" + log + "' objectname=NOPRE,checkinterval=1\n" +
          "WatchLogPcre '" + log + "' objectname=BADPRE,prematch=(x\n" +
          "WatchLogPcre '" + log + "' objectname=NORULES,prematch=x,rulefile=/nonexistent/r.rules\n" +
          "WatchLogPcre '" + missing + "' objectname=MISSING,prematch=x\n" +
          "WatchLogPcre '" + log + "' checkinterval=1,prematch=WARN,x,objectname=IGNORED\n");
    EXPECT_TRUE(host.has_log("matchgroup_new(NOPRE); failed rc=22\n"));
    EXPECT_TRUE(host.has_log("matchgroup_new(BADPRE); failed rc=1\n"));
    EXPECT_TRUE(host.has_log("matchgroup_load_rule_file(NORULES); failed rc=2\n"));
    EXPECT_TRUE(host.has_log("inputsource_open(MISSING); failed rc=2\n"));
    EXPECT_EQ(module_data.loglist != nullptr ? module_data.loglist->next : nullptr, nullptr);
    append("WARN still watched\n");
    pass();
    EXPECT_EQ(sent(), std::vector<std::string>{"0/1/- warn: still watched|"});
}

TEST_F(LogPcrePlugin, FileChecksAreSentOnlyWhenNotNormal)
{
    start(watch("objectname=APP,checkinterval=1,warnsize=100,prematch=x"));
    pass();
    EXPECT_TRUE(host.events().empty());
    append(std::string(200, 'y') + "\n");
    pass();
    ASSERT_EQ(unlink(log.c_str()), 0);
    pass();
    EXPECT_EQ(sent(), (std::vector<std::string>{"1/1/APP " + log + ": size=223B|fsize=223;100;0\n",
                                                "1/1/APP " + log + ": " + std::strerror(ENOENT) + "\n"}));
}

// A writer appends numbered lines and reopens its file when asked, as a
// daemon does after logrotate renamed its log.  Each line is one write of 16
// bytes, so no line straddles a page and a reader never sees half of one.
class Writer {
public:
    static constexpr int kMaxLines = 200000;

    explicit Writer(const std::string& path) : path_(path)
    {
        fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        pthread_create(&thread_, nullptr, run, this);
    }
    ~Writer() { finish(); }
    // Stops the writer; the number of lines it wrote.
    int finish()
    {
        if (!stop_.exchange(true)) {
            pthread_join(thread_, nullptr);
            close(fd_);
        }
        return next_.load();
    }
    void reopen()
    {
        const int seen = reopened_.load();
        reopen_ = true;
        while (reopened_.load() == seen)
            sched_yield();
    }

private:
    static void* run(void* self)
    {
        auto* w = static_cast<Writer*>(self);
        while (!w->stop_) {
            if (w->reopen_.exchange(false)) {
                close(w->fd_);
                w->fd_ = open(w->path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                ++w->reopened_;
            }
            char line[17];
            std::snprintf(line, sizeof line, "INF line %06d\n", w->next_.load());
            if (w->next_.load() < kMaxLines && write(w->fd_, line, 16) == 16)
                ++w->next_;
            sched_yield();
        }
        return nullptr;
    }

    std::string path_;
    int fd_;
    pthread_t thread_;
    std::atomic<bool> stop_{false}, reopen_{false};
    std::atomic<int> reopened_{0}, next_{0};
};

TEST_F(LogPcrePlugin, RenameRotationWhileAWriterAppendsLosesNoLine)
{
    std::ofstream(log, std::ios::trunc).flush(); // the writer's lines start at offset 0
    start(watch("objectname=APP,checkinterval=1,prematch=line"));
    int written = 0;
    {
        Writer writer(log);
        for (int round = 0; round < 6; ++round) {
            pass();
            ASSERT_EQ(rename(log.c_str(), (log + "." + std::to_string(round)).c_str()), 0);
            if (round % 2 == 0)
                append(""); // created at once, as logrotate's "create" does
            pass(); // the writer still writes into the renamed file
            writer.reopen();
            pass();
        }
        written = writer.finish();
    }
    pass();
    pass();
    std::map<int, int> count = numbered();
    ASSERT_GT(written, 0);
    EXPECT_EQ(count.size(), static_cast<size_t>(written));
    for (const auto& [n, times] : count)
        ASSERT_EQ(times, 1) << "line " << n;
    EXPECT_EQ(count.rbegin()->first, written - 1);
}

// Appends count numbered lines, "INFO line N", to path.
void write_numbered(const std::string& path, int& n, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "INFO line " + std::to_string(n++) + "\n";
    std::ofstream(path, std::ios::app) << text;
}

// Each line exactly once, all n of them.
void expect_each_once(const std::map<int, int>& count, int n)
{
    EXPECT_EQ(count.size(), static_cast<size_t>(n));
    for (const auto& [line, times] : count)
        EXPECT_EQ(times, 1) << "line " << line;
}

TEST_F(LogPcrePlugin, CopyTruncateRotationLosesNoLine)
{
    start(watch("objectname=APP,checkinterval=1,prematch=line"));
    int n = 0;
    // Written again after the truncation: less than before, and past the
    // old size, which a size comparison cannot tell from plain growth.
    // The last round reads the log between the copy and the truncation.
    for (int after : {40, 250, 40, 40}) {
        write_numbered(log, n, 100);
        pass();
        write_numbered(log, n, 10); // lands in the copy only
        std::filesystem::copy_file(log, log + "." + std::to_string(n));
        if (after == 40 && n > 700) {
            pass();
            write_numbered(log, n, 10);
            std::filesystem::copy_file(log, log + ".99999", std::filesystem::copy_options::overwrite_existing);
        }
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        write_numbered(log, n, after);
        pass();
    }
    expect_each_once(numbered(), n);
}

TEST_F(LogPcrePlugin, ThreeRenameRotationsBetweenTwoPassesLoseNothing)
{
    // A compressed rotation and a rotated file older than the watch are
    // never read.
    std::ofstream(log + ".0") << "INFO line 999999\n";
    start(watch("objectname=APP,checkinterval=1,prematch=line"));
    int n = 0;
    write_numbered(log, n, 5);
    for (int r = 1; r <= 3; ++r) {
        for (int k = r - 1; k >= 1; --k)
            std::filesystem::rename(log + "." + std::to_string(k), log + "." + std::to_string(k + 1));
        std::filesystem::rename(log, log + ".1");
        write_numbered(log, n, 5);
    }
    std::ofstream(log + ".4.gz") << "INFO line 888888\n";
    pass();
    expect_each_once(numbered(), n);
    write_numbered(log + ".2", n, 1); // a writer still holding a rotated file
    pass();
    expect_each_once(numbered(), n);
}

TEST_F(LogPcrePlugin, ARestartContinuesWhereTheLastRunStood)
{
    std::ofstream(log, std::ios::trunc).flush();
    start(watch("objectname=APP,checkinterval=1,prematch=line"));
    int n = 0;
    write_numbered(log, n, 3);
    pass();
    std::ofstream(log, std::ios::app) << "INFO line " << n; // a line cut by the stop
    ASSERT_EQ(quorix_module_close(host.info()), 0);
    std::ofstream(log, std::ios::app) << "\n";
    ++n;
    write_numbered(log, n, 3); // written while the agent was down
    std::filesystem::rename(log, log + ".1");
    write_numbered(log, n, 3); // and rotated: the new file is read from its start
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    ASSERT_TRUE(clock.clock.settle());
    expect_each_once(numbered(), n);
    restart();
    pass();
    expect_each_once(numbered(), n);
    const std::string state = (home.root() / "var" / "follow.logpcre").string();
    EXPECT_TRUE(std::filesystem::exists(state));
}

TEST_F(LogPcrePlugin, ALinkSwitchedToAnOlderFileAndBack)
{
    const std::string a = dir.file("a.log"), b = dir.file("b.log", "INFO line 777777\n");
    ASSERT_EQ(unlink(log.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), log.c_str()), 0);
    usleep(100000); // b.log is older than any pass
    start(watch("objectname=APP,checkinterval=1,prematch=line"));
    int n = 0;
    write_numbered(a, n, 3);
    pass();
    const auto switch_to = [&](const std::string& target) {
        ASSERT_EQ(unlink(log.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    };
    switch_to(b);
    pass(); // b's history is not read
    EXPECT_TRUE(host.has_log(log + ": a file older than the previous pass took the path; it is followed from its "
                                   "size 17\n"));
    write_numbered(b, n, 3);
    pass();
    switch_to(a); // a is known: followed on from where it stood
    write_numbered(a, n, 3);
    pass();
    expect_each_once(numbered(), n);
}

TEST_F(LogPcrePlugin, StopEndsAPassBetweenTwoLinesAndTheRestIsReadAfterARestart)
{
    // The first rule costs about as much as the library allows on every line.
    const std::string rules = "rule.regex=(a+)+$\nrule.msg=never\nrule.regex=line (\\d+)\nrule.msg=$1\n";
    start(watch("objectname=APP,checkinterval=1,prematch=line"), rules);
    std::string text;
    const int total = 100;
    for (int i = 0; i < total; ++i)
        text += "INFO line " + std::to_string(i) + " " + std::string(30, 'a') + "b\n";
    append(text);
    clock.clock.advance(60000);
    ASSERT_TRUE(host.wait_for_events(1, 10000)); // the pass is under way
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(quorix_module_close(host.info()), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(took, 3.0); // not the whole pass
    const size_t before = host.events().size();
    EXPECT_LT(before, static_cast<size_t>(total));
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    ASSERT_TRUE(clock.clock.settle(1, 120000));
    while (host.events().size() < static_cast<size_t>(total) && clock.clock.step(60000, 1))
        ;
    expect_each_once(numbered(), total);
}

TEST_F(LogPcrePlugin, RulesThatAreSkippedAndRuleFilesThatAreNoneAreLogged)
{
    const std::string folder = dir.dir("rules.d");
    start("WatchLogPcre '" + log + "' objectname=BAD,prematch=x\n" + "WatchLogPcre '" + log +
              "' objectname=FOLDER,prematch=x,rulefile=" + folder + "\n",
          "rule.regex=(open\nrule.regex=fine\n");
    const std::string rules = (home.root() / "etc" / "logpcre.rules").string();
    EXPECT_TRUE(host.has_log(rules + ": rule.regex=(open skipped: missing ) at offset 5\n"));
    EXPECT_TRUE(host.has_log("matchgroup_load_rule_file(FOLDER); failed rc=" + std::to_string(EISDIR) + "\n"));
}

} // namespace
