// The shared frame driven through its test plug-in: init, the fixed-cadence
// loop on a virtual clock, the method convention and close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qx_frametest.h"
#include "stop_signal.h"
#include "time_source.h"
#include "recording_host.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

class FrameTest : public ::testing::Test {
protected:
    void start(const std::string& passive)
    {
        home.write_etc("passive.conf", passive);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        ASSERT_TRUE(clock.clock.settle()); // in the start delay
    }
    void TearDown() override { EXPECT_EQ(quorix_module_close(host.info()), 0); }

    std::string curinterval()
    {
        QuorixHeader h{};
        char name[] = "curinterval";
        char* reply = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(quorix_module_execute_method(name, &h, &reply, &len), 0);
        std::string text(reply, len);
        std::free(reply);
        return text;
    }
    // The objects of the events carried by chain n.
    std::vector<std::string> chain_objects(int n)
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events()) {
            if (e.carrier == n)
                out.push_back(e.object.value_or("(null)") + "/" + std::to_string(e.flags));
        }
        return out;
    }
    SampleData& item(int index)
    {
        SList* n = module_data.samplelist;
        for (int i = 0; i < index; ++i)
            n = slist_get_next(n);
        return *static_cast<SampleData*>(slist_get_data(n));
    }

    qxtest::TempHome home;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
};

// QUORIX_TIME_SCALE only ever speeds polls up: no value, 0 included, holds
// them (an agent started with it would check nothing and say nothing).
TEST(TimeScale, OnlyPositiveFiniteNumbersAreRead)
{
    const struct {
        const char* text;
        double scale;
    } cases[] = {{nullptr, 1}, {"", 1},    {"0", 1},        {"0.0", 1}, {"-60", 1}, {"1e999", 1},
                 {"inf", 1},   {"nan", 1}, {"60 ", 1},      {"60", 60}, {"0.5", 0.5}, {"1000000000", 1e9}};
    for (const auto& c : cases)
        EXPECT_EQ(qx::read_time_scale(c.text), c.scale) << (c.text != nullptr ? c.text : "(unset)");
}

TEST_F(FrameTest, InitNamesTheModuleLogsAndCountsCycles)
{
    start("WatchSample 'a' checkinterval=1\n");
    EXPECT_STREQ(host.info()->name, "frametest");
    EXPECT_EQ(module_data.pollinterval, 60u);
    EXPECT_TRUE(host.has_log("Sample a checkinterval=1\n"));
    EXPECT_EQ(curinterval(), "0");
    ASSERT_TRUE(clock.clock.step(2000));
    EXPECT_EQ(curinterval(), "1");
    ASSERT_TRUE(clock.clock.step(60000));
    ASSERT_TRUE(clock.clock.step(60000));
    EXPECT_EQ(curinterval(), "3");
}

TEST_F(FrameTest, ItemsAreCheckedEveryCheckintervalPassesInOneChainPerPass)
{
    start("WatchSample 'one' objectname=ONE,checkinterval=1\n"
          "WatchSample 'three' objectname=THREE,checkinterval=3\n"
          "WatchSample 'never' objectname=NEVER,checkinterval=0\n");
    ASSERT_TRUE(clock.clock.step(1999));
    EXPECT_TRUE(host.events().empty()); // still in the start delay
    ASSERT_TRUE(clock.clock.step(1));
    for (int pass = 2; pass <= 6; ++pass)
        ASSERT_TRUE(clock.clock.step(60000));
    EXPECT_EQ(host.chains_closed(), 6);
    EXPECT_EQ(chain_objects(1), (std::vector<std::string>{"ONE/0"}));
    EXPECT_EQ(chain_objects(3), (std::vector<std::string>{"ONE/0", "THREE/0"}));
    EXPECT_EQ(chain_objects(6), (std::vector<std::string>{"ONE/0", "THREE/0"}));
    EXPECT_EQ(host.events().size(), 8u);
}

TEST_F(FrameTest, APassWithNoDueItemSendsNothing)
{
    start("WatchSample 'two' checkinterval=2\n");
    ASSERT_TRUE(clock.clock.step(2000));
    EXPECT_EQ(host.chains_closed(), 0);
    ASSERT_TRUE(clock.clock.step(60000));
    EXPECT_EQ(host.chains_closed(), 1);
}

TEST_F(FrameTest, SampleAndChangeAcrossStateChanges)
{
    start("WatchSample 'x' objectname=X,checkinterval=1,state=1\n");
    ASSERT_TRUE(clock.clock.step(2000));
    ASSERT_TRUE(clock.clock.step(60000));
    item(0).state = 0; // between passes the poll thread is waiting
    ASSERT_TRUE(clock.clock.step(60000));
    std::vector<std::string> sent;
    for (const qxtest::RecordedEvent& e : host.events())
        sent.push_back(std::to_string(e.state) + "/" + std::to_string(e.flags));
    EXPECT_EQ(sent, (std::vector<std::string>{"1/0", "1/1", "1/0", "0/0", "0/1"}));
    EXPECT_EQ(host.events()[0].text, "x: state=1|sample=1;1;2\n");
}

TEST_F(FrameTest, MissingConfigurationStartsWithNoItems)
{
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    ASSERT_TRUE(clock.clock.settle());
    EXPECT_EQ(module_data.samplelist, nullptr);
    ASSERT_TRUE(clock.clock.step(2000));
    EXPECT_EQ(curinterval(), "1");
    EXPECT_TRUE(host.events().empty());
}

TEST(FrameEntryPoints, NullArgumentsGiveOne)
{
    EXPECT_EQ(quorix_module_init(nullptr), 1);
    EXPECT_EQ(quorix_module_close(nullptr), 1);
}

TEST(FrameClose, JoinsAThreadThatIsMidWait)
{
    // The real time source: the thread sits in its 2 s start delay and then
    // in a 60 s wait; close must end either at once.
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchSample 'a' checkinterval=1\n");
    qxtest::RecordingHost host;
    ASSERT_EQ(quorix_module_init(host.info()), 0);
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    EXPECT_EQ(module_data.samplelist, nullptr);
    EXPECT_EQ(quorix_module_close(host.info()), 0); // a second close is harmless
}

TEST_F(FrameTest, ASecondInitIsRefusedAndLeavesTheRunningInstanceAlone)
{
    start("WatchSample 'a' objectname=A,checkinterval=1\n");
    SList* items = module_data.samplelist;
    qxtest::RecordingHost second;
    EXPECT_EQ(quorix_module_init(second.info()), 5);
    EXPECT_TRUE(second.has_log("Already running: a second init of frametest is refused.\n"));
    EXPECT_EQ(module_data.moduleinfo, host.info());
    EXPECT_EQ(module_data.samplelist, items);
    ASSERT_TRUE(clock.clock.step(2000));
    EXPECT_EQ(host.events().size(), 1u); // the first instance goes on
    EXPECT_TRUE(second.events().empty());
}

TEST_F(FrameTest, TheStartLineShowsTheSystemsThreadId)
{
    start("");
    std::string tid;
    for (const std::string& line : host.logs()) {
        if (line.rfind("Started poll thread (tid=", 0) == 0)
            tid = line.substr(25, line.find(')') - 25);
    }
    ASSERT_FALSE(tid.empty());
    EXPECT_GT(std::stol(tid), 0);
    EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + tid)) << tid; // a thread of this process
    EXPECT_NE(std::stol(tid), static_cast<long>(getpid()));
}

TEST(WaitInSlices, EndsOnItsOutcomeItsTimeoutOrAStop)
{
    struct Flag final : qx::StopSignal {
        bool set = false;
        bool requested() const override { return set; }
    } stop;
    EXPECT_EQ(qx::wait_in_slices(&stop, 0, [](int) { return false; }), qx::WaitOutcome::TimedOut);
    EXPECT_EQ(qx::wait_in_slices(&stop, 1000, [](int) { return true; }), qx::WaitOutcome::Ready);
    EXPECT_EQ(qx::wait_in_slices(nullptr, 150, [](int ms) {
                  usleep(static_cast<useconds_t>(ms) * 1000);
                  return false;
              }),
              qx::WaitOutcome::TimedOut);
    // A wait of any length, even beyond the clock's range, ends on the stop.
    int slices = 0;
    const auto third_slice_stops = [&](int ms) {
        EXPECT_LE(ms, qx::kStopSliceMs);
        stop.set = ++slices == 3;
        return false;
    };
    EXPECT_EQ(qx::wait_in_slices(&stop, INT64_MAX, third_slice_stops), qx::WaitOutcome::Stopped);
    EXPECT_EQ(slices, 3);
}

} // namespace
