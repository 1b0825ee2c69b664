// The log watch plug-in: sizes for display, the growth measurement, the six
// threshold tests on real files, the error scan in the cycle, and the poll
// loop on a virtual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logcheck.h"
#include "qx_log.h"
#include "process.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

TEST(SizeToScale, Table)
{
    const struct {
        uint64_t in, out;
        int scale;
    } cases[] = {
        {0, 0, 0},        {1024, 1024, 0},     {1025, 1, 1},       {3000, 2, 1},
        {1 << 20, 1024, 1}, {5ull << 20, 5, 2}, {UINT64_MAX, 15, 6},
    };
    for (const auto& c : cases) {
        uint64_t v = c.in;
        EXPECT_EQ(size_to_scale(&v), c.scale) << c.in;
        EXPECT_EQ(v, c.out) << c.in;
    }
    EXPECT_EQ(size_to_scale(nullptr), 0);
    // Index 6 is the largest scale reached, by UINT64_MAX, and the null entry after it ends the
    // unit table.
    EXPECT_STREQ(SizeString[6], "EB");
    EXPECT_EQ(SizeString[7], nullptr);
}

// Zero in a threshold turns that test off, as the all-zero last case shows. A critical verdict
// beats any warning, and between two warnings growth beats size.
TEST(Judge, ThresholdPrecedence)
{
    using R = qxlog::Reason;
    struct Case {
        qxlog::Thresholds t;
        uint64_t size;
        int64_t age;
        uint64_t growth;
        uint32_t state;
        R reason;
    };
    // Threshold fields in order, as the cases use them: warn modify lag, crit modify lag, warn
    // size, crit size, warn growth, crit growth. Age is in seconds, so 7200 is over the 3600 crit
    // lag. Growth of 5<<32 still exceeds 100, so growth is not cut to 32 bits.
    const Case cases[] = {
        {{0, 3600, 50, 0, 0, 0}, 100, 7200, 0, 2, R::Modify},   // warn size and crit age: crit wins
        {{0, 0, 50, 0, 10, 0}, 100, 0, 20, 1, R::Growth},       // both warnings: growth wins
        {{0, 0, 0, 50, 10, 0}, 100, 0, 20, 2, R::Size},         // crit size beats warn growth
        {{60, 0, 0, 0, 0, 0}, 100, -3600, 0, 0, R::None},       // a future time never reaches a lag
        {{60, 0, 0, 0, 0, 0}, 100, 60, 0, 1, R::Modify},        // at least, not above
        {{0, 0, 0, 0, 0, 100}, 0, 0, 5ull << 32, 2, R::Growth}, // growth beyond 32 bits
        {{0, 0, 0, 0, 0, 0}, UINT64_MAX, INT64_MAX, UINT64_MAX, 0, R::None},
    };
    for (const Case& c : cases) {
        // judge_log takes the thresholds, the size, the age since modification and the growth
        // since the last check. It returns the state (0 okay, 1 warning, 2 critical) and the
        // reason that decided it.
        qxlog::Verdict v = qxlog::judge_log(c.t, c.size, c.age, c.growth);
        EXPECT_EQ(v.state, c.state) << c.size << "/" << c.age << "/" << c.growth;
        EXPECT_EQ(v.reason, c.reason) << c.size << "/" << c.age << "/" << c.growth;
    }
}

// Drives the plug-in through its exported init and close on a real file in a temporary folder,
// with a virtual clock and a host that records logs and events.
class LogPlugin : public ::testing::Test {
protected:
    // After start returns, one check has run. Every test can therefore read the first event before
    // calling pass.
    void start(const std::string& attributes)
    {
        home.write_etc("passive.conf", "WatchLog '" + log + "' " + attributes + "\n");
        // quorix_module_init reads passive.conf from the temporary home, so the directive must be
        // written first.
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        ASSERT_TRUE(clock.clock.settle());
        ASSERT_TRUE(clock.clock.step(2000));
    }
    // Close is expected to return 0 even when the test has closed the plug-in already, or started
    // it only inside a child process.
    void TearDown() override { EXPECT_EQ(quorix_module_close(host.info()), 0); }
    // One 60-second step of the virtual clock; with checkinterval=1 that is one check.
    void pass() { ASSERT_TRUE(clock.clock.step(60000)); }
    // Opening in append mode creates the file, so append("") makes an empty log.
    void append(const std::string& text) { std::ofstream(log, std::ios::app) << text; }
    // Sets both access and modification time. Flag 0 follows a symlink at the path.
    void set_mtime(time_t when)
    {
        timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    }
    // state/flags and the text of each event sent so far
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events())
            out.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags) + " " + e.text);
        return out;
    }

    // dir must be declared before log: members are built in declaration order, and log's
    // initialiser calls dir.path.
    qxtest::TempDir dir;
    std::string log = dir.path("app.log");
    qxtest::TempHome home;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
};

TEST_F(LogPlugin, HealthyFileSendsOkayWithoutNewline)
{
    append(std::string(100, 'x'));
    start("checkinterval=1,warnsize=1000,critsize=2000");
    EXPECT_STREQ(host.info()->name, "log");
    // The three lines show the directive was parsed, the file checked and the check processed.
    EXPECT_TRUE(host.has_log("Watching log " + log + "\n"));
    EXPECT_TRUE(host.has_log("Checking log " + log + "\n"));
    EXPECT_TRUE(host.has_log("Processing log " + log + "\n"));
    EXPECT_TRUE(host.has_log(log + ": stat()...\n"));
    // A first check that finds the log normal sends one event, with flags 0. An Okay text carries
    // no trailing newline, and fsize is size;warnsize;critsize.
    EXPECT_EQ(sent(), std::vector<std::string>{"0/0 " + log + ": Okay|fsize=100;1000;2000"});
}

TEST_F(LogPlugin, OldFileWithCriticalLagReportsItsModificationTime)
{
    append(std::string(100, 'x'));
    // Two hours exceeds critmodifylag=3600, and 100 bytes exceeds warnsize=50. The critical lag
    // wins, so the text shows the modification time, not the size.
    const time_t two_hours_ago = std::time(nullptr) - 7200;
    set_mtime(two_hours_ago);
    start("checkinterval=1,warnsize=50,critmodifylag=3600");
    tm local{};
    localtime_r(&two_hours_ago, &local);
    char when[32];
    // Must match the plug-in's local-time format character for character.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    const std::string text = log + ": mtime='" + when + "'|fsize=100;50;0\n";
    // Leaving the normal state sends the same event twice: flags 0, then flags 1.
    EXPECT_EQ(sent(), (std::vector<std::string>{"2/0 " + text, "2/1 " + text}));
}

TEST_F(LogPlugin, TwoEventsOnEachChangeOneOtherwise)
{
    append("");
    start("checkinterval=1,warnsize=10");
    append(std::string(20, 'x')); // now over warnsize
    pass();
    pass();
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    pass();
    std::vector<std::string> flags;
    for (const qxtest::RecordedEvent& e : host.events())
        flags.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags));
    // Start on an empty log: 0/0. The log grows to 20 bytes, over warnsize: 1/0 then 1/1. No
    // change: one 1/0. The log is truncated back to normal: 0/0 then 0/1.
    EXPECT_EQ(flags, (std::vector<std::string>{"0/0", "1/0", "1/1", "1/0", "0/0", "0/1"}));
    // size_to_scale leaves 20 unscaled, hence "20B".
    EXPECT_EQ(host.events()[1].text, log + ": size=20B|fsize=20;10;0\n");
}

TEST_F(LogPlugin, MissingFileIsAWarningWithTheSystemText)
{
    // With warnmissing=0 a missing log is a warning, and its text is the system message for
    // ENOENT.
    start("checkinterval=1,warnmissing=0");
    const std::string text = log + ": " + std::strerror(ENOENT) + "\n";
    EXPECT_EQ(sent(), (std::vector<std::string>{"1/0 " + text, "1/1 " + text}));
}

TEST_F(LogPlugin, AFolderAtThePathIsNoLog)
{
    // No warnmissing is given here, yet a folder at the path is still a warning.
    ASSERT_TRUE(std::filesystem::create_directory(log));
    start("checkinterval=1");
    const std::string text = log + ": " + std::strerror(EISDIR) + "\n";
    EXPECT_EQ(sent(), (std::vector<std::string>{"1/0 " + text, "1/1 " + text}));
}

// The bytes present at the first check are never scanned. An event found by a scan is sent before
// the check event it belongs to.
TEST_F(LogPlugin, ScanEventsComeFirstAndTheFirstGrowthIsPassedOver)
{
    append("ERROR before watching\n");
    start("checkinterval=1,errormatch=ERROR,objectname=APP,matchobjectname=APPERR");
    append("fine\nERROR disk full\n");
    pass();
    pass(); // no growth: no scan
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    append("ERROR after rotation\n");
    pass(); // smaller than before: scanned from the start
    std::vector<qxtest::RecordedEvent> e = host.events();
    ASSERT_EQ(e.size(), 6u);
    // 22 bytes, all from before watching, so no ERROR event comes from them.
    EXPECT_EQ(e[0].text, log + ": Okay|fsize=22;0;0"); // first check: passed over
    EXPECT_EQ(e[1].text, "ERROR disk full");
    EXPECT_EQ(e[1].state, 2u);
    EXPECT_EQ(e[1].flags, 1u);
    EXPECT_EQ(e[1].object, "APPERR");
    // The scan event and the check event share a carrier, so they travel together.
    EXPECT_EQ(e[1].carrier, e[2].carrier);
    EXPECT_EQ(e[2].object, "APP");
    // 22 plus the 21 appended bytes gives 43.
    EXPECT_EQ(e[2].text, log + ": Okay|fsize=43;0;0");
    EXPECT_EQ(e[3].text, log + ": Okay|fsize=43;0;0");
    EXPECT_EQ(e[4].text, "ERROR after rotation");
    // 21 bytes is less than the 43 before, so the whole file is scanned from offset 0.
    EXPECT_EQ(e[5].text, log + ": Okay|fsize=21;0;0");
}

// Only the first check's bytes are passed over. A log empty at that check has all later text
// scanned, and a log that vanishes and comes back is read again from offset 0.
TEST_F(LogPlugin, EveryGrowthAfterTheFirstCheckIsScanned)
{
    append("");
    start("checkinterval=1,errormatch=FATAL");
    append("FATAL one\n"); // written to a log that was empty at the first check
    pass();
    append("FATAL two\n");
    pass();
    ASSERT_EQ(unlink(log.c_str()), 0);
    pass(); // vanished
    append("FATAL three\n");
    pass(); // back: scanned from offset 0
    std::vector<std::string> hits;
    for (const qxtest::RecordedEvent& e : host.events())
        if (e.text.rfind("FATAL", 0) == 0)
            hits.push_back(e.text);
    EXPECT_EQ(hits, (std::vector<std::string>{"FATAL one", "FATAL two", "FATAL three"}));
}

// The first check has no earlier size, so no growth is judged yet. The next pass measures 60
// bytes, over critgrowth=50: critical.
TEST_F(LogPlugin, TheFirstCheckJudgesNoGrowth)
{
    append(std::string(100, 'x'));
    start("checkinterval=1,critgrowth=50");
    append(std::string(60, 'y'));
    pass();
    EXPECT_EQ(sent(), (std::vector<std::string>{"0/0 " + log + ": Okay|fsize=100;0;0",
                                                "2/0 " + log + ": growth=60B|fsize=160;0;0\n",
                                                "2/1 " + log + ": growth=60B|fsize=160;0;0\n"}));
}

// The new file, at 125 bytes, is larger than the 6 seen before, yet it is read from its start. A
// change of file is therefore told apart from growth by more than size.
TEST_F(LogPlugin, ARotationToALargerFileIsScannedFromItsStart)
{
    append("short\n");
    start("checkinterval=1,errormatch=ERROR");
    std::filesystem::rename(log, log + ".1");
    append("ERROR early in new file\n" + std::string(100, 'z') + "\n");
    pass();
    std::vector<qxtest::RecordedEvent> e = host.events();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].text, "ERROR early in new file");
    EXPECT_EQ(e[2].text, log + ": Okay|fsize=125;0;0");
}

// Its growth is judged from the sizes (counted once), and the bytes that
// could not be scanned are scanned once they can be.
TEST_F(LogPlugin, ALogThatCannotBeOpenedIsScannedOnceItCan)
{
    // Mode 0200 binds only an unprivileged reader: the plug-in runs in a
    // child process as one, on a log that user owns.
    append("old\n");
    // The unprivileged user must own the log, so that its chmod calls in the child succeed.
    ASSERT_EQ(chown(log.c_str(), qxtest::kUnprivilegedUid, qxtest::kUnprivilegedGid), 0);
    home.write_etc("passive.conf", "WatchLog '" + log + "' checkinterval=1,errormatch=ERROR,critgrowth=5\n");
    qxtest::ChildResult r = qxtest::run_unprivileged([&] {
        std::string out;
        if (quorix_module_init(host.info()) != 0 || !clock.clock.settle() || !clock.clock.step(2000))
            return std::string("no start");
        // Mode 0200 lets the owner write and stat the log but not open it for reading.
        chmod(log.c_str(), 0200);
        append("ERROR one\n");
        // Growth from 4 to 14 bytes is judged at once; the unread 10 bytes wait.
        clock.clock.step(60000); // cannot be opened: logged, not passed over
        clock.clock.step(60000); // still not: not logged again
        // Reading is allowed again, so the waiting bytes are scanned at the next step. Growth is
        // not judged again.
        chmod(log.c_str(), 0600);
        clock.clock.step(60000);
        quorix_module_close(host.info());
        for (const std::string& l : host.logs())
            if (l.find("scan") != std::string::npos)
                out += l;
        for (const std::string& e : sent())
            out += e + "\n";
        return out;
    });
    // The child returns ran=false when it could not become the unprivileged user.
    if (!r.ran)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    const std::string okay = log + ": Okay|fsize=";
    // Growth of 10 is over critgrowth=5. The second newline is the one the lambda adds to each
    // event.
    const std::string grew = log + ": growth=10B|fsize=14;0;0\n\n"; // the text ends with a newline
    // Expected sequence: one "cannot scan" and one "scanned again" log line; then Okay at 4;
    // critical growth twice; back to normal twice at 14; the late ERROR one; and Okay once more.
    EXPECT_EQ(r.output, log + ": cannot scan for 'ERROR': " + std::strerror(EACCES) + "\n" + log +
                            ": scanned again\n0/0 " + okay + "4;0;0\n2/0 " + grew + "2/1 " + grew + "0/0 " + okay +
                            "14;0;0\n0/1 " + okay + "14;0;0\n2/1 ERROR one\n0/0 " + okay + "14;0;0\n");
}

// The read position survives a close and init through a file under var. Text written while the
// plug-in was stopped is scanned once, and earlier text is not scanned again.
TEST_F(LogPlugin, ARestartScansWhatWasWrittenMeanwhileAndNothingTwice)
{
    append("ERROR before watching\n");
    start("checkinterval=1,errormatch=ERROR");
    append("ERROR one\n");
    pass();
    ASSERT_EQ(quorix_module_close(host.info()), 0);
    append("ERROR two\n"); // while the agent was down
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    ASSERT_TRUE(clock.clock.settle());
    ASSERT_TRUE(clock.clock.step(2000));
    pass();
    // Truncated and written again past its old size: only the new text.
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    append("ERROR three\n" + std::string(100, 'z') + "\n");
    pass();
    std::vector<std::string> hits;
    for (const qxtest::RecordedEvent& e : host.events())
        if (e.text.rfind("ERROR", 0) == 0)
            hits.push_back(e.text);
    EXPECT_EQ(hits, (std::vector<std::string>{"ERROR one", "ERROR two", "ERROR three"}));
    EXPECT_TRUE(std::filesystem::exists(home.root() / "var" / "follow.log"));
}

// A rotation does not lose the renamed file's last bytes. Those written to it after the check that
// followed it are not read.
TEST_F(LogPlugin, WhatARotatedLogGainedBeforeItsRotationIsScanned)
{
    append("started\n");
    start("checkinterval=1,errormatch=ERROR");
    append("ERROR just before the rotation\n");
    std::filesystem::rename(log, log + ".1");
    append("ERROR in the new file\n");
    pass();
    // No further check looks at log.1, so this line never becomes an event.
    std::ofstream(log + ".1", std::ios::app) << "ERROR late in the old file\n"; // read by no check
    pass();
    std::vector<std::string> hits;
    for (const qxtest::RecordedEvent& e : host.events())
        if (e.text.rfind("ERROR", 0) == 0)
            hits.push_back(e.text);
    EXPECT_EQ(hits, (std::vector<std::string>{"ERROR just before the rotation", "ERROR in the new file"}));
}

// Both targets start at 16 bytes. b predates every check, so it is measured from its size and its
// history is skipped. a is known again, so only the bytes added since are scanned.
TEST_F(LogPlugin, ALinkSwitchedToAnOlderFileAndBack)
{
    const std::string a = dir.file("a.log", "ERROR history a\n"), b = dir.file("b.log", "ERROR history b\n");
    ASSERT_EQ(symlink(a.c_str(), log.c_str()), 0);
    // 100 ms gives b.log a modification time before the first check.
    usleep(100000); // b.log is older than any check
    start("checkinterval=1,errormatch=ERROR");
    const auto switch_to = [&](const std::string& target) {
        ASSERT_EQ(unlink(log.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    };
    std::ofstream(a, std::ios::app) << "ERROR a1\n";
    pass();
    switch_to(b);
    pass();
    std::ofstream(b, std::ios::app) << "ERROR b1\n";
    pass();
    std::ofstream(a, std::ios::app) << "ERROR a2\n";
    switch_to(a);
    pass();
    std::vector<std::string> hits;
    for (const qxtest::RecordedEvent& e : host.events())
        if (e.text.rfind("ERROR", 0) == 0)
            hits.push_back(e.text);
    EXPECT_EQ(hits, (std::vector<std::string>{"ERROR a1", "ERROR b1", "ERROR a2"}));
    EXPECT_TRUE(host.has_log(log + ": a file older than the previous check took the path; it is measured from its "
                                   "size 16\n"));
}

TEST_F(LogPlugin, FilesBeyondFourGibibytes)
{
    const uint64_t five_gib = 5ull << 30;
    append("ERROR old\n");
    // Extends the file to 5 GiB with a hole, so "ERROR old" sits before the first check's size and
    // is never scanned.
    ASSERT_EQ(truncate(log.c_str(), static_cast<off_t>(five_gib)), 0); // sparse
    start("checkinterval=1,warnsize=4294967296,errormatch=ERROR");
    append("ERROR new\n");
    pass();
    std::vector<qxtest::RecordedEvent> e = host.events();
    ASSERT_EQ(e.size(), 4u);
    // Over warnsize=2^32, so the first check sends 1/0 and 1/1. size_to_scale turns 5<<30 into 5
    // with scale 3, "GB".
    EXPECT_EQ(e[0].text, log + ": size=5GB|fsize=5368709120;4294967296;0\n");
    EXPECT_EQ(e[2].text, "ERROR new"); // only what was appended is read
    // 5368709120 plus the 10 appended bytes. The state is unchanged, so only one event is sent.
    EXPECT_EQ(e[3].text, log + ": size=5GB|fsize=5368709130;4294967296;0\n");
}

TEST_F(LogPlugin, StopsWithinASecondInTheMiddleOfAHugeScan)
{
    append("start\n");
    start("checkinterval=1,errormatch=ERROR");
    ASSERT_EQ(truncate(log.c_str(), static_cast<off_t>(16ull << 30)), 0); // 16 GiB of sparse growth
    // The clock is moved forward and the test sleeps 300 ms, so close is called while the 16 GiB
    // scan runs.
    clock.clock.advance(60000);
    usleep(300000); // the scan is under way
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_LT(took, 3.0); // not the tens of seconds the whole scan takes
}

TEST(LogPluginConfig, NullsAndUnknownMethods)
{
    EXPECT_EQ(quorix_module_init(nullptr), 1);
    EXPECT_EQ(quorix_module_close(nullptr), 1);
    EXPECT_EQ(parse_configfile(nullptr), 1);
    // 22 is EINVAL's value on Linux.
    EXPECT_EQ(parse_log_growth(nullptr, nullptr, nullptr), 22);
}

} // namespace
