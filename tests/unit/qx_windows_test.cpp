// The Windows system plug-in through scripted counters, disks and services,
// pass by pass on a virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "fake_seams.h"
#include "qx_windows.h"
#include "recording_host.h"
#include "temp_home.h"
#include "virtual_clock.h"
#include "windows_checks.h"

namespace {

const std::string kUser = "\\Processor(_Total)\\% User Time";
const std::string kPriv = "\\Processor(_Total)\\% Privileged Time";
const std::string kIdle = "\\Processor(_Total)\\% Idle Time";
const std::string kLoad = "\\Fake\\Load";

TEST(CounterState, ThresholdTable)
{
    // Each case gives the four thresholds, the value tested against them and the state expected
    // back: 0 for none, 1 for warning, 2 for critical.
    struct Case {
        double warnmin, critmin, warnmax, critmax, value;
        uint32_t state;
    };
    // A maximum is reached at equality: 80 against warnmax 80 gives 1, and 79.99 gives 0. A
    // minimum is reached at or below it: 100 against critmin 100 gives 2. A threshold of zero is
    // not applied, so the all-zero rows stay at 0 even for -5 or 1e9. In {0, 3, 5, 0, 7}, 7 passes
    // warnmax 5 but lies above critmin 3, so it stays at 1. In {0, 10, 5, 0, 7}, critmin 10 takes
    // it to 2.
    const Case cases[] = {
        {0, 0, 80, 90, 80.00, 1},  {0, 0, 80, 90, 79.99, 0},   {0, 0, 80, 90, 90.00, 2},
        {200, 100, 0, 0, 150, 1},  {200, 100, 0, 0, 100, 2},   {200, 100, 0, 0, 201, 0},
        {0, 0, 0, 0, 0, 0},        {0, 0, 0, 0, -5, 0},        {0, 0, 0, 0, 1e9, 0},
        {50, 0, 40, 0, 45, 1},     {0, 3, 5, 0, 7, 1},         {0, 10, 5, 0, 7, 2}, // the minimum rules come last
    };
    for (const Case& c : cases) {
        PdhCounter pc{};
        pc.warnmin = c.warnmin;
        pc.critmin = c.critmin;
        pc.warnmax = c.warnmax;
        pc.critmax = c.critmax;
        // The value is printed with any failure, so a failing row can be told from the others.
        EXPECT_EQ(qxwin::counter_state(pc, c.value), c.state) << c.value;
    }
}

TEST(CounterAverage, OverTheSlotsThatHoldASample)
{
    // The second argument is the slot count. The average skips NaN slots: with the first slot NaN
    // it is (2+3+4+5)/4 = 3.5.
    double slots[5] = {1, 2, 3, 4, 5};
    PdhCounter pc{};
    pc.sample = slots;
    EXPECT_DOUBLE_EQ(*qxwin::counter_average(pc, 5), 3.0);
    slots[0] = std::nan("");
    EXPECT_DOUBLE_EQ(*qxwin::counter_average(pc, 5), 3.5);
    for (double& s : slots)
        s = std::nan("");
    // With no slot holding a sample, and with no sample array at all, there is no average rather
    // than a zero.
    EXPECT_FALSE(qxwin::counter_average(pc, 5).has_value());
    pc.sample = nullptr;
    EXPECT_FALSE(qxwin::counter_average(pc, 5).has_value());
}

TEST(DiskState, LevelsOfZeroApply)
{
    DiskData d{};
    d.warnmax = 90;
    d.critmax = 95;
    EXPECT_EQ(qxwin::disk_state(d, 89.99), 0u);
    EXPECT_EQ(qxwin::disk_state(d, 90.0), 1u);
    EXPECT_EQ(qxwin::disk_state(d, 95.0), 2u);
    d.warnmax = 0;
    EXPECT_EQ(qxwin::disk_state(d, 0.0), 1u);
}

class WindowsPlugin : public ::testing::Test {
protected:
    // Every test starts with the three processor counters that feed the SYSCPU report, at 10%
    // user, 5% privileged and 85% idle.
    void SetUp() override { counters.values = {{kUser, 10}, {kPriv, 5}, {kIdle, 85}}; }
    // Close must also return 0 when the test has already closed the module.
    void TearDown() override { EXPECT_EQ(quorix_module_close(host.info()), 0); }

    // Init with conf as passive.conf, then the start delay and the first pass.
    void start(const std::string& conf)
    {
        // The file is written before init because init is what reads the configuration.
        home.write_etc("passive.conf", conf);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        // settle lets the poll thread reach its wait before the clock moves. The 2000 ms step then
        // covers the start delay and runs the first pass, so after start() one pass has run.
        ASSERT_TRUE(clock.clock.settle());
        ASSERT_TRUE(clock.clock.step(2000));
    }
    void passes(int n)
    {
        // Each 60000 ms step runs exactly one pass, and the step must succeed for the test to go
        // on.
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(clock.clock.step(60000));
    }
    // Events as "state/flags object text", sent singly or chained.
    std::vector<std::string> sent(bool with_cpu = false)
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events()) {
            // SYSCPU reports are left out by default so that most tests see only the objects they
            // configure.
            if (!with_cpu && e.object == "SYSCPU")
                continue;
            out.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags) + " " + e.object.value_or("(null)") +
                          " " + e.text);
        }
        // Clearing means each call returns only the events since the last call.
        host.clear();
        return out;
    }
    std::string call(const char* method, const char* arg, int* rc)
    {
        QuorixHeader nh{};
        quorix_header_set_argdata(&nh, method, arg);
        char* reply = nullptr;
        uint32_t len = 0;
        *rc = quorix_module_execute_method(const_cast<char*>(method), &nh, &reply, &len);
        std::string text = reply != nullptr ? std::string(reply, len) : "";
        std::free(reply);
        return text;
    }

    qxtest::TempHome home;
    qxtest::FakeCounters counters;
    qxtest::FakeDisks disks;
    qxtest::FakeServices services;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
};

using Events = std::vector<std::string>;

// Passes one to four collect samples and pass five evaluates, so a period is five passes. Every
// period sends flags 0, and a change of state adds flags 1.
TEST_F(WindowsPlugin, CounterReportsEveryPeriodAndAgainOnAChange)
{
    counters.values[kLoad] = 80;
    start("WatchCounter '" + kLoad + "' objectname=LOAD,warnmax=80,critmax=90\n");
    EXPECT_STREQ(host.info()->name, "windows");
    EXPECT_TRUE(host.has_log("Added counter '" + kLoad + "'(objectname='LOAD')\n"));
    passes(3);
    // start() ran one pass and passes(3) three more, so four passes have run.
    EXPECT_EQ(sent(), Events{}); // no evaluation before the fifth pass
    passes(1);
    const std::string at80 = " LOAD " + kLoad + " is at 80.00|gauge=80.00;0.00;0.00;80.00;90.00";
    // The first evaluation moves the state from 0 to 1, so the flags-1 copy appears as well. The
    // figures after '|' are value;warnmin;critmin;warnmax;critmax.
    EXPECT_EQ(sent(), (Events{"1/0" + at80, "1/1" + at80}));
    passes(5);
    // The state is unchanged at 1, so only the periodic copy is sent.
    EXPECT_EQ(sent(), (Events{"1/0" + at80}));
    counters.values[kLoad] = 90;
    passes(5);
    const std::string at90 = " LOAD " + kLoad + " is at 90.00|gauge=90.00;0.00;0.00;80.00;90.00";
    // Five passes at 90 average to 90, which reaches critmax 90.
    EXPECT_EQ(sent(), (Events{"2/0" + at90, "2/1" + at90}));
    counters.values[kLoad] = 10;
    passes(5);
    const std::string at10 = " LOAD " + kLoad + " is at 10.00|gauge=10.00;0.00;0.00;80.00;90.00";
    EXPECT_EQ(sent(), (Events{"0/0" + at10, "0/1" + at10}));
}

TEST_F(WindowsPlugin, TheAverageOfFivePassesAndMinimumThresholds)
{
    counters.values[kLoad] = 100;
    start("WatchCounter '" + kLoad + "' objectname=MEMFREE,warnmin=200,critmin=100\n");
    passes(1);
    counters.values[kLoad] = 200;
    // One pass ran at start and one more at 100, then three at 200, so (100+100+200+200+200)/5 =
    // 160. That is at or below warnmin 200 but above critmin 100, so the state is 1.
    passes(3); // 100, 100, 200, 200, 200: 160
    EXPECT_EQ(sent(), (Events{"1/0 MEMFREE " + kLoad + " is at 160.00|gauge=160.00;200.00;100.00;0.00;0.00",
                              "1/1 MEMFREE " + kLoad + " is at 160.00|gauge=160.00;200.00;100.00;0.00;0.00"}));
}

TEST_F(WindowsPlugin, CountersWithoutThresholdsOrObjectName)
{
    counters.values[kLoad] = 5;
    counters.values["\\Fake\\Quiet"] = 7;
    // Of these two lines, only the first gives an objectname.
    start("WatchCounter '" + kLoad + "' objectname=Z\nWatchCounter '\\Fake\\Quiet'\n");
    passes(4);
    // The counter without an objectname sends nothing. Z has no thresholds and stays at state 0,
    // so with no change there is no flags-1 copy.
    EXPECT_EQ(sent(), (Events{"0/0 Z " + kLoad + " is at 5.00|gauge=5.00;0.00;0.00;0.00;0.00"}));
}

TEST_F(WindowsPlugin, SystemCpuReportAndASysCpuCounterReplacingAFigure)
{
    counters.values["\\Processor(1)\\% User Time"] = 40;
    // A counter named SYSCPU supplies the user figure of the system CPU report in place of the
    // _Total counter.
    start("WatchCounter '\\Processor(1)\\% User Time' objectname=SYSCPU,warnmax=1\n");
    passes(4);
    const std::vector<qxtest::RecordedEvent> events = host.events();
    ASSERT_EQ(events.size(), 1u); // a SYSCPU counter is never held against thresholds
    EXPECT_EQ(events[0].carrier, 0);  // sent singly
    EXPECT_EQ(events[0].flags, 0u);
    EXPECT_EQ(events[0].state, 0u);
    EXPECT_EQ(events[0].object, "SYSCPU");
    // 40 comes from the SYSCPU counter, while 5 and 85 still come from the _Total counters.
    EXPECT_EQ(events[0].text, "System CPU: 40.00% user, 5.00% system, 85.00% idle, 0.00% iowait, 0.00% nice"
                              "|syscpu=40.00;5.00;85.00;0.00;0.00");
}

TEST_F(WindowsPlugin, MissingIdleCounterIsDerivedAndDropped)
{
    // With the idle counter gone, idle is derived as 100 - 30 - 12.5 = 57.5.
    counters.values.erase(kIdle);
    counters.values[kUser] = 30;
    counters.values[kPriv] = 12.5;
    start("WatchCounter '\\Nowhere\\At All' objectname=N\n");
    EXPECT_TRUE(host.has_log("Counter '" + kIdle + "' not available.\n"));
    // A counter that cannot be added is logged and dropped, so N never reports.
    EXPECT_TRUE(host.has_log("Counter '\\Nowhere\\At All' not available.\n"));
    passes(4);
    EXPECT_EQ(sent(true), (Events{"0/0 SYSCPU System CPU: 30.00% user, 12.50% system, 57.50% idle, 0.00% iowait, "
                                  "0.00% nice|syscpu=30.00;12.50;57.50;0.00;0.00"}));
}

TEST_F(WindowsPlugin, FailedReadsStoreNoSample)
{
    counters.values[kLoad] = 50;
    // This counter can be added but gives no reading, so it reports state 3 with no figures.
    counters.offered_without_value = {"\\Fake\\Broken"};
    start("WatchCounter '" + kLoad + "' objectname=L\nWatchCounter '\\Fake\\Broken' objectname=B,warnmax=1\n");
    counters.values.erase(kLoad); // four reads fail: the one sample stands
    passes(4);
    // L averages its single stored sample, 50, because failed reads leave no sample. B goes from 0
    // to 3, so it sends both copies.
    EXPECT_EQ(sent(), (Events{"0/0 L " + kLoad + " is at 50.00|gauge=50.00;0.00;0.00;0.00;0.00",
                              "3/0 B \\Fake\\Broken has no value", "3/1 B \\Fake\\Broken has no value"}));
}

TEST_F(WindowsPlugin, AnUnopenedQueryLeavesCountersUnsampled)
{
    // With no query opened, nothing is ever sampled: the CPU report shows 0 user, 0 system and 100
    // idle, and L reports 0.00 at state 0.
    counters.open_fails = true;
    start("WatchCounter '" + kLoad + "' objectname=L\n");
    EXPECT_TRUE(host.has_log("Error opening PDH query.\n"));
    passes(4);
    EXPECT_EQ(sent(true), (Events{"0/0 SYSCPU System CPU: 0.00% user, 0.00% system, 100.00% idle, 0.00% iowait, "
                                  "0.00% nice|syscpu=0.00;0.00;100.00;0.00;0.00",
                                  "0/0 L " + kLoad + " is at 0.00|gauge=0.00;0.00;0.00;0.00;0.00"}));
}

TEST_F(WindowsPlugin, DiskLevelsAndOverrides)
{
    // Each disk lists path, total and free. The fourth field false marks a size that cannot be
    // read.
    disks.disks = {{"C:\\", 1000000000000ULL, 100000000000ULL},
                   {"D:\\", 100, 5},
                   {"E:\\", 100, 100},
                   {"F:\\", 0, 0, false}};
    start("WatchDisk 'D:\\' objectname=DATA\n"
          "WatchDisk 'E:\\' warnmax=0\n"
          "WatchDisk 'c:\\' warnmax=1\n"
          "WatchDisk 'Q:\\' objectname=NONE\n");
    EXPECT_TRUE(host.has_log("Altering defaults for D:\\\n"));
    EXPECT_TRUE(host.has_log("D:\\: objectname=DATA\n"));
    EXPECT_TRUE(host.has_log("E:\\: warnmax=0.000000\n"));
    EXPECT_FALSE(host.has_log("Altering defaults for c:\\\n"));
    passes(4);
    const std::string c = " C:\\MOUNT Filesystem C:\\ is at 90.00%|filesystem=90.00;90.00;95.00;900000000;1000000000";
    const std::string d = " D:\\DATA Filesystem D:\\ is at 95.00%|filesystem=95.00;90.00;95.00;0;0";
    const std::string e = " E:\\MOUNT Filesystem E:\\ is at 0.00%|filesystem=0.00;0.00;95.00;0;0";
    const std::string f = " F:\\MOUNT Filesystem F:\\: size cannot be read";
    EXPECT_EQ(sent(), (Events{"1/0" + c, "1/1" + c, "2/0" + d, "2/1" + d, "1/0" + e, "1/1" + e, "3/0" + f, "3/1" + f}));
}

TEST_F(WindowsPlugin, DisksFollowTheMountTable)
{
    // Further fields: readable, read-only, an optional free figure available to ordinary users,
    // and mounted.
    disks.disks = {{"/", 1000000, 500000},
                   {"/mnt/gone", 1000000, 900000},                 // unmounted after the start
                   {"/snap/app/1", 100000, 0, true, true},          // read-only image: left out
                   {"/media/ro", 100000, 0, true, true},            // read-only, asked for
                   {"/srv/full", 1000000, 50000, true, false, 0},   // only the root reserve is free
                   {"/mnt/later", 1000000, 100000, true, false, std::nullopt, false}};
    // Only a read-only filesystem that the configuration names with readonly=1 is watched.
    start("WatchDisk '/media/ro' objectname=RO,readonly=1\n"
          "WatchDisk '/mnt/later' objectname=LATER,warnmax=50\n"
          "WatchDisk '/srv/full' warnmax=yes\n"); // refused: the defaults stay
    // A value that cannot be read discards the whole line. /srv/full below still shows warnmax
    // 90.00.
    EXPECT_TRUE(host.has_log("Line for '/srv/full': warnmax=yes cannot be read; the line is skipped\n"));
    disks.disks[1].mounted = false; // its figures still read: the parent's, as statvfs would give them
    disks.disks[5].mounted = true;
    passes(4);
    const std::string root = "/MOUNT Filesystem / is at 50.00%|filesystem=50.00;90.00;95.00;500;1000";
    const std::string gone = "/mnt/goneMOUNT Filesystem /mnt/gone is not mounted";
    const std::string ro = "/media/roRO Filesystem /media/ro is at 100.00%|filesystem=100.00;90.00;95.00;100;100";
    // Used is 1000000 - 50000, so 950, but the percentage uses the available 0, which gives 100%
    // and state 2.
    const std::string full = "/srv/fullMOUNT Filesystem /srv/full is at 100.00%|filesystem=100.00;90.00;95.00;950;1000";
    // /mnt/later was unmounted at start and joins once mounted. Its 90% reaches the warnmax of 50
    // set for it.
    const std::string later = "/mnt/laterLATER Filesystem /mnt/later is at 90.00%|filesystem=90.00;50.00;95.00;900;1000";
    // A disk that joins the list comes after those it had.
    EXPECT_EQ(sent(), (Events{"0/0 " + root, "3/0 " + gone, "3/1 " + gone, "2/0 " + full, "2/1 " + full, "2/0 " + ro,
                              "2/1 " + ro, "1/0 " + later, "1/1 " + later}));
    // Mounted again: its own figures, never its parent's.
    disks.disks[1].mounted = true;
    // Five more passes make a full period.
    passes(5);
    const std::string back = "/mnt/goneMOUNT Filesystem /mnt/gone is at 10.00%|filesystem=10.00;90.00;95.00;100;1000";
    const Events again = sent();
    // Six events: root, gone with both copies for its change from 3 to 0, and full, ro and later,
    // unchanged.
    ASSERT_EQ(again.size(), 6u);
    // 900000 of 1000000 free gives 10% used and figures of 100 and 1000.
    EXPECT_EQ(again[1], "0/0 " + back);
    EXPECT_EQ(again[2], "0/1 " + back);
}

// A watched disk remounted read-only (the kernel's answer to disk errors)
// refuses every write: critical while it stays so, never dropped in silence.
TEST_F(WindowsPlugin, ADiskRemountedReadOnlyIsCritical)
{
    disks.disks = {{"/data", 1000000, 500000}};
    start("");
    passes(4);
    const std::string figures = "/dataMOUNT Filesystem /data is at 50.00%|filesystem=50.00;90.00;95.00;500;1000";
    EXPECT_EQ(sent(), (Events{"0/0 " + figures}));
    // The disk keeps its size figures, but the read-only mount alone makes it critical.
    disks.disks[0].readonly = true;
    passes(5);
    const std::string ro = "/dataMOUNT Filesystem /data is mounted read-only";
    EXPECT_EQ(sent(), (Events{"2/0 " + ro, "2/1 " + ro}));
    disks.disks[0].readonly = false;
    passes(5);
    // Returning to 0 is a change, so both copies are sent.
    EXPECT_EQ(sent(), (Events{"0/0 " + figures, "0/1 " + figures}));
}

TEST_F(WindowsPlugin, ALongMountPointKeepsTheFiguresInTheText)
{
    // The path is longer than the text can hold and ends with a newline and a '|', which must not
    // break the event format.
    const std::string deep = "/mnt/" + std::string(300, 'd') + "/end\n|x";
    disks.disks = {{deep, 1000, 500}};
    start("");
    passes(4);
    const Events events = sent();
    ASSERT_EQ(events.size(), 1u);
    // The figures after '|' survive whole, computed as 500/1000 = 0 and 1000/1000 = 1.
    EXPECT_NE(events[0].find(" is at 50.00%|filesystem=50.00;90.00;95.00;0;1"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(" Filesystem /mnt/ddd"), std::string::npos) << events[0];
    // The text keeps the start and end of the path and joins them with the multi-byte marker in
    // the middle.
    EXPECT_NE(events[0].find("d\xe2\x80\xa6" "d"), std::string::npos) << events[0];
    // The newline and the '|' each show as '?' in the text.
    EXPECT_NE(events[0].find(std::string(10, 'd') + "/end??x is at"), std::string::npos) << events[0];
    // The object name keeps the full path, with the same substitutions, followed by MOUNT.
    EXPECT_NE(events[0].find(" /mnt/" + std::string(300, 'd') + "/end??xMOUNT "), std::string::npos) << events[0];
    EXPECT_EQ(events[0].find('\n'), std::string::npos);
}

TEST_F(WindowsPlugin, AConfigurationThatCannotBeReadIsLogged)
{
    home.write_etc("other.conf", ""); // an etc folder without passive.conf
    // A missing configuration file does not fail init. It is logged with the full path and the
    // system error text.
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    EXPECT_TRUE(host.has_log("Cannot read configuration file " + (home.root() / "etc" / "passive.conf").string() +
                             ": " + std::strerror(ENOENT) + "\n"));
}

TEST_F(WindowsPlugin, NoFixedDiskNoDiskEvents)
{
    start("");
    passes(4);
    EXPECT_EQ(sent(), Events{});
    // With no disk found, the disk list is never allocated.
    EXPECT_EQ(module_data.disklist, nullptr);
}

TEST_F(WindowsPlugin, RunningServiceReportsAtTheEndOfEachPeriod)
{
    // Status fields are state, exit code and pid. State 4 is shown as Running.
    services.services["Spooler"].status = {4, 0, 42};
    start("WatchService 'Spooler' objectname=SPOOLER,restart=1\n");
    EXPECT_TRUE(host.has_log("Watching service Spooler: restart=1\n"));
    passes(3);
    EXPECT_EQ(sent(), Events{});
    passes(1);
    // A running service reports only at the end of a period, always with flags 1 and state 0.
    EXPECT_EQ(sent(), (Events{"0/1 SPOOLER Spooler(pid=42): current state is Running"}));
    passes(5);
    EXPECT_EQ(sent(), (Events{"0/1 SPOOLER Spooler(pid=42): current state is Running"}));
}

TEST_F(WindowsPlugin, StoppedServicesByExitCode)
{
    // State 1 is Stopped and state 7 is Paused. The exit code decides whether a restart is tried.
    services.services["clean"].status = {1, 0, 0};
    services.services["crash"].status = {1, 1067, 0};
    services.services["keep"].status = {1, 1067, 0};
    services.services["paused"].status = {7, 5, 0};
    services.services["stuck"].status = {1, 3, 0};
    services.services["stuck"].start_fails = true;
    start("WatchService 'clean' objectname=A,restart=1\n"
          "WatchService 'crash' objectname=B,restart=1\n"
          "WatchService 'keep' objectname=C\n"
          "WatchService 'paused' objectname=D,restart=1\n"
          "WatchService 'stuck' objectname=E,restart=1\n");
    // Down services report on the first pass at once with state 2. An exit code of 0 counts as a
    // manual stop and is never restarted, even with restart=1. A nonzero code is restarted only if
    // restart=1, and a failed start gets its own text.
    EXPECT_EQ(sent(), (Events{"2/1 A clean: Stopped manually. Will not be restarted!",
                              "2/1 B crash: current state is Stopped (rc=1067). Restarting.",
                              "2/1 C keep: current state is Stopped (rc=1067). NOT Restarting.",
                              "2/1 D paused: current state is Paused (rc=5). Restarting.",
                              "2/1 E stuck: Error while attempting to restart."}));
    // Start attempts follow the configuration order.
    EXPECT_EQ(services.starts, (std::vector<std::string>{"crash", "paused", "stuck"}));
    // The restarted service runs again: a change, reported at once.
    services.services["crash"].status = {4, 0, 77};
    services.starts.clear();
    passes(1);
    EXPECT_EQ(sent(), (Events{"0/1 B crash(pid=77): current state is Running"}));
    // The running service is a change and is sent at once. The other down services wait for the
    // period's end before the next attempt.
    EXPECT_TRUE(services.starts.empty()); // the others are still down: the next attempt ends the period
    passes(3);
    // One pass at start, one above and three here make the fifth pass, where paused and stuck are
    // tried again.
    EXPECT_EQ(services.starts, (std::vector<std::string>{"paused", "stuck"}));
}

TEST_F(WindowsPlugin, ServiceFailuresAreStateThreeEveryPass)
{
    services.services["locked"].open_error = 5;
    services.services["vague"].query_error = 6;
    start("WatchService 'Spoler' objectname=S\nWatchService 'locked' objectname=L\n"
          "WatchService 'vague' objectname=V\n");
    // A misspelt name, an open error and a query error each give state 3 with the error code, on
    // every pass.
    const Events each{"3/1 S Spoler: Unknown service name", "3/1 L locked: Service could not be opened (rc=5)",
                      "3/1 V vague: Error querying service status (rc=6)"};
    EXPECT_EQ(sent(), each);
    passes(1);
    EXPECT_EQ(sent(), each);
}

TEST_F(WindowsPlugin, NoServiceManager)
{
    services.manager_fails = true;
    start("WatchService 'Spooler' objectname=S\n");
    // Without the service control manager, one SYSEVENT event stands for all the watched services.
    EXPECT_EQ(sent(), (Events{"3/1 SYSEVENT Error opening service control manager."}));
}

TEST_F(WindowsPlugin, AttributeRunsEndAtABlankAndAtAnUnknownName)
{
    counters.values[kLoad] = 10;
    counters.values["\\Fake\\Two"] = 10;
    // After "X," the blank ends the attribute run, so warnmax=5 is not read. On the second line
    // the unknown foo ends the run before objectname, so Y never exists. The # line is ignored.
    start("WatchCounter '" + kLoad + "' objectname=X, warnmax=5\n"
          "WatchCounter '\\Fake\\Two' foo=1,objectname=Y,warnmax=5\n"
          "#WatchCounter '\\Fake\\Two' objectname=Z\n");
    passes(4);
    EXPECT_EQ(sent(), (Events{"0/0 X " + kLoad + " is at 10.00|gauge=10.00;0.00;0.00;0.00;0.00"}));
}

TEST_F(WindowsPlugin, Methods)
{
    counters.values[kLoad] = 12.5;
    start("");
    int rc = -1;
    // The count includes the call being answered, and one pass has run.
    EXPECT_EQ(call("modstatus", "", &rc), "Module status: methodcalls=1 pollintervals=1");
    EXPECT_EQ(rc, 0);
    // Method names are case-sensitive: an unknown name returns 6 and an empty reply.
    EXPECT_EQ(call("ModStatus", "", &rc), "");
    EXPECT_EQ(rc, 6);
    // The value is printed with six decimals.
    EXPECT_EQ(call("pdhquery", kLoad.c_str(), &rc), "12.500000");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(call("pdhquery", "\\No\\Such", &rc), "");
    EXPECT_EQ(rc, 5);
    passes(2);
    // Five calls, failed ones included, and three passes.
    EXPECT_EQ(call("modstatus", "", &rc), "Module status: methodcalls=5 pollintervals=3");
    // Each pdhquery closes its own query, so only the poll thread's query stays open.
    EXPECT_EQ(counters.open_queries, 1); // the private queries were closed

    QuorixHeader nh{};
    quorix_header_set_argdata(&nh, "reloadconfig", "");
    // The reply and length hold junk on purpose: reloadconfig must reset both.
    char* reply = reinterpret_cast<char*>(1);
    uint32_t len = 7;
    EXPECT_EQ(quorix_module_execute_method(const_cast<char*>("reloadconfig"), &nh, &reply, &len), 0);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(nh.status, 0u); // the header is left untouched

    // A null method, or a null info for init or close, returns 1.
    EXPECT_EQ(quorix_module_execute_method(nullptr, &nh, &reply, &len), 1);
    EXPECT_EQ(quorix_module_init(nullptr), 1);
    EXPECT_EQ(quorix_module_close(nullptr), 1);
}

TEST_F(WindowsPlugin, ReloadRebuildsTheListsAndStartsAFreshPeriod)
{
    counters.values[kLoad] = 95;
    disks.disks = {{"C:\\", 100, 50}};
    start("WatchService 'one' objectname=ONE\n");
    // With start's pass, that makes three. Each one reports the unknown service.
    passes(2); // three passes into the period
    EXPECT_EQ(sent(), (Events{"3/1 ONE one: Unknown service name", "3/1 ONE one: Unknown service name",
                              "3/1 ONE one: Unknown service name"}));
    services.services["two"].status = {1, 0, 0};
    home.write_etc("passive.conf", "WatchCounter '" + kLoad + "' objectname=L,warnmax=90\n"
                                   "WatchService 'two' objectname=TWO\n");
    int rc = -1;
    call("reloadconfig", "", &rc);
    EXPECT_EQ(rc, 0);
    // The reload runs a pass at once instead of waiting for the next step.
    ASSERT_TRUE(host.wait_for_events(1, 10000)); // the reload and a pass at once, without waiting
    ASSERT_TRUE(clock.clock.settle());
    EXPECT_TRUE(host.has_log("Poll thread is reloading configuration.\n"));
    EXPECT_TRUE(host.has_log("Poll thread has reloaded configuration.\n"));
    // The stopped service reports on the reload's pass. The counter needs five passes of the fresh
    // period.
    EXPECT_EQ(sent(), (Events{"2/1 TWO two: Stopped manually. Will not be restarted!"}));
    passes(3);
    // The unchanged stopped state is not sent again until the period ends.
    EXPECT_EQ(sent(), Events{}); // four passes into the fresh period
    passes(1);
    // At the fifth pass, 95 reaches warnmax 90, and C:\, at 50%, stays at 0.
    EXPECT_EQ(sent(), (Events{"2/1 TWO two: Stopped manually. Will not be restarted!",
                              "1/0 L " + kLoad + " is at 95.00|gauge=95.00;0.00;0.00;90.00;0.00",
                              "1/1 L " + kLoad + " is at 95.00|gauge=95.00;0.00;0.00;90.00;0.00",
                              "0/0 C:\\MOUNT Filesystem C:\\ is at 50.00%|filesystem=50.00;90.00;95.00;0;0"}));
    // The reload replaced the poll thread's query without leaving the old one open.
    EXPECT_EQ(counters.open_queries, 1);
}

TEST_F(WindowsPlugin, AReloadAskedForDuringAReloadIsServed)
{
    start("WatchService 'x' objectname=X\n"); // an event every pass
    host.clear();
    int reloads = 0;
    // The hook runs while a reload lists disks and asks for a second reload from inside the first.
    disks.on_listing = [&] {
        if (++reloads == 1) { // the configuration may have changed again since
            int rc = -1;
            call("reloadconfig", "", &rc);
        }
    };
    int rc = -1;
    call("reloadconfig", "", &rc);
    ASSERT_TRUE(host.wait_for_events(2, 10000)); // a pass after each reload
    ASSERT_TRUE(clock.clock.settle());
    disks.on_listing = nullptr;
    // The second request was served, not lost: two listings and two completion logs.
    EXPECT_EQ(reloads, 2);
    int logged = 0;
    for (const std::string& line : host.logs())
        logged += line == "Poll thread has reloaded configuration.\n";
    EXPECT_EQ(logged, 2);
}

TEST_F(WindowsPlugin, CloseStopsTheThreadWhichFreesEverything)
{
    disks.disks = {{"C:\\", 100, 50}};
    start("WatchService 'one' objectname=ONE\nWatchCounter '" + kLoad + "' objectname=L\n");
    EXPECT_NE(module_data.counterlist, nullptr);
    // Close waits for the poll thread, which frees every list and closes its query before close
    // returns.
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    EXPECT_TRUE(host.has_log("Poll thread is exiting(requested).\n"));
    EXPECT_EQ(module_data.counterlist, nullptr);
    EXPECT_EQ(module_data.disklist, nullptr);
    EXPECT_EQ(module_data.servicelist, nullptr);
    EXPECT_EQ(counters.open_queries, 0);
}

TEST_F(WindowsPlugin, CloseDuringTheStartDelay)
{
    home.write_etc("passive.conf", "");
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    // After settle the thread is still in the start delay, and close ends it there with nothing
    // left open or allocated.
    ASSERT_TRUE(clock.clock.settle());
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    EXPECT_EQ(counters.open_queries, 0);
    EXPECT_EQ(module_data.counterlist, nullptr);
}

} // namespace
