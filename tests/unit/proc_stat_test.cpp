// The /proc/stat figures behind the Linux processor counters.
#include <gtest/gtest.h>

#include "proc_stat.h"

namespace {

using qxwin::procfs::CpuShare;
using qxwin::procfs::CpuTimes;

TEST(ProcStat, ProcessorsByTheirNumbersAndTheOtherFigures)
{
    // Processor 1 is offline: processor 2 keeps its number.
    const char text[] = "cpu  100 10 50 800 20 5 15 7 0 0\n"
                        "cpu0 60 5 30 400 10 3 7 3 0 0\n"
                        "cpu2 40 5 20 400 10 2 8 4 0 0\n"
                        "intr 12345 1 2 3\n"
                        "ctxt 987654321\n"
                        "btime 1700000000\n"
                        "processes 4242\n"
                        "procs_running 3\n"
                        "procs_blocked 0\n";
    qxwin::procfs::StatFigures f;
    qxwin::procfs::parse_stat(text, f);
    ASSERT_EQ(f.cpus.size(), 4u);
    EXPECT_EQ(f.processors, 2u);
    EXPECT_EQ(f.cpus[0].total(), 1000u); // steal (7) left out
    EXPECT_EQ(f.cpus[1].user, 60u);
    EXPECT_EQ(f.cpus[2].total(), 0u); // offline
    EXPECT_EQ(f.cpus[3].softirq, 8u);
    EXPECT_EQ(f.ctxt, 987654321u);
    EXPECT_EQ(f.procs_running, 3u);

    // Parsed again into the same figures: nothing of the last text is left.
    qxwin::procfs::parse_stat("cpu  1 2 3 4 5 6 7\n", f);
    EXPECT_EQ(f.cpus.size(), 1u);
    EXPECT_EQ(f.processors, 0u);
    EXPECT_EQ(f.ctxt, 0u);
}

TEST(ProcStat, TruncatedAndHostileText)
{
    qxwin::procfs::StatFigures f;
    for (const char* text : {"", "cpu", "cpu ", "cpu99999999999999999999 1 2\n", "cpu8192 1\n", "cpux 1 2 3\n",
                             "ctxt\nprocs_running x\n", "cpu  18446744073709551615 18446744073709551615\n"}) {
        qxwin::procfs::parse_stat(text, f);
        EXPECT_LE(f.cpus.size(), qxwin::procfs::kMostProcessors + 1) << text;
    }
    EXPECT_EQ(qxwin::procfs::number_after("MemTotal: 5 kB\nMemAvailable:   1234 kB\n", "MemAvailable:"), 1234u);
    EXPECT_EQ(qxwin::procfs::number_after("0.28 0.59 0.32 1/127 10180\n", "/"), 127u);
    EXPECT_EQ(qxwin::procfs::number_after("no marker", "/"), 0u);
}

TEST(ProcStat, SharesOfTheTimeBetweenTwoReadings)
{
    const CpuTimes a{100, 0, 50, 800, 50, 0, 0};
    struct Case {
        CpuTimes b;
        CpuShare which;
        bool ok;
        double percent;
    };
    const Case cases[] = {
        {{150, 10, 70, 900, 70, 0, 0}, CpuShare::User, true, 30},      // 60 of 200
        {{150, 10, 70, 900, 70, 0, 0}, CpuShare::Privileged, true, 10}, // 20 of 200
        {{150, 10, 70, 900, 70, 0, 0}, CpuShare::Idle, true, 60},       // 120 of 200
        {{150, 10, 70, 900, 70, 0, 0}, CpuShare::Busy, true, 40},
        {{100, 0, 50, 900, 40, 5, 5}, CpuShare::Idle, true, 90}, // iowait stepped back by 10: idle 100 - 10 of 100
        {{90, 0, 40, 1000, 50, 0, 0}, CpuShare::Idle, true, 100}, // others stepped back: 200 of 180 is kept at 100
        {{90, 0, 40, 1000, 50, 0, 0}, CpuShare::User, true, 0},   // and a part that stepped back is 0
        {{100, 0, 50, 800, 50, 0, 0}, CpuShare::User, false, 0},  // no time passed
        {{0, 0, 0, 0, 0, 0, 0}, CpuShare::User, false, 0},        // counters restarted
    };
    for (const Case& c : cases) {
        double percent = -1;
        EXPECT_EQ(qxwin::procfs::cpu_share(a, c.b, c.which, &percent), c.ok);
        if (c.ok) {
            EXPECT_NEAR(percent, c.percent, 1e-9);
        }
    }
}

} // namespace
