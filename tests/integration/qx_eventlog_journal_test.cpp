// qx_eventlog loaded with dlopen, reading real journal files: entries that
// systemd-journal-remote appends after the start are forwarded with their
// identifier, priority, EVENT_ID and message; earlier ones are not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "method_call.h"
#include "plugin_library.h"
#include "process.h"
#include "quorix/nmodule.h"
#include "recording_host.h"
#include "state_file.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

struct Entry {
    // Each field is one NAME=value string, written out unchanged as a line of the export stream.
    std::vector<std::string> fields; // NAME=value
};

// Entries in the journal export format: fields one a line, a blank line
// after each entry.
std::string export_format(const std::vector<Entry>& entries, uint64_t& clock)
{
    // Each entry first advances clock by 1000000 microseconds (one second), so the first entry
    // gets the start plus 1 s; the caller's variable is updated, so the next append continues
    // after the last entry written.
    std::string out;
    for (const Entry& e : entries) {
        clock += 1000000;
        out += "__REALTIME_TIMESTAMP=" + std::to_string(clock) + "\n";
        out += "__MONOTONIC_TIMESTAMP=" + std::to_string(clock) + "\n";
        // Every entry carries the same boot ID and host name; only the timestamps and the given
        // fields differ between entries.
        out += "_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=testhost\n";
        for (const std::string& f : e.fields)
            out += f + "\n";
        out += "\n";
    }
    return out;
}

class JournalTest : public ::testing::Test {
protected:
    // Writes entries into the test's journal file (appending after the
    // first time), or into another file of the folder with its own clock.
    void append(const std::vector<Entry>& entries, const std::string& name = "remote.journal",
                uint64_t* with_clock = nullptr)
    {
        // export.txt holds this call's entries and is fed as standard input; with_clock, when
        // given, is advanced instead of the fixture's clock, so a second file keeps a time line
        // apart from remote.journal.
        const std::string input = dir.file("export.txt", export_format(entries, with_clock ? *with_clock : clock));
        // The journal-remote writer reads the export stream from "-" and writes to the named file
        // in the watched folder; its errors go to writer.err and are shown if it fails.
        qxtest::Process writer({QX_JOURNAL_REMOTE, "-o", journal + "/" + name, "-"}, dir.path("writer.err"), input);
        ASSERT_EQ(writer.wait(), 0) << qxtest::slurp(dir.path("writer.err"));
    }
    int passes()
    {
        // The curinterval method's reply is used as a pass counter throughout these tests.
        auto* execute = plugin.fn<qxtest::ExecuteMethod>("quorix_module_execute_method");
        return std::stoi(qxtest::call_method(execute, "curinterval").reply);
    }
    // Waits until n more passes have begun and ended.
    bool passes_done(int n)
    {
        // One pass more than n is awaited because the pass running at the call may have begun
        // before the last write; for example a reading of 4 with n = 1 waits until 6.
        const int until = passes() + n + 1;
        // At most 3000 checks 5 ms apart, about 15 s, before giving up.
        for (int i = 0; i < 3000 && passes() < until; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return passes() >= until;
    }
    void init()
    {
        ASSERT_EQ(plugin.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
        // init fails the test at once if no pass has run, so every later append lands after the
        // starting position has been taken.
        ASSERT_TRUE(first_pass_done());
    }
    void close() { EXPECT_EQ(plugin.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0); }
    std::vector<std::string> texts()
    {
        std::vector<std::string> got;
        for (const qxtest::RecordedEvent& e : host.events())
            got.push_back(e.text);
        return got;
    }
    static std::vector<Entry> numbered(const std::string& prefix, int from, int count)
    {
        std::vector<Entry> out;
        for (int i = from; i < from + count; ++i)
            out.push_back({{"SYSLOG_IDENTIFIER=n", "PRIORITY=6", "MESSAGE=" + prefix + std::to_string(i)}});
        return out;
    }
    static std::vector<std::string> numbered_texts(const std::string& prefix, int from, int count)
    {
        std::vector<std::string> out;
        for (int i = from; i < from + count; ++i)
            out.push_back("EventID=0 " + prefix + std::to_string(i) + "|");
        return out;
    }
    // Waits until the poll thread has opened the logs and made a pass.
    bool first_pass_done()
    {
        auto* execute = plugin.fn<qxtest::ExecuteMethod>("quorix_module_execute_method");
        // curinterval replies "0" until then; up to 1000 tries 10 ms apart, about 10 s.
        for (int i = 0; i < 1000; ++i) {
            if (qxtest::call_method(execute, "curinterval").reply != "0")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    qxtest::TempDir dir;
    // dir is declared before journal because journal is created inside it while the fixture is
    // built.
    std::string journal = dir.dir("journal");
    // Starting time in microseconds for remote.journal's entries; append moves it on by one second
    // per entry.
    uint64_t clock = 1700000000000000;
    qxtest::TempHome home;
    qxtest::PluginLibrary plugin{"qx_eventlog.so"};
    qxtest::RecordingHost host;
};

TEST_F(JournalTest, ForwardsEntriesAppendedAfterTheStart)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    // Written before init, so this entry must never be reported.
    append({{{"SYSLOG_IDENTIFIER=early", "PRIORITY=2", "MESSAGE=written before the start"}}});
    // A second watched folder that does not exist checks that a failed open disables only that log
    // while the other keeps working.
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL,ignoresrc=noisy\n"
                                   "WatchEventLog '" + dir.path("missing") + "' objectname=GONE\n");
    ASSERT_EQ(plugin.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    ASSERT_TRUE(first_pass_done());
    EXPECT_TRUE(host.has_log("Failed to open eventlog '" + dir.path("missing") + "', disabling it.\n"));

    // Of these six entries, noisy is dropped by ignoresrc and quiet has no MESSAGE, leaving four
    // events, hence the wait for 4.
    append({
        {{"SYSLOG_IDENTIFIER=svc", "PRIORITY=3", "EVENT_ID=1073748860", "MESSAGE=The Spooler service stopped.",
          "_UID=0"}},
        {{"SYSLOG_IDENTIFIER=noisy", "PRIORITY=0", "MESSAGE=left out"}},
        {{"SYSLOG_IDENTIFIER=kernel", "PRIORITY=4", "MESSAGE=disk nearly full"}},
        {{"SYSLOG_IDENTIFIER=quiet", "PRIORITY=1"}}, // no message: no event
        {{"SYSLOG_IDENTIFIER=app", "PRIORITY=6", "EVENT_ID=12x", "MESSAGE=started"}},
        {{"SYSLOG_IDENTIFIER=app", "PRIORITY=7", "EVENT_ID=4294967296", "MESSAGE=" + std::string(300, 'm')}},
    });
    ASSERT_TRUE(host.wait_for_events(4, 10000));
    // An entry larger than the read buffer comes through a buffer of its own.
    append({{{"SYSLOG_IDENTIFIER=late", "PRIORITY=5", "EVENT_ID=42", "MESSAGE=a second append"}},
            {{"SYSLOG_IDENTIFIER=big", "PRIORITY=4", "MESSAGE=" + std::string(40000, 'b')}},
            {{"SYSLOG_IDENTIFIER=after", "PRIORITY=6", "MESSAGE=after the big one"}}});
    // The three entries of the second append make seven events in all.
    ASSERT_TRUE(host.wait_for_events(7, 10000));
    EXPECT_EQ(plugin.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);

    std::vector<std::string> got;
    // Each event must be for JOURNAL, flagged 1, and report its text length exactly; state and
    // text are joined so the whole sequence is compared in order.
    for (const qxtest::RecordedEvent& e : host.events()) {
        EXPECT_EQ(e.object, "JOURNAL");
        EXPECT_EQ(e.flags, 1u);
        EXPECT_EQ(e.length, e.text.size());
        got.push_back(std::to_string(e.state) + " " + e.text);
    }
    // States follow priority: 3 gives 2, 4 gives 1, and 5, 6 and 7 give 0. EVENT_ID 1073748860 is
    // expected as 7036, its low 16 bits, while "12x" and 4294967296 (2^32) both give 0. Long
    // messages are cut so that "EventID=0 " (10 characters) plus the message is 255 characters,
    // with no "|" after it.
    const std::vector<std::string> expected = {
        "2 EventID=7036 The Spooler service stopped.|",
        "1 EventID=0 disk nearly full|",
        "0 EventID=0 started|",
        "0 EventID=0 " + std::string(255 - 10, 'm'),
        "0 EventID=42 a second append|",
        "1 EventID=0 " + std::string(255 - 10, 'b'),
        "0 EventID=0 after the big one|",
    };
    EXPECT_EQ(got, expected);
}

TEST_F(JournalTest, DirectoryWithoutJournalFilesAtStartGetsItsFirstFile)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    // No append before init: the folder holds no journal file when the plug-in starts.
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL\n");
    ASSERT_EQ(plugin.fn<int(ModuleInfo*)>("quorix_module_init")(host.info()), 0);
    ASSERT_TRUE(first_pass_done());
    // The first file appears only after the first pass, and its three entries must all come
    // through from its start.
    append({{{"SYSLOG_IDENTIFIER=first", "PRIORITY=4", "MESSAGE=one"}},
            {{"SYSLOG_IDENTIFIER=first", "PRIORITY=4", "MESSAGE=two"}},
            {{"SYSLOG_IDENTIFIER=first", "PRIORITY=4", "MESSAGE=three"}}});
    ASSERT_TRUE(host.wait_for_events(3, 10000));
    // A later append to that same file must add only the new entry.
    append({{{"SYSLOG_IDENTIFIER=first", "PRIORITY=4", "MESSAGE=four"}}});
    ASSERT_TRUE(host.wait_for_events(4, 10000));
    EXPECT_EQ(plugin.fn<int(ModuleInfo*)>("quorix_module_close")(host.info()), 0);
    std::vector<std::string> got;
    for (const qxtest::RecordedEvent& e : host.events())
        got.push_back(e.text);
    EXPECT_EQ(got, (std::vector<std::string>{"EventID=0 one|", "EventID=0 two|", "EventID=0 three|",
                                             "EventID=0 four|"}));
}

TEST_F(JournalTest, ABacklogWrittenBetweenTwoPassesIsReportedInOnePass)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL\n");
    // One entry before the start, so the file exists and the backlog is counted from after it;
    // this entry itself is never reported.
    append(numbered("before ", 0, 1));
    init();
    // 5000 entries written in one writer run, all landing between two passes.
    append(numbered("entry ", 0, 5000));
    ASSERT_TRUE(passes_done(1)); // one whole pass after the writer ended
    // All 5000 must have arrived by the end of a single whole pass, and in written order, as the
    // texts check below requires.
    EXPECT_EQ(host.events().size(), 5000u);
    close();
    EXPECT_EQ(texts(), numbered_texts("entry ", 0, 5000));
}

TEST_F(JournalTest, EntriesWrittenWhileStoppedAreReportedOnceAtTheNextStart)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL\n");
    // Written before the first start, so these must never appear.
    append(numbered("old ", 0, 2));
    init();
    append(numbered("a ", 0, 3));
    ASSERT_TRUE(host.wait_for_events(3, 10000));
    close();
    // These 100 land while the plug-in is closed; the kept position lets the next init report
    // them.
    append(numbered("while stopped ", 0, 100));
    init();
    // After one whole pass all 100 are in; the restart after the close must report none of them
    // again.
    ASSERT_TRUE(passes_done(1));
    close();
    init(); // nothing new: nothing again
    // Only this entry is new after the third init.
    append(numbered("b ", 0, 1));
    ASSERT_TRUE(passes_done(1));
    close();
    std::vector<std::string> expected = numbered_texts("a ", 0, 3);
    for (const std::string& t : numbered_texts("while stopped ", 0, 100))
        expected.push_back(t);
    expected.push_back("EventID=0 b 0|");
    EXPECT_EQ(texts(), expected);
}

// A file renamed (rotated) is the file already read; the new file under the
// old name is read from its start.
TEST_F(JournalTest, ARotatedFileIsNotReadAgain)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL\n");
    // Written before the start, so only what follows is expected.
    append(numbered("old ", 0, 1));
    init();
    append(numbered("before rotation ", 0, 3));
    ASSERT_TRUE(host.wait_for_events(3, 10000));
    // The renamed file keeps the entries already read, so its three entries must not be reported
    // again under the new name.
    std::filesystem::rename(journal + "/remote.journal", journal + "/remote@0001-0002.journal");
    // Appending after the rename creates a fresh remote.journal, whose entries are expected from
    // its first one.
    append(numbered("after rotation ", 0, 3));
    ASSERT_TRUE(passes_done(1));
    close();
    // The expected list below has only six entries, so this restart must not repeat any of them
    // from either file.
    init(); // and across a restart
    ASSERT_TRUE(passes_done(1));
    close();
    std::vector<std::string> expected = numbered_texts("before rotation ", 0, 3);
    for (const std::string& t : numbered_texts("after rotation ", 0, 3))
        expected.push_back(t);
    EXPECT_EQ(texts(), expected);
}

// A collector's folder: each host's file in its own order, whatever the
// time stamps of the other files say.
TEST_F(JournalTest, TwoFilesWrittenOutOfTimeOrderLoseNothing)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL\n");
    // late runs one hour (3600000000 microseconds) ahead of early; each file gets its own clock
    // variable so their times stay apart.
    uint64_t late = clock + 3600000000ull, early = clock;
    // These two entries are written before the start and must not be reported.
    append(numbered("late host ", 0, 1), "late.journal", &late);
    append(numbered("early host ", 0, 1), "early.journal", &early);
    init();
    append(numbered("late host ", 1, 10), "late.journal", &late);
    ASSERT_TRUE(host.wait_for_events(10, 10000));
    append(numbered("early host ", 1, 10), "early.journal", &early); // older than all the late host's
    // earliest lies an hour before the fixture's starting clock, older than every entry of either
    // other file.
    uint64_t earliest = clock - 3600000000ull;
    append(numbered("new host ", 0, 10), "new.journal", &earliest); // a file that appears later
    ASSERT_TRUE(passes_done(1));
    close();
    std::vector<std::string> got = texts(), expected = numbered_texts("late host ", 1, 10);
    for (const std::string& t : numbered_texts("early host ", 1, 10))
        expected.push_back(t);
    for (const std::string& t : numbered_texts("new host ", 0, 10))
        expected.push_back(t);
    // Order between files is not fixed, so both lists are sorted and only the set of texts is
    // compared.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// A kept cursor that no longer parses is no position: the log continues
// from its newest entry, and what was reported before is not again.
TEST_F(JournalTest, ACorruptKeptCursorRepeatsNothing)
{
    ASSERT_TRUE(plugin.loaded()) << dlerror();
    home.write_etc("passive.conf", "WatchEventLog '" + journal + "' objectname=JOURNAL\n");
    append(numbered("old ", 0, 1));
    init();
    append(numbered("a ", 0, 3));
    ASSERT_TRUE(host.wait_for_events(3, 10000));
    close();
    // The kept positions live in var/qx_eventlog.positions under the test home, read here with the
    // same kind "eventlog-positions" and version 1 that the plug-in writes.
    const std::string path = (home.root() / "var" / "qx_eventlog.positions").string();
    std::string payload, why, corrupt;
    ASSERT_EQ(qx::read_state_file(path, "eventlog-positions", 1, payload, why), qx::StateRead::ok) << why;
    // Each line keeps everything up to and including its last tab and gets "garbage" after it, so
    // each log keeps its key but loses its cursor.
    for (size_t at = 0; at < payload.size();) {
        const size_t eol = payload.find('\n', at);
        const std::string line = payload.substr(at, eol - at);
        corrupt += line.substr(0, line.rfind('\t') + 1) + "garbage\n";
        at = eol + 1;
    }
    // Written back with the same kind and version, so the file still loads and only the cursors
    // fail to parse.
    ASSERT_TRUE(qx::write_state_file(path, "eventlog-positions", 1, corrupt, why)) << why;
    init();
    append(numbered("b ", 0, 2));
    ASSERT_TRUE(passes_done(2));
    close();
    // The a entries must not reappear although their cursor was lost, while both b entries written
    // after the restart must arrive.
    std::vector<std::string> expected = numbered_texts("a ", 0, 3);
    for (const std::string& t : numbered_texts("b ", 0, 2))
        expected.push_back(t);
    EXPECT_EQ(texts(), expected);
}

} // namespace
