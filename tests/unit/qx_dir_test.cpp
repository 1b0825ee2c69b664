// The directory watch plug-in: its judgement, its check on real directories
// and its poll cycle on a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dir_check.h"
#include "qx_dir.h"
#include "process.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

// One row of the judgement table: warn, crit, last and pct go into a zeroed DirData as
// warnentries, critentries, lastentries and changepct, count is the new entry count, and state is
// what judge_entries must return.
struct JudgeCase {
    uint32_t warn, crit, last;
    double pct;
    uint32_t count;
    uint32_t state;
};

// The rows bear out that a change is measured against warnentries, not against the last count. 50
// to 60 with warnentries 100 is 10 of 100, exactly 10 percent, so state 0, while 50 to 70 is 20
// percent and gives 1. With plain thresholds, 4 is under warn 5 and gives 0, 7 reaches it and
// gives 1, and 10 and 11 reach crit 10 and give 2.
TEST(DirJudge, ThresholdsAndChangeTable)
{
    const JudgeCase cases[] = {
        {5, 10, 0, 0, 4, 0},      {5, 10, 0, 0, 7, 1},     {5, 10, 0, 0, 10, 2},   {5, 10, 0, 0, 11, 2},
        {100, 0, 0, 10, 50, 1},   {100, 0, 50, 10, 50, 0}, {100, 0, 50, 10, 70, 1}, // the 50, 50, 70 sequence
        {100, 0, 50, 10, 60, 0},  // exactly 10 percent is not more than 10
        {100, 0, 50, 5, 40, 1},   {100, 0, 40, 5, 50, 1},   // falling and rising alike
        {100, 20, 30, 10, 25, 2}, // critical stays critical whatever the change
        {0, 0, 7, 10, 8, 1},      {0, 0, 7, 10, 7, 0},      // warnentries 0: any change is infinite
        {0, 0, 7, 0, 700, 0},     // no thresholds at all
    };
    for (const JudgeCase& c : cases) {
        // Zero-initialised, so each row starts from the same empty DirData and only the four
        // fields set below differ.
        DirData d{};
        d.warnentries = c.warn;
        d.critentries = c.crit;
        d.lastentries = c.last;
        d.changepct = c.pct;
        EXPECT_EQ(qxdir::judge_entries(d, c.count), c.state)
            << "warn=" << c.warn << " crit=" << c.crit << " last=" << c.last << " pct=" << c.pct << " count=" << c.count;
    }
}

struct Checked {
    qxdir::CheckOutcome outcome;
    std::string text;
};

// Runs check_directory once on path with the given thresholds. The path is copied into a local
// string because dirpath takes a writable char pointer, and the DirData lives only for this call.
// The 256-byte text buffer is copied into Checked, so the result outlives the call.
Checked check(qxtest::RecordingHost& host, const std::string& path, uint32_t warn = 5, uint32_t crit = 10)
{
    std::string p = path;
    DirData d{};
    d.dirpath = p.data();
    d.warnentries = warn;
    d.critentries = crit;
    char text[256];
    Checked c{qxdir::check_directory(host.info(), d, text, sizeof text), ""};
    c.text = text;
    return c;
}

// Only the directory's own entries count. The six files and sub make 7, while the two files inside
// sub are not counted, and neither is .hidden. With warn 5 and crit 10, a count of 7 gives state
// 1.
TEST(DirCheck, CountsVisibleEntriesOfTheDirectoryItself)
{
    qxtest::TempDir t;
    qxtest::RecordingHost host;
    for (int i = 0; i < 6; ++i)
        t.file("f" + std::to_string(i));
    t.file("sub/inner1");
    t.file("sub/inner2");
    t.file(".hidden");
    Checked c = check(host, t.path());
    EXPECT_EQ(c.outcome.count, 7u); // six files and sub
    EXPECT_EQ(c.outcome.state, 1u);
    EXPECT_EQ(c.text, t.path() + ": entries=7\n");
    for (int i = 7; i < 10; ++i)
        t.file("f" + std::to_string(i));
    EXPECT_EQ(check(host, t.path()).outcome.state, 2u); // 10 entries
}

// A missing path gives state 2, count 0 and the system's error text. A regular file fails earlier,
// when it is opened for the walk: it gets its own text and a log line carrying ENOTDIR as both
// number and text.
TEST(DirCheck, MissingDirectoryAndRegularFile)
{
    qxtest::TempDir t;
    qxtest::RecordingHost host;
    Checked c = check(host, t.path("gone"));
    EXPECT_EQ(c.outcome.state, 2u);
    EXPECT_EQ(c.outcome.count, 0u);
    EXPECT_EQ(c.text, t.path("gone") + ": " + std::strerror(ENOENT) + "\n");

    std::string file = t.file("plain");
    c = check(host, file);
    EXPECT_EQ(c.outcome.state, 2u);
    EXPECT_EQ(c.text, file + ": Failed to open directory for traversing.\n");
    EXPECT_TRUE(host.has_log("trav_open failed for dir " + file + " rc=" + std::to_string(ENOTDIR) + "(" +
                             std::strerror(ENOTDIR) + ")\n"));
}

// The link points at nothing, yet it counts as an entry, so 8 files and the link give 9. With warn
// 6 and crit 0, 9 gives state 1, so a crit of 0 raises nothing here.
TEST(DirCheck, ADanglingLinkIsCountedNotTakenForTheEnd)
{
    qxtest::TempDir t;
    qxtest::RecordingHost host;
    for (int i = 0; i < 8; ++i)
        t.file("f" + std::to_string(i));
    ASSERT_EQ(symlink(t.path("gone").c_str(), t.path("link").c_str()), 0);
    Checked c = check(host, t.path(), 6, 0);
    EXPECT_EQ(c.outcome.count, 9u);
    EXPECT_EQ(c.outcome.state, 1u);
    EXPECT_EQ(c.text, t.path() + ": entries=9\n");
}

// Mode 0744 lets other users read the names in shut but not reach its entries, so the check runs
// in a child under an unprivileged user. The result must be state 2 with count 0, and the text
// must name the entry that failed with EACCES.
TEST(DirCheck, AListableButUnsearchableDirectoryIsAFailureNotAZeroCount)
{
    qxtest::TempDir t;
    qxtest::RecordingHost host;
    t.file("shut/a");
    t.file("shut/b");
    chmod(t.path("shut").c_str(), 0744); // others may list it, not search it
    qxtest::ChildResult r = qxtest::run_unprivileged([&] {
        Checked c = check(host, t.path("shut"), 1, 0);
        return std::to_string(c.outcome.state) + "/" + std::to_string(c.outcome.count) + " " + c.text;
    });
    // The mode is given back before any skip, so the temporary directory can still be removed
    // afterwards.
    chmod(t.path("shut").c_str(), 0755);
    if (!r.ran)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    const std::string why = std::string(": ") + std::strerror(EACCES) + "\n";
    // Which entry the walk meets first is not fixed, so either a or b may be named.
    EXPECT_TRUE(r.output == "2/0 " + t.path("shut/a") + why || r.output == "2/0 " + t.path("shut/b") + why)
        << r.output;
}

TEST(DirCheck, ALongPathIsElidedSoTheCountStaysInTheText)
{
    qxtest::TempDir t;
    qxtest::RecordingHost host;
    // A path of 1,017 characters, in components the system accepts.
    std::string deep = t.path();
    // Each step adds a slash and 60 characters, 61 in all, and stops before the path would reach
    // 1,017. The last component then fills the path to exactly 1,017, its slash included.
    while (deep.size() + 61 < 1017)
        deep += "/" + std::string(60, 'n');
    deep += "/" + std::string(1017 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), 1017u);
    ASSERT_TRUE(std::filesystem::create_directories(deep));
    // t.file takes a path below the temporary root, so the root and its slash are cut off. The one
    // file x makes the count 1, which with warn 1 gives state 1.
    t.file(deep.substr(t.path().size() + 1) + "/x");
    Checked c = check(host, deep, 1, 0);
    EXPECT_EQ(c.outcome.state, 1u);
    // The text must fit the 256-byte buffer with room to spare. It must keep the start of the path
    // and the whole count at its end, and carry the elision bytes where the middle of the path was
    // left out.
    EXPECT_LT(c.text.size(), 255u);
    EXPECT_EQ(c.text.substr(c.text.size() - 12), ": entries=1\n") << c.text;
    EXPECT_EQ(c.text.rfind(t.path().substr(0, 20), 0), 0u) << c.text;
    EXPECT_NE(c.text.find("\xe2\x80\xa6"), std::string::npos) << c.text;
}

TEST(DirCheck, AStopEndsALongCountWithoutAResult)
{
    // A stop signal that is requested from the first look makes the check report stopped. The same
    // directory checked without a signal is counted in full, 3000 entries.
    struct Stopped final : qx::StopSignal {
        bool requested() const override { return true; }
    } stop;
    qxtest::TempDir t;
    qxtest::RecordingHost host;
    for (int i = 0; i < 3000; ++i)
        t.file("f" + std::to_string(i));
    std::string p = t.path();
    DirData d{};
    d.dirpath = p.data();
    char text[256];
    EXPECT_TRUE(qxdir::check_directory(host.info(), d, text, sizeof text, &stop).stopped);
    EXPECT_FALSE(qxdir::check_directory(host.info(), d, text, sizeof text).stopped);
    EXPECT_EQ(std::string(text), p + ": entries=3000\n");
}

// Runs the whole plug-in. start writes a WatchDir line to passive.conf, inits the module and moves
// the virtual clock past the start delay and the first pass; each pass then steps 60 seconds.
// TearDown closes the module before the members are destroyed.
class DirPlugin : public ::testing::Test {
protected:
    void start(const std::string& attributes)
    {
        home.write_etc("passive.conf", "WatchDir '" + dir.path() + "' " + attributes + "\n");
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        ASSERT_TRUE(clock.clock.settle());
        ASSERT_TRUE(clock.clock.step(2000)); // the start delay and the first pass
    }
    void TearDown() override { EXPECT_EQ(quorix_module_close(host.info()), 0); }
    void pass() { ASSERT_TRUE(clock.clock.step(60000)); }
    // The files counter carries on across calls, so names never repeat and each call adds n new
    // entries.
    void fill(int n)
    {
        for (int i = 0; i < n; ++i)
            dir.file("f" + std::to_string(files++));
    }
    // Each sent event as state/flags text, in the order sent.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events())
            out.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags) + " " + e.text);
        return out;
    }

    qxtest::TempDir dir;
    qxtest::TempHome home;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    int files = 0;
};

// With warnentries 100 and changepct 10, 50 entries against the starting last count of 0 is a
// change of 50 percent, so the first pass sends state 1. Every event, the normal ones too, goes
// out with flags 1.
TEST_F(DirPlugin, ReportsChangesOnlyWithFlagOne)
{
    fill(50);
    start("objectname=SPOOL,checkinterval=1,warnentries=100,changepct=10");
    EXPECT_STREQ(host.info()->name, "dir");
    EXPECT_TRUE(host.has_log("Watching dir='" + dir.path() +
                             "' checkinterval=1 warnentries=100 critentries=0 changepct=10.00\n"));
    pass();     // 50 again: back to 0
    fill(20);
    pass();     // 70: a change of 20 percent
    pass();     // 70 again: 0
    const std::string e = ": entries=";
    EXPECT_EQ(sent(), (std::vector<std::string>{"1/1 " + dir.path() + e + "50\n", "0/1 " + dir.path() + e + "50\n",
                                                "1/1 " + dir.path() + e + "70\n", "0/1 " + dir.path() + e + "70\n"}));
    // The objectname attribute becomes the object of the sent event.
    EXPECT_EQ(host.events()[0].object, "SPOOL");
}

// After the failed pass, the next 20 is judged against 0 again rather than against the 20 seen
// before. That is a 20 percent change of warnentries 100, so the state is 1 once more.
TEST_F(DirPlugin, AFailedCheckResetsTheLastCount)
{
    fill(20);
    start("checkinterval=1,changepct=10,warnentries=100"); // 20 against 0: 20 percent
    pass();                                                 // 20 against 20: normal
    std::filesystem::rename(dir.path(), dir.path() + ".away");
    pass(); // missing
    std::filesystem::rename(dir.path() + ".away", dir.path());
    pass(); // 20 against 0 again
    const std::string entries = dir.path() + ": entries=20\n";
    EXPECT_EQ(sent(), (std::vector<std::string>{"1/1 " + entries, "0/1 " + entries,
                                                "2/1 " + dir.path() + ": " + std::strerror(ENOENT) + "\n",
                                                "1/1 " + entries}));
}

// With checkinterval=5 only every fifth pass checks. The first pass made by start counts as one,
// passes two to four send nothing, and the fifth sends one event and closes one chain.
TEST_F(DirPlugin, CheckintervalCountsPasses)
{
    fill(7);
    start("checkinterval=5,warnentries=5");
    for (int p = 2; p <= 4; ++p)
        pass();
    EXPECT_TRUE(host.events().empty());
    pass(); // the fifth pass
    EXPECT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.chains_closed(), 1);
}

// A WatchDir line with no object is skipped. A line with checkinterval=0 is kept as a list item
// but never checked: six passes over a missing directory, which would otherwise send state 2, send
// nothing.
TEST(DirPluginConfig, CheckintervalZeroNeverChecksAndLinesWithoutObjectAreSkipped)
{
    qxtest::TempDir dir;
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchDir\nWatchDir '" + dir.path("missing") + "' checkinterval=0\n");
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    ASSERT_TRUE(clock.clock.settle());
    for (int p = 0; p < 6; ++p)
        ASSERT_TRUE(clock.clock.step(p == 0 ? 2000 : 60000));
    EXPECT_TRUE(host.events().empty());
    int items = 0;
    // Counts the items the configuration left in the module's directory list.
    for (SList* n = module_data.dirlist; n != nullptr; n = slist_get_next(n))
        ++items;
    EXPECT_EQ(items, 1);
    EXPECT_EQ(quorix_module_close(host.info()), 0);
}

} // namespace
