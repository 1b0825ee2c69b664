// The event log plug-in through scripted event logs and message files:
// configuration, the poll loop, the record walk, texts and states.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eventlog_fixture.h"
#include "eventlog_message.h"
#include "eventlog_positions.h"
#include "eventlog_records.h"
#include "method_call.h"
#include "qx_eventlog.h"
#include "recording_host.h"
#include "state_file.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

using qxtest::RecordFields;

// The full event id, which is what the message source is asked for. Its low 16 bits, 7036, are
// what the text shows after EventID=.
constexpr uint32_t kServiceStateId = 1073748860; // 0x40001B7C: event code 7036

// Message files of event sources: a message per full event id, with %1, %2,
// ... standing for the insertion strings; a message too long for the room
// is not found, as with the platform's formatter.
class ScriptedMessages final : public qxevl::MessageSource {
public:
    // Sources that have message files; a request for any other source is refused with
    // kNoMessageSource and a log line.
    std::set<std::string> registered;
    // Message patterns keyed by the full event id, not by the code shown in the text.
    std::map<uint32_t, std::string> messages;
    // Each event id looked up for a registered source, in order.
    std::vector<uint32_t> asked;

    // Returns the length of the expanded message, copied into out with its terminator. It returns
    // 0 when the id has no message, and also when text and terminator need more than room bytes,
    // just as when nothing is found. An unregistered source gets kNoMessageSource.
    int format(ModuleInfo* mi, const qxevl::MessageRequest& req, char* out, size_t room) override
    {
        if (registered.count(req.source) == 0) {
            vector_log_entry(mi, "no message files for %s\n", req.source);
            return qxevl::kNoMessageSource;
        }
        asked.push_back(req.eventid);
        auto it = messages.find(req.eventid);
        if (it == messages.end())
            return 0;
        const std::string text = expand(it->second, req);
        if (text.size() + 1 > room)
            return 0;
        std::memcpy(out, text.c_str(), text.size() + 1);
        return static_cast<int>(text.size());
    }
    // Every account lookup returns 1332 without writing a name.
    int account_name(const void*, uint32_t, char*, size_t) override { return 1332; }

private:
    // Replaces %n, where n is a single digit from 1 to ninserts, with insertion string n, and
    // keeps any other percent sign as it is. With inserts Spooler and running, "The %1 service
    // entered the %2 state." becomes "The Spooler service entered the running state."; a %3 there
    // would stay %3.
    static std::string expand(const std::string& pattern, const qxevl::MessageRequest& req)
    {
        std::string out;
        for (size_t i = 0; i < pattern.size(); ++i) {
            // Only one digit after the percent sign is read, so %10 becomes insertion 1 followed
            // by a 0.
            const int n = pattern[i] == '%' && i + 1 < pattern.size() ? pattern[i + 1] - '0' : 0;
            if (n >= 1 && n <= req.ninserts) {
                out += req.inserts[n - 1];
                ++i;
            } else {
                out += pattern[i];
            }
        }
        return out;
    }
};

// Runs the whole plug-in. SetUp installs the scripted logs and messages before init can use them.
// TearDown closes the module only if start ran, then removes both hooks, since the objects they
// point at die with the fixture.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qxevl::set_record_reader(&logs);
        qxevl::set_message_source(&messages);
        messages.registered = {"Service Control Manager", "Disk"};
        messages.messages[kServiceStateId] = "The %1 service entered the %2 state.\r\n";
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_EQ(quorix_module_close(host.info()), 0);
        }
        qxevl::set_record_reader(nullptr);
        qxevl::set_message_source(nullptr);
    }
    // Init on passive, then the start delay: the logs are open.
    void start(const std::string& passive)
    {
        home.write_etc("passive.conf", passive);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        started = true;
        ASSERT_TRUE(clock.clock.settle());
        ASSERT_TRUE(clock.clock.step(2000));
    }
    // Steps 15 seconds, the poll interval the plug-in is shown to run with, so each call is one
    // pass.
    void pass() { ASSERT_TRUE(clock.clock.step(15000)); }
    // The index-th watched log in configuration order; index must be below the number of items in
    // wellist.
    WEventLog& log(int index)
    {
        SList* n = module_data.wellist;
        for (int i = 0; i < index; ++i)
            n = slist_get_next(n);
        return *static_cast<WEventLog*>(slist_get_data(n));
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events())
            out.push_back(e.text);
        return out;
    }
    // Calls the curinterval method, expects return code 0 and gives back its reply text.
    std::string curinterval()
    {
        const qxtest::MethodResult r = qxtest::call_method(quorix_module_execute_method, "curinterval");
        EXPECT_EQ(r.rc, 0);
        return r.reply;
    }

    qxtest::TempHome home;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    qxtest::ScriptedLogs logs;
    ScriptedMessages messages;
    bool started = false;
};

// A service state record: full id kServiceStateId, information type, the Service Control Manager
// source registered in SetUp, and two insertion strings for the message pattern.
RecordFields service_state(const std::string& name, const std::string& state)
{
    return RecordFields{kServiceStateId, EVENTLOG_INFORMATION_TYPE, "Service Control Manager", {name, state}};
}

// Each attribute is logged as it is read, in line order. A commented line leaves no trace, and
// priority=5, an attribute the plug-in does not know, is refused twice: once as the name and once
// as the value.
TEST_F(EventLogTest, ConfigurationLogsEveryAttributeAndSkipsComments)
{
    logs.add_log("System");
    logs.add_log("Application");
    start("WatchEventLog 'System' objectname=SYSLOG,ignoreid=4624:4634,ignoresrc=VSS:Msi\n"
          "#WatchEventLog 'Commented' objectname=NO\n"
          "WatchEventLog 'Application' ignoreid=4624,priority=5\n");
    EXPECT_STREQ(host.info()->name, "eventlog");
    const std::vector<std::string> expected = {
        "Setting objectname = 'SYSLOG'\n",
        "Ignoring eventid 4624\n",
        "Ignoring eventid 4634\n",
        "Ignoring event source 'VSS'\n",
        "Ignoring event source 'Msi'\n",
        "Watching eventlog='System'\n",
        "Ignoring eventid 4624\n",
        "Invalid attribute (priority), skipping.\n",
        "Invalid attribute (5), skipping.\n",
        "Watching eventlog='Application'\n",
    };
    std::vector<std::string> lines = host.logs();
    // Only the leading lines are compared; later log lines are dropped.
    lines.resize(expected.size());
    EXPECT_EQ(lines, expected);
    // The id the host was told of for the started thread is a task of this process under /proc, so
    // it is the system's thread id.
    const long tid = host.started_thread_id(15);
    EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) << tid; // the system's id

    ASSERT_NE(module_data.wellist, nullptr);
    // Exactly two logs: the commented line added none.
    ASSERT_EQ(slist_get_next(slist_get_next(module_data.wellist)), nullptr);
    EXPECT_STREQ(log(0).objectname, "SYSLOG");
    for (int id : {4624, 4634})
        EXPECT_TRUE(avltree_exists(log(0).ignoreidtree, &id)) << id;
    const int other = 4625;
    EXPECT_FALSE(avltree_exists(log(0).ignoreidtree, &other));
    EXPECT_TRUE(avltree_exists(log(0).ignoresrctree, "VSS"));
    EXPECT_FALSE(avltree_exists(log(0).ignoresrctree, "vss")); // exact case
    // A line without objectname leaves it null.
    EXPECT_EQ(log(1).objectname, nullptr);
    EXPECT_EQ(module_data.pollinterval, 15u);
    // Init created the thread condition, the event and the event chain.
    EXPECT_NE(module_data.threadcond, nullptr);
    EXPECT_NE(module_data.event, nullptr);
    EXPECT_NE(module_data.eventchain, nullptr);
}

// One bad value refuses the whole line, valid ids beside it too: 1000:abc loses 1000 as well.
// 70000 and -1 fall outside 0 to 65535, and both ends of that range are accepted.
TEST_F(EventLogTest, EventIdsAreReadWholeOrTheLineIsRefused)
{
    logs.add_log("System");
    logs.add_log("Application");
    start("WatchEventLog 'Application' ignoreid=1000:abc\n"
          "WatchEventLog 'Application' ignoreid=70000\n"
          "WatchEventLog 'Application' ignoreid=-1\n"
          "WatchEventLog 'Application' ignoreid=12x\n"
          "WatchEventLog 'System' ignoreid=0:65535\n");
    for (const char* value : {"1000:abc", "70000", "-1", "12x"})
        EXPECT_TRUE(host.has_log(std::string("Line for 'Application': ignoreid=") + value +
                                 " cannot be read; the line is skipped\n"))
            << value;
    ASSERT_NE(module_data.wellist, nullptr);
    EXPECT_EQ(slist_get_next(module_data.wellist), nullptr); // only the readable line
    EXPECT_STREQ(log(0).sourcelog, "System");
    for (int id : {0, 65535})
        EXPECT_TRUE(avltree_exists(log(0).ignoreidtree, &id)) << id;
}

// With no passive.conf written, init fails, logs its return code and creates no event.
TEST_F(EventLogTest, MissingConfigurationFailsInit)
{
    const int rc = quorix_module_init(host.info());
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(host.has_log("An error occured while reading the config file. (rc=" + std::to_string(rc) + ")\n"));
    EXPECT_EQ(module_data.event, nullptr);
}

// A log that cannot be opened stays in the list with a null handle and is not read. The other log
// goes on reporting under its own object.
TEST_F(EventLogTest, LogThatCannotBeOpenedIsDisabledWhileTheOthersGoOn)
{
    logs.add_log("System");
    start("WatchEventLog 'NoSuchLog' objectname=NONE\nWatchEventLog 'System' objectname=SYS\n");
    EXPECT_TRUE(host.has_log("Watching eventlog='NoSuchLog'\n"));
    EXPECT_TRUE(host.has_log("Failed to open eventlog 'NoSuchLog', disabling it.\n"));
    EXPECT_EQ(log(0).loghandle, nullptr);
    logs.write("System", service_state("Spooler", "running"));
    pass();
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].object, "SYS");
    EXPECT_EQ(logs.reads(), 2); // the record, then the read that found the log caught up; the disabled log none
}

// curinterval is the number of passes since start, 0 right after the start delay. Any other method
// name, including one that differs only in case, gets return code 6.
TEST_F(EventLogTest, CurintervalCountsPasses)
{
    start("WatchEventLog 'System'\n");
    EXPECT_EQ(curinterval(), "0");
    for (int i = 0; i < 3; ++i)
        pass();
    EXPECT_EQ(curinterval(), "3");
    for (const char* other : {"reloadconfig", "modstatus", "CurInterval"})
        EXPECT_EQ(qxtest::call_method(quorix_module_execute_method, other).rc, 6) << other;
}

// lastevent is 101 after the one record written before start, so watching begins after it. Only
// the record written later is sent, as state 0 with flags 1, and lastevent moves on to 102.
TEST_F(EventLogTest, OnlyRecordsWrittenAfterStartAreReported)
{
    logs.add_log("System", 100);
    logs.write("System", service_state("Old", "stopped"));
    start("WatchEventLog 'System' objectname=SYS\n");
    EXPECT_EQ(log(0).lastevent, 101u);
    pass();
    EXPECT_TRUE(host.events().empty());
    logs.write("System", service_state("Spooler", "running"));
    pass();
    ASSERT_EQ(host.events().size(), 1u);
    const qxtest::RecordedEvent e = host.events()[0];
    EXPECT_EQ(e.text, "EventID=7036 The Spooler service entered the running state.|||");
    // The reported length is the text's length without a terminator.
    EXPECT_EQ(e.length, e.text.size());
    EXPECT_EQ(e.state, 0u);
    EXPECT_EQ(e.flags, 1u);
    EXPECT_EQ(e.carrier, 0); // sent singly, not through a chain
    EXPECT_EQ(messages.asked, std::vector<uint32_t>{kServiceStateId}); // the full id
    EXPECT_EQ(log(0).lastevent, 102u);
    EXPECT_EQ(log(0).processedcount, 1u);
}

// Of four records, the first two are dropped by ignoreid 7036 and the third by ignoresrc Disk.
// disk in small letters passes, because source matching keeps case. All four are counted, and
// lastevent is the number after the fourth.
TEST_F(EventLogTest, IgnoredEventCodesAndSourcesAreCountedButNotSent)
{
    logs.add_log("System");
    start("WatchEventLog 'System' ignoreid=7036,ignoresrc=Disk\n");
    logs.write("System", service_state("Spooler", "running"));
    logs.write("System", RecordFields{7036, EVENTLOG_ERROR_TYPE, "Disk", {}});
    logs.write("System", RecordFields{11, EVENTLOG_ERROR_TYPE, "Disk", {}});
    logs.write("System", RecordFields{11, EVENTLOG_ERROR_TYPE, "disk", {}});
    // The small-letter source is registered but has no message for 11, so its text is only the
    // prefix; unregistered, it would send no event at all.
    messages.registered.insert("disk");
    pass();
    EXPECT_EQ(texts(), std::vector<std::string>{"EventID=11 "});
    EXPECT_EQ(log(0).processedcount, 4u);
    EXPECT_EQ(log(0).lastevent, 5u);
}

// minstate: records below it are counted and passed over, as ignored ones.
struct MinstateCase {
    const char* line;
    std::vector<uint32_t> states; // of the records sent
};

// Runs the event log fixture once for each minstate line.
class MinstateTest : public EventLogTest, public ::testing::WithParamInterface<MinstateCase> {};

// One record of each type is written, and their states are 3, 2, 1, 0, 0 and 2 in this order.
// minstate=1 drops the two 0s, and minstate=3 keeps only type 0's state 3. All six records are
// counted either way.
TEST_P(MinstateTest, SendsOnlyRecordsOfThatStateOrAbove)
{
    logs.add_log("System");
    start(GetParam().line);
    for (uint16_t type : {uint16_t{0}, uint16_t{EVENTLOG_ERROR_TYPE}, uint16_t{EVENTLOG_WARNING_TYPE},
                          uint16_t{EVENTLOG_INFORMATION_TYPE}, uint16_t{EVENTLOG_AUDIT_SUCCESS},
                          uint16_t{EVENTLOG_AUDIT_FAILURE}})
        logs.write("System", RecordFields{1, type, "Disk", {}});
    pass();
    std::vector<uint32_t> sent;
    for (const qxtest::RecordedEvent& e : host.events())
        sent.push_back(e.state);
    EXPECT_EQ(sent, GetParam().states);
    EXPECT_EQ(log(0).processedcount, 6u);
}

INSTANTIATE_TEST_SUITE_P(Levels, MinstateTest,
                         ::testing::Values(MinstateCase{"WatchEventLog 'System' minstate=0\n", {3, 2, 1, 0, 0, 2}},
                                           MinstateCase{"WatchEventLog 'System' minstate=1\n", {3, 2, 1, 2}},
                                           MinstateCase{"WatchEventLog 'System' minstate=2\n", {3, 2, 2}},
                                           MinstateCase{"WatchEventLog 'System' minstate=3\n", {3}}));

// minstate=4 is out of range and refuses the System line entirely; the Application line is kept
// and logs its level.
TEST_F(EventLogTest, MinstateOutOfRangeRefusesTheLine)
{
    logs.add_log("System");
    logs.add_log("Application");
    start("WatchEventLog 'System' minstate=4\nWatchEventLog 'Application' minstate=2\n");
    EXPECT_TRUE(host.has_log("Reporting records of state 2 and above\n"));
    EXPECT_EQ(slist_get_next(module_data.wellist), nullptr); // one log: the line of System was refused
    EXPECT_STREQ(log(0).sourcelog, "Application");
}

// Type 0 and any type outside the table, such as 3 or 0xffff, give state 3.
TEST_F(EventLogTest, EachTypeHasItsState)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    const struct {
        uint16_t type;
        uint32_t state;
    } cases[] = {{0, 3}, {EVENTLOG_ERROR_TYPE, 2},  {EVENTLOG_WARNING_TYPE, 1}, {EVENTLOG_INFORMATION_TYPE, 0},
                 {EVENTLOG_AUDIT_SUCCESS, 0}, {EVENTLOG_AUDIT_FAILURE, 2}, {3, 3}, {0xffff, 3}};
    for (const auto& c : cases)
        logs.write("System", RecordFields{1, c.type, "Disk", {}});
    pass();
    ASSERT_EQ(host.events().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(host.events()[i].state, cases[i].state) << cases[i].type;

    // record_state reads the per-log priority fields, so on this zeroed WEventLog each type gives
    // exactly the value set for it.
    WEventLog wel{};
    wel.errorpriority = 1;
    wel.infopriority = 2;
    wel.failpriority = 1;
    wel.successpriority = 1;
    wel.warnpriority = 3;
    EXPECT_EQ(qxevl::record_state(wel, EVENTLOG_ERROR_TYPE), 1u);
    EXPECT_EQ(qxevl::record_state(wel, EVENTLOG_WARNING_TYPE), 3u);
    EXPECT_EQ(qxevl::record_state(wel, EVENTLOG_INFORMATION_TYPE), 2u);
    EXPECT_EQ(qxevl::record_state(wel, EVENTLOG_AUDIT_SUCCESS), 1u);
    EXPECT_EQ(qxevl::record_state(wel, EVENTLOG_AUDIT_FAILURE), 1u);
}

// An unregistered source is logged and sends no event. The record is still counted and lastevent
// moves past it to 3, so the next pass does not try it again and there is still one event.
TEST_F(EventLogTest, SourceWithoutMessageFilesYieldsNoEventButIsPassed)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    logs.write("System", RecordFields{5, EVENTLOG_ERROR_TYPE, "Unregistered", {"x"}});
    logs.write("System", service_state("Spooler", "stopped"));
    pass();
    EXPECT_TRUE(host.has_log("no message files for Unregistered\n"));
    EXPECT_EQ(texts(), std::vector<std::string>{"EventID=7036 The Spooler service entered the stopped state.|||"});
    EXPECT_EQ(log(0).lastevent, 3u);
    EXPECT_EQ(log(0).processedcount, 2u);
    pass();
    EXPECT_EQ(host.events().size(), 1u);
}

// 0x40001B7D shows as 7037. The source is registered but has no message for that id, so only the
// 13-character prefix goes out, as a warning in state 1.
TEST_F(EventLogTest, MessageFoundNowhereLeavesThePrefixAlone)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    logs.write("System", RecordFields{0x40001B7D, EVENTLOG_WARNING_TYPE, "Service Control Manager", {}});
    pass();
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].text, "EventID=7037 ");
    EXPECT_EQ(host.events()[0].length, 13u);
    EXPECT_EQ(host.events()[0].state, 1u);
}

TEST_F(EventLogTest, TextsAreCutToExactly255Characters)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    const struct {
        size_t insert;
        std::string text_end;
        size_t length;
    } cases[] = {
        {242, "|", 255}, // "EventID=7 " + 242 + "||" + "|" = 255: nothing cut
        {243, "|", 255}, // 256 characters: the closing "|" cut
        {400, "x", 255},
        {498, "x", 255}, // the message fills the text buffer's room
        {499, "", 10},   // too long for the room: found nowhere
    };
    // With this pattern and a 10-character prefix, the message room is 501 bytes. 498 x plus CRLF
    // plus terminator is 501 and fits, while 499 needs 502 and is treated as not found.
    messages.messages[7] = "%1\r\n";
    for (const auto& c : cases)
        logs.write("System", RecordFields{7, EVENTLOG_INFORMATION_TYPE, "Disk", {std::string(c.insert, 'x')}});
    pass();
    ASSERT_EQ(host.events().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const qxtest::RecordedEvent e = host.events()[i];
        EXPECT_EQ(e.length, cases[i].length) << cases[i].insert;
        EXPECT_EQ(e.text.size(), cases[i].length) << cases[i].insert;
        EXPECT_EQ(e.text.substr(0, 10), "EventID=7 ");
        if (!cases[i].text_end.empty()) {
            EXPECT_EQ(e.text.back(), cases[i].text_end[0]) << cases[i].insert;
        }
    }
}

// Each record carries 15,000 extra bytes, so one read holds two. The third record comes from a
// second read in the same pass, and a third read finds the log caught up.
TEST_F(EventLogTest, RecordsThatDoNotFitOneReadComeInTheNextReadOfThePass)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    for (int i = 0; i < 3; ++i)
        logs.write("System", RecordFields{static_cast<uint32_t>(i), EVENTLOG_INFORMATION_TYPE, "Disk", {}, "HOST",
                                        15000});
    pass();
    EXPECT_EQ(texts(), (std::vector<std::string>{"EventID=0 ", "EventID=1 ", "EventID=2 "}));
    EXPECT_EQ(log(0).lastevent, 4u);
    EXPECT_EQ(logs.reads(), 3); // two records, one, then nothing
}

// Positions are kept in var/qx_eventlog.positions when the module closes, and the next start reads
// on from there. Records 2 to 4, written while closed, are sent once, and a third start with
// nothing new sends nothing.
TEST_F(EventLogTest, RecordsWrittenWhileStoppedAreReportedOnceAtTheNextStart)
{
    logs.add_log("System");
    auto stop = [this] {
        EXPECT_EQ(quorix_module_close(host.info()), 0);
        started = false;
    };
    start("WatchEventLog 'System'\n");
    logs.write("System", RecordFields{1, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    pass();
    stop();
    for (uint32_t id = 2; id <= 4; ++id)
        logs.write("System", RecordFields{id, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    start("WatchEventLog 'System'\n");
    pass();
    EXPECT_EQ(texts(), (std::vector<std::string>{"EventID=1 ", "EventID=2 ", "EventID=3 ", "EventID=4 "}));
    stop();
    start("WatchEventLog 'System'\n"); // nothing new: nothing again
    pass();
    EXPECT_EQ(texts().size(), 4u);
    EXPECT_TRUE(std::filesystem::exists(home.root() / "var" / "qx_eventlog.positions"));
}

// The first start has no kept position and begins at the newest record. After the restart, System
// sends only the first two of its five missed records and skips the rest, and Application with
// catchup=0 sends none. An unreadable catchup falls back to 10000 with a log line, and record 6,
// written while watched, is sent as usual.
TEST_F(EventLogTest, CatchupBoundsWhatIsReportedAfterARestart)
{
    logs.add_log("System");
    logs.add_log("Application");
    const std::string conf = "WatchEventLog 'System' catchup=2\nWatchEventLog 'Application' catchup=0\n"
                             "WatchEventLog 'Setup' catchup=abc\n";
    start(conf);
    EXPECT_TRUE(host.has_log("Invalid catchup value (abc), using 10000.\n"));
    pass();
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    started = false;
    for (uint32_t id = 1; id <= 5; ++id) {
        logs.write("System", RecordFields{id, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
        logs.write("Application", RecordFields{100 + id, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    }
    start(conf);
    pass();
    EXPECT_EQ(texts(), (std::vector<std::string>{"EventID=1 ", "EventID=2 "}));
    EXPECT_TRUE(host.has_log("Eventlog 'System': reported 2 records written while it was not watched (catchup=2), "
                             "skipping the rest up to the newest record.\n"));
    EXPECT_TRUE(host.has_log("Eventlog 'Application': reported 0 records written while it was not watched "
                             "(catchup=0), skipping the rest up to the newest record.\n"));
    logs.write("System", RecordFields{6, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    pass();
    EXPECT_EQ(texts(), (std::vector<std::string>{"EventID=1 ", "EventID=2 ", "EventID=6 "}));
}

// The kept System entry is not a number, so the log starts at its newest record and record 1,
// written before start, is never sent.
TEST_F(EventLogTest, AKeptPositionOfNoUseStartsAtTheNewestRecord)
{
    logs.add_log("System");
    logs.write("System", RecordFields{1, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    std::string why;
    ASSERT_TRUE(qx::write_state_file(qx::state_path("qx_eventlog.positions"), "eventlog-positions", 1,
                                     "System\tnot a number\n", why))
        << why;
    start("WatchEventLog 'System'\n");
    pass();
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(host.has_log("Eventlog 'System': the kept position is of no use, starting at the newest record.\n"));
}

// A 100,000-byte record is read whole through a larger buffer, and the record after it follows in
// the same pass.
TEST_F(EventLogTest, RecordLargerThanTheBufferIsReadWithAGrownBuffer)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    logs.write("System", RecordFields{1, EVENTLOG_INFORMATION_TYPE, "Disk", {}, "HOST", 100000});
    logs.write("System", RecordFields{2, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    pass();
    EXPECT_EQ(texts(), (std::vector<std::string>{"EventID=1 ", "EventID=2 "}));
    EXPECT_EQ(log(0).lastevent, 3u);
}

// A record with 17 MiB of data is too large to read. It is logged with the bytes it needs, skipped
// and still counted, and the record after it is sent.
TEST_F(EventLogTest, RecordTooLargeToReadIsPassedWithALogLine)
{
    logs.add_log("System");
    start("WatchEventLog 'System'\n");
    logs.write("System", RecordFields{1, EVENTLOG_INFORMATION_TYPE, "Disk", {}, "HOST", 17u << 20});
    logs.write("System", RecordFields{2, EVENTLOG_INFORMATION_TYPE, "Disk", {}});
    pass();
    EXPECT_TRUE(host.has_log("Record 1 of eventlog 'System' needs 17825864 bytes and cannot be read, skipping it.\n"));
    EXPECT_EQ(texts(), std::vector<std::string>{"EventID=2 "});
    EXPECT_EQ(log(0).processedcount, 2u);
    // Without a log, the record pass returns 1.
    EXPECT_EQ(process_eventlog_records(nullptr), 1);
}

// The log holds records oldest to oldest+count-1. A first up to one past the newest is kept, any
// other first starts at oldest, and an empty log with count 0 keeps first.
TEST(EventLogReader, RecordsNoLongerHeldAreNotWaitedFor)
{
    const struct {
        uint32_t first, oldest, count, from;
    } cases[] = {
        {105, 100, 10, 105}, // held
        {110, 100, 10, 110}, // the next to come
        {90, 100, 10, 100},  // overwritten in a full log
        {500, 1, 3, 1},      // the log was cleared and numbers anew
        {7, 0, 0, 7},        // an empty log
    };
    for (const auto& c : cases)
        EXPECT_EQ(qxevl::first_record_held(c.first, c.oldest, c.count), c.from) << c.first;
}

// With moduleinfo null the parse has no host to log to. A null path returns 1, and a path that
// cannot be opened returns nonzero.
TEST(EventLogConfig, ParseReturnsTheOpenFailureAndNullPath)
{
    module_data.moduleinfo = nullptr; // no host: the parse logs nowhere
    EXPECT_EQ(parse_configfile(nullptr), 1);
    char missing[] = "/nonexistent/passive.conf";
    EXPECT_NE(parse_configfile(missing), 0);
}

// The walk over buffers whose records lie about their lengths and offsets.
class RecordWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        qxevl::set_message_source(&messages);
        messages.registered = {"Src"};
        // Message 9 names three insertion strings; the good record carries only one, so %2 and %3
        // stay as they are.
        messages.messages[9] = "[%1][%2][%3]";
        module_data.moduleinfo = host.info();
        // Empty trees: nothing is ignored.
        auto compare = [](const void*, const void*) { return 0; };
        avltree_new(&wel.ignoreidtree, compare, nullptr);
        avltree_new(&wel.ignoresrctree, compare, nullptr);
        eventdata_new(&wel.qxevent);
        wel.sourcelog = name;
    }
    void TearDown() override
    {
        avltree_free(&wel.ignoreidtree);
        avltree_free(&wel.ignoresrctree);
        eventdata_free(&wel.qxevent);
        module_data.moduleinfo = nullptr;
        qxevl::set_message_source(nullptr);
    }
    // Walks buf copied to a heap block of its exact size, so that ASan sees
    // every byte read past it.
    void walk(const std::string& buf)
    {
        char* block = static_cast<char*>(std::malloc(buf.size() + 1));
        std::memcpy(block, buf.data(), buf.size());
        qxevl::walk_records(wel, block, static_cast<uint32_t>(buf.size()));
        std::free(block);
    }
    // Writes v as four bytes at offset at, in the machine's byte order, as the record head holds
    // it.
    static void put32(std::string& r, size_t at, uint32_t v) { std::memcpy(&r[at], &v, 4); }

    char name[7] = "System";
    qxtest::RecordingHost host;
    ScriptedMessages messages;
    WEventLog wel{};
};

// Offsets follow the EVENTLOGRECORD head: Length at 0, StringOffset at 36, and the 56-byte head
// ends where the source name begins. Bad lengths end the walk with a log line and no event.
// Offsets outside the record and unterminated insertion strings still let the record be sent,
// while a source name with no terminator drops it.
TEST_F(RecordWalk, LyingFieldsNeverReadOutsideTheBuffer)
{
    const std::string good = qxtest::make_record(7, RecordFields{9, EVENTLOG_INFORMATION_TYPE, "Src", {"a"}});
    struct Case {
        const char* what;
        std::string buf;
        size_t events;
        const char* log;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", "", 0, nullptr});
    cases.push_back({"short head", good.substr(0, 40), 0, "bytes left that hold no whole record"});
    std::string r = good;
    put32(r, 0, 0);
    cases.push_back({"zero length", r, 0, "DEBUG: elp->Length < 1: terminating loop\n"});
    r = good;
    put32(r, 0, static_cast<uint32_t>(good.size()) + 4);
    cases.push_back({"length past the end", r, 0, "claims"});
    r = good;
    put32(r, 0, 20);
    cases.push_back({"length inside the head", r, 0, "claims"});
    r = good;
    put32(r, 36, 0xFFFFFFF0);
    cases.push_back({"string offset past the end", r, 1, nullptr});
    r = good;
    put32(r, 36, 8);
    cases.push_back({"string offset into the head", r, 1, nullptr});
    r = good;
    // Everything from the source name on becomes S, and Length is set to the new size, so only the
    // missing terminator differs.
    r.replace(56, r.size() - 56, r.size() - 56, 'S'); // no terminator anywhere
    put32(r, 0, static_cast<uint32_t>(r.size()));
    cases.push_back({"source without terminator", r, 0, "has no source name"});
    r = good;
    // The good record's StringOffset, where its insertion strings begin; from there on everything
    // becomes a with no terminator.
    const size_t strings = *reinterpret_cast<const uint32_t*>(&good[36]);
    r.replace(strings, r.size() - strings, r.size() - strings, 'a'); // unterminated string
    cases.push_back({"insertion string without terminator", r, 1, nullptr});
    // Two whole records walk normally; the four bytes after them are too few for a head and are
    // logged as left over.
    cases.push_back({"two records then junk", good + good + "junk", 2, "bytes left"});
    for (const Case& c : cases) {
        host.clear();
        walk(c.buf);
        EXPECT_EQ(host.events().size(), c.events) << c.what;
        if (c.log != nullptr) {
            bool found = false;
            for (const std::string& line : host.logs())
                found = found || line.find(c.log) != std::string::npos;
            EXPECT_TRUE(found) << c.what;
        }
    }
}

// Leading and repeated delimiters are skipped. After the last token, save points at the
// terminator. A string of delimiters alone gives null with save at its end, and after a token save
// points just past the delimiter that ended it.
TEST(EventLogHelpers, StrtokR)
{
    char text[] = ";;a;bc;;d;";
    char* save = nullptr;
    std::vector<std::string> tokens;
    for (char* t = strtok_r(text, ";", &save); t != nullptr; t = strtok_r(nullptr, ";", &save))
        tokens.emplace_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "bc", "d"}));
    EXPECT_EQ(*save, '\0');
    char none[] = ";;;";
    EXPECT_EQ(strtok_r(none, ";", &save), nullptr);
    EXPECT_EQ(save, none + 3);
    char two[] = "x y";
    EXPECT_STREQ(strtok_r(two, " ", &save), "x");
    EXPECT_STREQ(save, "y");
}

// integer_compare gives -1, 0 or 1 by which int is smaller, and avlvalue_free returns 0 for null
// and for a malloc'd block.
TEST(EventLogHelpers, IntegerCompareAndFree)
{
    const int a = 5, b = 7, c = -3;
    EXPECT_EQ(integer_compare(&a, &b), -1);
    EXPECT_EQ(integer_compare(&b, &a), 1);
    EXPECT_EQ(integer_compare(&a, &a), 0);
    EXPECT_EQ(integer_compare(&c, &a), -1);
    EXPECT_EQ(avlvalue_free(nullptr), 0);
    EXPECT_EQ(avlvalue_free(std::malloc(4)), 0);
}

// The first line shows 17 bytes and each later one 16, so an n-byte record gives 1 + (n-17+15)/16
// lines. Each byte takes three characters: a printable byte is a space and the character, any
// other is two hex digits, so byte 8 set to 200 shows as c8.
TEST(EventLogHelpers, DumpShowsSeventeenBytesThenSixteenPerLine)
{
    qxtest::RecordingHost host;
    module_data.moduleinfo = host.info();
    std::string r = qxtest::make_record(1, RecordFields{0, 0, "AB", {}});
    r[8] = static_cast<char>(200);
    eventlog_entry_dump(reinterpret_cast<EVENTLOGRECORD*>(r.data()));
    module_data.moduleinfo = nullptr;
    const std::vector<std::string> lines = host.logs();
    ASSERT_EQ(lines.size(), 1 + (r.size() - 17 + 15) / 16);
    EXPECT_EQ(lines[0], " D 00 00 00 00 00 00 00 c8 00 00 00 00 00 00 00 00 \n");
    // line 3 holds bytes 49 to 64: the source "AB" at byte 56, then "HOST"
    EXPECT_EQ(lines[3].substr(7 * 3, 12), " A  B 00  H ");
    // Each middle line is 48 characters and a newline; the last may be shorter.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), 16u * 3 + 1) << i;
}

// A null record or a null buffer gives 1, and a record with no user identifier gives nonzero and
// an empty name. Pointing UserSidOffset at DataOffset with length 4 makes uid 0 the identifier,
// which names root and returns 0. A 3-byte buffer cuts the name to ro and still returns 0.
TEST(EventLogHelpers, UsernameOfTheRecordsUid)
{
    std::string r = qxtest::make_record(1, RecordFields{});
    char name[64] = "junk";
    EXPECT_EQ(event_get_username(nullptr, name, sizeof name), 1);
    EXPECT_EQ(event_get_username(reinterpret_cast<EVENTLOGRECORD*>(r.data()), nullptr, 4), 1);
    EXPECT_NE(event_get_username(reinterpret_cast<EVENTLOGRECORD*>(r.data()), name, sizeof name), 0);
    EXPECT_STREQ(name, ""); // no user identifier in the record
    // uid 0 as the record's user identifier, in the bytes of its binary data
    const uint32_t root = 0;
    // Offset 52 holds DataOffset; uid 0 is written at the start of the record's binary data.
    std::memcpy(&r[*reinterpret_cast<const uint32_t*>(&r[52])], &root, 4);
    EVENTLOGRECORD head;
    std::memcpy(&head, r.data(), sizeof head);
    head.UserSidOffset = head.DataOffset;
    head.UserSidLength = 4;
    std::memcpy(r.data(), &head, sizeof head);
    EXPECT_EQ(event_get_username(reinterpret_cast<EVENTLOGRECORD*>(r.data()), name, sizeof name), 0);
    EXPECT_STREQ(name, "root");
    char small[3];
    EXPECT_EQ(event_get_username(reinterpret_cast<EVENTLOGRECORD*>(r.data()), small, sizeof small), 0);
    EXPECT_STREQ(small, "ro");
}

} // namespace

namespace {

// encode and decode must round-trip exactly: a log with an empty value, and values holding tabs
// and newlines of their own, come back as they were.
TEST(EventLogPositions, WrittenAndReadBackAsTheyWere)
{
    const std::map<std::string, std::string> cases[] = {
        {{"System", "1234"}},
        {{"/var/log/journal/remote", ""}}, // a folder that had no entry
        {{"Application", "801:1a2b:00ff\ts=a;i=1\n802:1a2c:00fe\ts=b;i=7\n"}, {"Setup", "1"}},
    };
    for (const auto& positions : cases) {
        const std::string payload = qxevl::LogPositions::encode(positions);
        EXPECT_EQ(qxevl::LogPositions::decode(payload), positions) << payload;
    }
    // Lines without a log name or a tab are passed over.
    EXPECT_EQ(qxevl::LogPositions::decode("\tnameless\nno tab\nSystem\t7\n"),
              (std::map<std::string, std::string>{{"System", "7"}}));
}

} // namespace
