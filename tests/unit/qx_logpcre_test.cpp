// The log pattern plug-in on real files, its poll loop on a virtual clock:
// match events from the rules' attributes, directives that fail alone, the
// file checks sent only when not normal, and rotation by renaming and by
// copy-and-truncate with every line reported exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
    void start(const std::string& directives)
    {
        home.write_etc("logpcre.rules", kRules);
        home.write_etc("passive.conf", directives);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        ASSERT_TRUE(clock.clock.settle()); // the first pass ran at start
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

TEST_F(LogPcrePlugin, CopyTruncateRotationLosesNoLine)
{
    start(watch("objectname=APP,checkinterval=1,prematch=line"));
    int n = 0;
    const auto write_lines = [&](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "INFO line " + std::to_string(n++) + "\n";
        append(text);
    };
    for (int round = 0; round < 3; ++round) {
        write_lines(100);
        pass();
        std::filesystem::copy_file(log, log + "." + std::to_string(round));
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        write_lines(40);
        pass();
    }
    std::map<int, int> count = numbered();
    EXPECT_EQ(count.size(), static_cast<size_t>(n));
    for (const auto& [line, times] : count)
        EXPECT_EQ(times, 1) << "line " << line;
}

} // namespace
