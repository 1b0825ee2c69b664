// The process plug-in: its rules, its process table on /proc, its trigger,
// and its poll cycle driven by a virtual clock over scripted snapshots.
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mutex_lock.h"
#include "poll_loop.h"
#include "procenum.h"
#include "procenum_linux.h"
#include "process_eval.h"
#include "qx_process.h"
#include "recording_host.h"
#include "temp_home.h"
#include "virtual_clock.h"

namespace {

// Rules read from passive.conf text into module_data.rulelist.
class Rules {
public:
    // Points moduleinfo at the recording host so the parser's log lines are captured, and empties
    // rulelist before parsing. parse_configfile takes a char*, hence the const_cast, and its
    // result is kept in rc.
    explicit Rules(const std::string& conf)
    {
        module_data.moduleinfo = host.info();
        module_data.rulelist = nullptr;
        home.write_etc("passive.conf", conf);
        rc = parse_configfile(const_cast<char*>((home.root() / "etc/passive.conf").c_str()));
    }
    // The rules, their match strings and their object names come from parsing and are released
    // here with std::free. The module's list is then emptied so the next Rules starts clean.
    ~Rules()
    {
        for (SList* n = module_data.rulelist; n != nullptr; n = slist_get_next(n)) {
            auto* r = static_cast<ProcessRule*>(slist_get_data(n));
            for (SList* m = r->matchlist; m != nullptr; m = slist_get_next(m))
                std::free(slist_get_data(m));
            slist_free(&r->matchlist);
            processrule_free_messages(r);
            std::free(r->objectname);
            std::free(r);
        }
        slist_free(&module_data.rulelist);
        module_data.moduleinfo = nullptr;
    }
    // Counts rules by walking the list. Each call walks it again.
    size_t size() const
    {
        size_t n = 0;
        for (SList* s = module_data.rulelist; s != nullptr; s = slist_get_next(s))
            ++n;
        return n;
    }
    // Walks i nodes from the head, so i must be below size().
    ProcessRule& at(size_t i) const
    {
        SList* s = module_data.rulelist;
        while (i-- > 0)
            s = slist_get_next(s);
        return *static_cast<ProcessRule*>(slist_get_data(s));
    }
    // The objectname of the rule that name belongs to, "-" for none.
    std::string owner_of(const std::string& name) const
    {
        // rulelist_find_process_match takes a char*, so the name is copied into a writable string
        // first.
        std::string n = name;
        const ProcessRule* r = rulelist_find_process_match(module_data.rulelist, n.data());
        return r == nullptr ? "-" : r->objectname;
    }

    qxtest::TempHome home;
    qxtest::RecordingHost host;
    // rc is parse_configfile's result for the written file. 0 was returned for a file it read.
    int rc = 0;
};

// One row of the match table: a match list, a process name, and whether the one rule must claim
// that name.
struct MatchCase {
    const char* list;
    const char* name;
    bool matches;
};

TEST(ProcessRules, MatchTable)
{
    // ANY first matches every name, even "". After foo, ANY does not widen the match, so bar.exe
    // fails while xfooy.exe matches on foo. !sqlagent excludes sqlagent.exe. Case counts, so
    // Notepad misses notepad.exe. "!" and "," alone match nothing. "a,,b" needs both a and b in
    // the name. An exclusion beats a later ANY.
    const MatchCase cases[] = {
        {"ANY", "anything.exe", true},    {"ANY", "", true},
        {"ANY,foo", "bar.exe", true},     {"foo,ANY", "bar.exe", false},
        {"foo,ANY", "xfooy.exe", true},   {"sql,!sqlagent", "sqlservr.exe", true},
        {"sql,!sqlagent", "sqlagent.exe", false}, {"Notepad", "notepad.exe", false},
        {"Notepad", "Notepad.exe", true}, {"!", "notepad.exe", false},
        {",", "notepad.exe", false},      {"a,,b", "ab", true},
        {"a,,b", "a", false},             {"!x,ANY", "x.exe", false},
    };
    for (const MatchCase& c : cases) {
        // Each row parses its own one-rule file. An owner of "R" means the rule took the name, "-"
        // means no rule did.
        Rules rules(std::string("WatchProcess '") + c.list + "' objectname=R\n");
        ASSERT_EQ(rules.size(), 1u) << c.list;
        EXPECT_EQ(rules.owner_of(c.name), c.matches ? "R" : "-") << c.list << " / " << c.name;
    }
}

TEST(ProcessRules, TheFirstRuleInFileOrderTakesTheProcess)
{
    // Both rules match worker.exe, and the first line in the file wins. ANY still catches
    // everything the first rule leaves.
    Rules rules("WatchProcess 'worker' objectname=FIRST\nWatchProcess 'ANY' objectname=SECOND\n");
    EXPECT_EQ(rules.owner_of("worker.exe"), "FIRST");
    EXPECT_EQ(rules.owner_of("other.exe"), "SECOND");
    std::string name = "worker.exe";
    EXPECT_EQ(rulelist_find_process_match(nullptr, name.data()), nullptr);
    // A null rule list or a null name finds no rule rather than failing.
    EXPECT_EQ(rulelist_find_process_match(module_data.rulelist, nullptr), nullptr);
}

TEST(ProcessRules, AttributesAndTheLogLine)
{
    Rules rules("WatchProcess 'notepad' objectname=Np,warnmemuse=1000,critmemuse=2000\n");
    ASSERT_EQ(rules.rc, 0);
    ASSERT_EQ(rules.size(), 1u);
    const ProcessRule& r = rules.at(0);
    EXPECT_STREQ(r.objectname, "Np");
    EXPECT_EQ(r.warnmemuse, 1000u);
    EXPECT_EQ(r.critmemuse, 2000u);
    // The interval defaults to 1 when not given, and a new rule starts with no flags and state 0.
    EXPECT_EQ(r.cpuinterval, 1u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.rulestat.eventrc, 0);
    EXPECT_TRUE(rules.host.has_log("Process watch: object='Np' warnmem=1000 critmem=2000 cpualertinterval=1 warncpu=0 "
                                   "critcpu=0 terminate=0\n"));
}

struct AttributeCase {
    const char* attributes;
    // Expected fields after parsing, with a null objectname meaning none was set.
    uint32_t warnmem, cpuinterval, cpuwarn, cpucrit, minprocs, maxprocs, flags;
    const char* objectname;
};

TEST(ProcessRules, AttributeTable)
{
    const AttributeCase cases[] = {
        {"objectname=Np, warnmemuse=1000", 0, 1, 0, 0, 0, 0, 0, "Np"}, // a blank ends the list
        {"terminate=1", 0, 1, 0, 0, 0, 0, PROCRULE_TERMINATE, nullptr},
        {"terminate=2", 0, 1, 0, 0, 0, 0, 0, nullptr},
        {"ruledebug=1,terminate=1", 0, 1, 0, 0, 0, 0, PROCRULE_DEBUG | PROCRULE_TERMINATE, nullptr},
        {"warnmemuse=4294967295", 4294967295u, 1, 0, 0, 0, 0, 0, nullptr},
        {"foo=1,warnmemuse=5", 0, 1, 0, 0, 0, 0, 0, nullptr}, // an unknown name swallows the rest
        {"cpuuseinterval=0,warnintervalcpuuse=7,critintervalcpuuse=9", 0, 1, 7, 9, 0, 0, 0, nullptr},
        {"cpuuseinterval=3,minprocs=2,maxprocs=4,minprocs=1", 0, 3, 0, 0, 1, 4, 0, nullptr},
        {"warnmemuse=12,objectname", 12, 1, 0, 0, 0, 0, 0, nullptr}, // a name without value
    };
    for (const AttributeCase& c : cases) {
        Rules rules(std::string("WatchProcess 'p' ") + c.attributes + "\n");
        ASSERT_EQ(rules.size(), 1u) << c.attributes;
        const ProcessRule& r = rules.at(0);
        EXPECT_EQ(r.warnmemuse, c.warnmem) << c.attributes;
        EXPECT_EQ(r.cpuinterval, c.cpuinterval) << c.attributes;
        EXPECT_EQ(r.cpuwarnuse, c.cpuwarn) << c.attributes;
        EXPECT_EQ(r.cpucrituse, c.cpucrit) << c.attributes;
        EXPECT_EQ(r.minprocs, c.minprocs) << c.attributes;
        EXPECT_EQ(r.maxprocs, c.maxprocs) << c.attributes;
        EXPECT_EQ(r.flags, c.flags) << c.attributes;
        // EXPECT_STREQ treats two null pointers as equal, so rows without an objectname pass when
        // none was set.
        EXPECT_STREQ(r.objectname, c.objectname) << c.attributes;
    }
    // A value the rule cannot hold whole refuses the line, with a log line
    // naming it: a misread threshold would judge (and kill) other processes.
    const struct {
        // The text after the match list, and the name=value the log must quote, or "" where no log
        // line is checked.
        std::string attributes;
        const char* log;
    } refused[] = {
        {"critmemuse=2GB,terminate=1", "critmemuse=2GB"},
        {"critmemuse=4500000000,terminate=1", "critmemuse=4500000000"},
        {"critmemuse=4294967296", "critmemuse=4294967296"},
        {"warnmemuse=abc", "warnmemuse=abc"},
        {"warnmemuse=-1", "warnmemuse=-1"},
        {"minprocs=1.5", "minprocs=1.5"},
        {"terminate=yes", "terminate=yes"},
        {"ruledebug=on", "ruledebug=on"},
        {"objectname=" + std::string(1024, 'o'), ""},
    };
    // Every refused row yields no rule at all. A half-read rule is never kept.
    for (const auto& c : refused) {
        Rules rules("WatchProcess 'big' " + c.attributes + "\n");
        EXPECT_EQ(rules.size(), 0u) << c.attributes;
        if (*c.log != '\0') {
            EXPECT_TRUE(rules.host.has_log(std::string("Line for 'big': ") + c.log +
                                           " cannot be read; the line is skipped\n"))
                << c.attributes;
        }
    }
    Rules on("WatchProcess 'p' terminate=1\n");
    // A rule with terminate=1 logs terminate=2, and an objectname that was not given logs as ''.
    EXPECT_TRUE(on.host.has_log("Process watch: object='' warnmem=0 critmem=0 cpualertinterval=1 warncpu=0 critcpu=0 "
                                "terminate=2\n"));
}

TEST(ProcessRules, CommentsAndLinesWithoutMatchListAreSkipped)
{
    // The commented line is skipped without a log line. "WatchProcess" bare and followed only by
    // blanks each log one warning. A double-quoted list may hold a blank and matches "ax y".
    Rules rules("#WatchProcess 'a' objectname=A\nWatchProcess\nWatchProcess   \nWatchProcess \"x y\" objectname=B\n");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.owner_of("ax y"), "B");
    size_t warnings = 0;
    for (const std::string& l : rules.host.logs())
        warnings += l == "WARNING: invalid 'WatchProcess' line in configuration file. Line will be skipped.";
    EXPECT_EQ(warnings, 2u);
    // A null path gives 1 and a missing file gives ENOENT, so the two cases can be told apart.
    EXPECT_EQ(parse_configfile(nullptr), 1);
    char missing[] = "/nonexistent/passive.conf";
    EXPECT_EQ(parse_configfile(missing), ENOENT);
}

TEST(ProcessRules, MessagesRaiseTheStateAndAreFreed)
{
    ProcessRule r{};
    char one[] = "one\n", two[] = "two\n";
    // Adding a message raises eventrc to the higher state. After 2 then 1 it stays 2, and messages
    // keep the order they were added in.
    EXPECT_EQ(processrule_add_message(&r, 2, one, 4), 0);
    EXPECT_EQ(processrule_add_message(&r, 1, two, 4), 0);
    EXPECT_EQ(r.rulestat.eventrc, 2);
    EXPECT_STREQ(static_cast<char*>(slist_get_data(r.rulestat.msglist)), "one\n");
    EXPECT_STREQ(static_cast<char*>(slist_get_data(slist_get_next(r.rulestat.msglist))), "two\n");
    // Freeing the messages empties msglist. The eventrc that was raised is not checked here.
    EXPECT_EQ(processrule_free_messages(&r), 0);
    EXPECT_EQ(r.rulestat.msglist, nullptr);
    // A null rule or a null text is refused with 1, and so is a null rule when freeing.
    EXPECT_EQ(processrule_add_message(nullptr, 1, one, 4), 1);
    EXPECT_EQ(processrule_add_message(&r, 1, nullptr, 0), 1);
    EXPECT_EQ(processrule_free_messages(nullptr), 1);
}

TEST(ProcessTable, FindPidTakesTheLowestIndex)
{
    ProcessInfo list[3]{};
    list[0].pi_pid = 5;
    list[1].pi_pid = 7;
    list[2].pi_pid = 7;
    // Two entries share pid 7, and the first one wins. A count of 1 hides both of them. A count of
    // 0 or a null list finds nothing.
    EXPECT_EQ(procinfolist_find_pid(list, 3, 7), &list[1]);
    EXPECT_EQ(procinfolist_find_pid(list, 1, 7), nullptr);
    EXPECT_EQ(procinfolist_find_pid(list, 0, 5), nullptr);
    EXPECT_EQ(procinfolist_find_pid(nullptr, 3, 5), nullptr);
}

TEST(ProcessTable, NamesAreCutWithoutBreakingCharacters)
{
    ProcessInfo p{};
    // Names keep at most 31 bytes, so 40 a's become 31.
    qxproc::copy_name(p.pi_procname, std::string(40, 'a'));
    EXPECT_EQ(std::string(p.pi_procname), std::string(31, 'a'));
    // 30 ASCII bytes, then a two-byte character that does not fit.
    qxproc::copy_name(p.pi_procname, std::string(30, 'b') + "\xc3\xa9" + "x");
    // 30 b's plus a two-byte character would need 32 bytes. The whole character is dropped, and
    // the x after it too, rather than half of it being kept.
    EXPECT_EQ(std::string(p.pi_procname), std::string(30, 'b'));
    qxproc::copy_name(p.pi_procname, "");
    EXPECT_STREQ(p.pi_procname, "");
    EXPECT_EQ(qxproc::saturate_u32(5000), 5000u);
    EXPECT_EQ(qxproc::saturate_u32(0xFFFFFFFFull), 0xFFFFFFFFu);
    // saturate_u32 clamps to 0xFFFFFFFF, so 5 << 30 does not wrap around to 1 << 30.
    EXPECT_EQ(qxproc::saturate_u32(5ull << 30), 0xFFFFFFFFu); // 5 GiB is not 1 GiB
}

TEST(ProcessTable, ParsesStatAndStatusTexts)
{
    // 100 ticks per second and 4096-byte pages turn tick counts into whole seconds and page counts
    // into bytes.
    const qxproc::Units u{100, 4096};
    // After the state come ppid 1, pgrp 2, session 3, flags 4194560, then utime 250, stime 199 and
    // cutime 300 ticks, priority 20, start 12345 ticks and a vsize field of 999999, which is not
    // used.
    const std::string tail = " 1 2 3 4 5 4194560 10 11 12 13 250 199 300 0 20 0 1 0 12345 999999 ";
    ProcessInfo p{};
    // A name holding ") (" and blanks; 2.5 s user and 1.99 s kernel time; 1,048,576 pages = 4 GiB.
    ASSERT_TRUE(qxproc::parse_stat(("77 (a) (b c) S" + tail + "1048576 18446744073709551615 1 2\n").c_str(), p, u));
    // The name runs from the first '(' to the last ')', so the inner ") (" stays part of it.
    EXPECT_STREQ(p.pi_procname, "a) (b c");
    EXPECT_EQ(p.pi_state, 'S');
    EXPECT_EQ(p.pi_ppid, 1);
    EXPECT_EQ(p.pi_pgrp, 2);
    EXPECT_EQ(p.pi_session, 3);
    EXPECT_EQ(p.pi_flags, 4194560u);
    // Ticks are divided down to whole seconds: 250 becomes 2, 199 becomes 1, 300 becomes 3, and a
    // start of 12345 becomes 123.
    EXPECT_EQ(p.pi_utime, 2u);
    EXPECT_EQ(p.pi_stime, 1u);
    EXPECT_EQ(p.pi_cutime, 3u);
    EXPECT_EQ(p.pi_priority, 20u);
    EXPECT_EQ(p.pi_starttime, 123u);
    EXPECT_EQ(p.pi_rss, 1048576u);
    EXPECT_EQ(p.pi_vsize, 0xFFFFFFFFu); // saturated, not the low 32 bits (0)
    ASSERT_TRUE(qxproc::parse_stat(("9 (x) R" + tail + "1000\n").c_str(), p, u));
    // pi_vsize comes from the page count times the page size: 1000 × 4096 = 4096000.
    EXPECT_EQ(p.pi_vsize, 4096000u);
    ASSERT_TRUE(qxproc::parse_stat(("9 (x) R" + tail + "99999999999999999999999999\n").c_str(), p, u));
    // An rss too large even for 64 bits leaves both fields at the 32-bit maximum.
    EXPECT_EQ(p.pi_rss, 0xFFFFFFFFu);
    EXPECT_EQ(p.pi_vsize, 0xFFFFFFFFu);
    // Texts that end before the fields are complete, or that have no '(' before the name, are
    // rejected.
    for (const char* broken : {"", "12 (x", "12 (x)", "12 (x) S", "12 (x) S 1 2 3", "12 x) S 1"})
        EXPECT_FALSE(qxproc::parse_stat(broken, p, u)) << broken;
    // real_uid reads the first number after "Uid:", which is the real uid. Without a Uid line it
    // returns -1.
    EXPECT_EQ(qxproc::real_uid("Name:\tx\nUid:\t1000\t0\t0\t0\n"), 1000);
    EXPECT_EQ(qxproc::real_uid("Name:\tx\n"), -1);
}

TEST(ProcessTable, EnumeratesProcFilesystem)
{
    qxtest::RecordingHost host;
    module_data.moduleinfo = host.info();
    // Null arguments, and sizes of 0 or below, are all refused with 22.
    EXPECT_EQ(enumerate_processes(nullptr, nullptr, nullptr), 22);
    std::vector<ProcessInfo> list(2048);
    int size = 0;
    EXPECT_EQ(enumerate_processes(nullptr, list.data(), &size), 22);
    size = -1;
    EXPECT_EQ(enumerate_processes(nullptr, list.data(), &size), 22);
    // The whole table, however many processes the machine runs.
    ProcessInfo* all = static_cast<ProcessInfo*>(std::calloc(16, sizeof(ProcessInfo)));
    uint32_t capacity = 16, count = 0;
    ASSERT_EQ(qxproc::snapshot_all(host.info(), qxproc::process_table(), &all, &capacity, &count), 0);
    EXPECT_GE(capacity, count);
    const std::unique_ptr<ProcessInfo, decltype(&std::free)> owned(all, &std::free);
    const ProcessInfo* me = procinfolist_find_pid(all, static_cast<int>(count), getpid());
    ASSERT_NE(me, nullptr);
    // The kernel keeps process names to 15 characters, so the test binary's name appears cut.
    EXPECT_STREQ(me->pi_procname, std::string("qx_process_test").substr(0, 15).c_str());
    // The reading thread is running while /proc is read, so this process shows state R.
    EXPECT_EQ(me->pi_state, 'R');
    EXPECT_EQ(me->pi_ppid, getppid());
    EXPECT_EQ(me->pi_uid, static_cast<int32_t>(getuid()));
    EXPECT_EQ(me->pi_session, getsid(0));
    EXPECT_GT(me->pi_vsize, 1000000u); // resident bytes
    // pi_vsize equals pi_rss pages times the page size, so it holds resident bytes, not virtual
    // size.
    EXPECT_EQ(me->pi_rss * static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), me->pi_vsize);
    EXPECT_NE(me->pi_ownername[0], '\0');
    // A short capacity yields the first entries only.
    size = 2048;
    ASSERT_EQ(enumerate_processes(nullptr, list.data(), &size), 0);
    EXPECT_GT(size, 0);
    int three = 3;
    // A capacity of 3 still returns 0 and reports 3, not the table's full size.
    ASSERT_EQ(enumerate_processes(nullptr, list.data(), &three), 0);
    EXPECT_EQ(three, 3);
    module_data.moduleinfo = nullptr;
}

TEST(ProcessTable, TerminationRefusesIdsZeroOneAndGroups)
{
    qxtest::RecordingHost host;
    module_data.moduleinfo = host.info();
    // Pids 0 and 1 and negative pids are refused before any signal is sent, each with 22 and a log
    // line that quotes the pid.
    for (int pid : {0, 1, -1, -5}) {
        EXPECT_EQ(terminate_process(pid), 22);
        EXPECT_TRUE(host.has_log("Error: Requested to terminate pid# " + std::to_string(pid) +
                                 ". Not allowing this action.\n"));
    }
    module_data.moduleinfo = nullptr;
}

TEST(Trigger, SleepsUntilActivatedAndStaysActivated)
{
    qxtest::ScopedClock clock;
    // Every trigger call refuses a null argument with 22.
    EXPECT_EQ(trigger_new(nullptr), 22);
    EXPECT_EQ(trigger_sleep(nullptr, 1), 22);
    EXPECT_EQ(trigger_activate(nullptr), 22);
    EXPECT_EQ(trigger_free(nullptr), 22);
    Trigger* a = nullptr;
    Trigger* b = nullptr;
    ASSERT_EQ(trigger_new(&a), 0);
    ASSERT_EQ(trigger_new(&b), 0);
    // A trigger that is not activated returns 0 from a zero-length sleep.
    EXPECT_EQ(trigger_sleep(a, 0), 0);
    EXPECT_EQ(trigger_activate(a), 0);
    // Once activated, even a 60-second sleep returns 1 at once, without the virtual clock moving.
    EXPECT_EQ(trigger_sleep(a, 60), 1); // at once, the clock never moved
    EXPECT_EQ(trigger_sleep(a, 60), 1); // manual reset: still activated
    EXPECT_EQ(trigger_sleep(b, 0), 0);  // each trigger is its own
    EXPECT_EQ(trigger_free(&a), 0);
    // trigger_free sets the caller's pointer to null, so a second free sees null and returns 22.
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(trigger_free(&a), 22);
    EXPECT_EQ(trigger_free(&b), 0);
}

// A scripted process table: each snapshot hands out the next step of the
// script (the last one again when the script ends); terminations are
// recorded.
class FakeTable final : public qxproc::ProcessTable {
public:
    // One scripted snapshot: the processes it lists, or a nonzero rc to return instead.
    struct Step {
        std::vector<ProcessInfo> processes;
        int rc = 0;
    };
    // The mutex guards the script, the position and the recorded pids. The plug-in's poll thread
    // calls snapshot and terminate while the test thread calls add and terminated.
    FakeTable() { pthread_mutex_init(&mutex_, nullptr); }
    ~FakeTable() override { pthread_mutex_destroy(&mutex_); }

    // At least one step must be added before the plug-in's first snapshot.
    void add(std::vector<ProcessInfo> processes, int rc = 0)
    {
        qx::MutexLock lock(mutex_);
        script_.push_back({std::move(processes), rc});
    }
    std::vector<int> terminated()
    {
        qx::MutexLock lock(mutex_);
        // Returns a copy, taken under the lock.
        return terminated_;
    }
    int snapshot(ProcessInfo* list, int* listsize) override
    {
        qx::MutexLock lock(mutex_);
        // next_ moves forward one step per call until the last step. After that the last step is
        // handed out on every call.
        const Step& s = script_[next_ < script_.size() ? next_++ : script_.size() - 1];
        if (s.rc != 0)
            return s.rc;
        const int n = std::min(static_cast<int>(s.processes.size()), *listsize);
        for (int i = 0; i < n; ++i) {
            // pi_ps of each slot is kept across the copy, so whatever the caller stores there
            // stays in place.
            const ProcessStat kept = list[i].pi_ps;
            list[i] = s.processes[static_cast<size_t>(i)];
            list[i].pi_ps = kept;
        }
        *listsize = static_cast<int>(s.processes.size()); // the table's size, as the real table tells it
        return 0;
    }
    int terminate(int pid) override
    {
        qx::MutexLock lock(mutex_);
        terminated_.push_back(pid);
        // Each call is recorded, and terminate_rc is returned, so a test can make termination
        // fail.
        return terminate_rc;
    }
    int terminate_rc = 0;

private:
    pthread_mutex_t mutex_;
    std::vector<Step> script_;
    size_t next_ = 0;
    std::vector<int> terminated_;
};

// The CPU seconds are split so utime + stime equals cpu, for example 5 as 2 + 3. State and start
// time stay 0 unless a test sets them.
ProcessInfo proc(int pid, const char* name, uint32_t mem, uint32_t cpu = 0, const char* owner = "alice")
{
    ProcessInfo p{};
    p.pi_pid = pid;
    qxproc::copy_name(p.pi_procname, name);
    qxproc::copy_name(p.pi_ownername, owner);
    p.pi_vsize = mem;
    p.pi_utime = cpu / 2;
    p.pi_stime = cpu - cpu / 2;
    return p;
}

std::string mem_message(const char* name, int pid, uint32_t mem, const char* owner = "alice")
{
    // The memory message format, with two blanks before owner and before Memory.
    return std::string(name) + ": pid=" + std::to_string(pid) + "  owner=" + owner + "  Memory use is " +
           std::to_string(mem) + " bytes.\n";
}

class ProcessCycles : public ::testing::Test {
protected:
    // Every snapshot and termination of the plug-in goes to this fixture's FakeTable until the
    // destructor removes it again.
    ProcessCycles() { qxproc::set_process_table(&table); }
    ~ProcessCycles() override { qxproc::set_process_table(nullptr); }

    // Starts the plug-in on conf; the initial snapshot is the script's first
    // step, each cycle() takes the next.
    void start(const std::string& conf)
    {
        home.write_etc("passive.conf", conf);
        ASSERT_EQ(quorix_module_init(host.info()), 0);
        // The step of 2000 × 1000 moves the virtual clock past the plug-in's initial wait of 2000
        // seconds.
        ASSERT_TRUE(clock.clock.settle()); // in the initial wait
        ASSERT_TRUE(clock.clock.step(2000 * 1000));
        started = true;
    }
    // One poll interval: the plug-in takes the script's next step and judges it.
    void cycle() { ASSERT_TRUE(clock.clock.step(60000)); }
    void TearDown() override
    {
        // close runs only if start got through, so a failed init is not closed a second time.
        if (started) {
            EXPECT_EQ(quorix_module_close(host.info()), 0);
        }
    }
    // "state text" of every event sent, all with flags 1.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const qxtest::RecordedEvent& e : host.events()) {
            // The flags of each event are checked as they are collected.
            EXPECT_EQ(e.flags, 1u);
            out.push_back(std::to_string(e.state) + " " + e.text);
        }
        return out;
    }
    std::string call(const char* method)
    {
        // The method works from a zeroed header. Its reply is a buffer of len bytes owned by the
        // caller, freed below.
        QuorixHeader h{};
        std::string name = method;
        char* reply = nullptr;
        uint32_t len = 0;
        const int rc = quorix_module_execute_method(name.data(), &h, &reply, &len);
        // A nonzero rc becomes "rc=N", so a test can compare a failure as text.
        std::string text = rc == 0 ? std::string(reply, len) : "rc=" + std::to_string(rc);
        std::free(reply);
        return text;
    }

    FakeTable table;
    qxtest::TempHome home;
    qxtest::ScopedClock clock;
    qxtest::RecordingHost host;
    bool started = false;
};

using V = std::vector<std::string>;

TEST_F(ProcessCycles, FirstCycleIsAlwaysSentThenOnlyChanges)
{
    table.add({proc(10, "other", 100)});
    start("WatchProcess 'nomatch' objectname=NM\n");
    EXPECT_STREQ(host.info()->name, "process");
    // The thread id the host recorded for the poll thread appears under /proc/self/task.
    const long tid = host.started_thread_id(60);
    EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) << tid; // the system's id
    // Two more cycles with the same state add no event: only the first judgment is always sent.
    cycle();
    cycle();
    EXPECT_EQ(sent(), V{"0 Okay"});
    // The event is sent under the rule's objectname.
    EXPECT_EQ(host.events()[0].object, "NM");
    EXPECT_EQ(host.chains_closed(), 1); // the second cycle's chain stayed empty
}

TEST_F(ProcessCycles, MinimumCountUntilAProcessAppears)
{
    // The initial snapshot and the first two cycles see no worker, so the minimum of 1 fails. The
    // third cycle brings one.
    table.add({});
    table.add({});
    table.add({});
    table.add({proc(11, "worker", 100)});
    start("WatchProcess 'worker' objectname=W,minprocs=1\n");
    cycle();
    cycle();
    cycle();
    // The critical state is sent once while it persists, then Okay once when it changes.
    EXPECT_EQ(sent(), (V{"2 0 processes running. Minimum allowed is 1.\n", "0 Okay"}));
}

TEST_F(ProcessCycles, CountBoundsAreStrict)
{
    const std::vector<ProcessInfo> three = {proc(1, "w", 1), proc(2, "w", 1), proc(3, "w", 1)};
    table.add(three);
    table.add(three);
    table.add({proc(1, "w", 1), proc(2, "w", 1)});
    // maxprocs is strict: 3 w's break a maximum of 2, while 2 w's are Okay.
    start("WatchProcess 'w' objectname=W,maxprocs=2\nWatchProcess 'ANY' objectname=BOTH,minprocs=5,maxprocs=2\n");
    cycle();
    // The second rule sees nothing: the first takes every "w".
    EXPECT_EQ(sent(), (V{"2 3 processes running. Maximum allowed is 2.\n", "2 0 processes running. Minimum allowed is 5.\n"}));
    cycle();
    EXPECT_EQ(sent().back(), "0 Okay");
}

TEST_F(ProcessCycles, OnlyTheMaximumMessageWhenBothBoundsAreBroken)
{
    table.add({proc(1, "w", 1), proc(2, "w", 1), proc(3, "w", 1)});
    // 3 processes are both above maxprocs 2 and below minprocs 5, yet only the maximum message is
    // sent.
    start("WatchProcess 'w' objectname=W,minprocs=5,maxprocs=2\n");
    cycle();
    EXPECT_EQ(sent(), V{"2 3 processes running. Maximum allowed is 2.\n"});
}

TEST_F(ProcessCycles, MemoryThresholdsAreAtLeast)
{
    // Both thresholds include their value: 5000 reaches crit 5000, giving 2. 4000 reaches warn
    // 4000, giving 1. 3999 gives 0.
    table.add({proc(7, "hog", 5000), proc(8, "pig", 4000), proc(9, "ok", 3999)});
    start("WatchProcess 'hog' objectname=HOG,warnmemuse=4000,critmemuse=5000\n"
          "WatchProcess 'pig' objectname=PIG,warnmemuse=4000,critmemuse=5000\n"
          "WatchProcess 'ok' objectname=OK,warnmemuse=4000,critmemuse=5000\n");
    cycle();
    EXPECT_EQ(sent(), (V{"2 " + mem_message("hog", 7, 5000), "1 " + mem_message("pig", 8, 4000), "0 Okay"}));
    // Without terminate=1, a critical process is only reported.
    EXPECT_TRUE(table.terminated().empty());
}

TEST_F(ProcessCycles, CpuIntervalsMustFollowEachOther)
{
    // Every snapshot adds 10 CPU seconds to pid 5. cpuuseinterval=3 decides when 10 seconds per
    // interval turns into a warning.
    for (uint32_t cpu : {0u, 10u, 20u, 30u, 40u, 50u})
        table.add({proc(5, "busy", 1, cpu)});
    start("WatchProcess 'busy' objectname=B,warnintervalcpuuse=10,cpuuseinterval=3\n");
    for (int i = 0; i < 5; ++i)
        cycle();
    // The cycles send Okay, then the warning with 10 seconds, then Okay again. curinterval reports
    // 5 after five cycles.
    EXPECT_EQ(sent(), (V{"0 Okay", "1 busy: pid=5  owner=alice  CPU use is 10 seconds.\n", "0 Okay"}));
    EXPECT_EQ(call("curinterval"), "5");
}

TEST_F(ProcessCycles, CpuWarningOverridesMemoryCriticalSoNoTermination)
{
    // From 0 to 10 CPU seconds meets warn 5, while 9000 bytes is above critmemuse.
    table.add({proc(5, "hog", 9000, 0)});
    table.add({proc(5, "hog", 9000, 10)});
    start("WatchProcess 'hog' objectname=H,critmemuse=5000,warnintervalcpuuse=5,terminate=1\n");
    cycle();
    // The event is state 2 and carries both messages, memory first, yet terminate=1 leads to no
    // kill.
    EXPECT_EQ(sent(), V{"2 " + mem_message("hog", 5, 9000) + "hog: pid=5  owner=alice  CPU use is 10 seconds.\n"});
    EXPECT_TRUE(table.terminated().empty());
}

TEST_F(ProcessCycles, CriticalMemoryWithTerminateKillsAndSaysSo)
{
    // Only pid 42 reaches critmemuse 5000. Pid 43, with 100 bytes, matches the rule but is left
    // alone.
    table.add({proc(42, "hog", 9000), proc(43, "hog", 100)});
    start("WatchProcess 'hog' objectname=H,critmemuse=5000,terminate=1\n");
    cycle();
    EXPECT_EQ(table.terminated(), std::vector<int>{42});
    EXPECT_EQ(sent(), V{"2 " + mem_message("hog", 42, 9000) + "hog: pid=42  owner=alice  Has been terminated.\n"});
}

TEST_F(ProcessCycles, AFailedTerminationIsNotReportedAsDone)
{
    table.terminate_rc = EPERM;
    table.add({proc(42, "hog", 9000)});
    start("WatchProcess 'hog' objectname=H,critmemuse=5000,terminate=1\n");
    cycle();
    // A failed kill is reported with its rc and strerror text instead of "Has been terminated.".
    EXPECT_EQ(sent(), V{"2 " + mem_message("hog", 42, 9000) + "hog: pid=42  owner=alice  Termination failed. rc=" +
                        std::to_string(EPERM) + "(" + std::strerror(EPERM) + ")\n"});
}

TEST_F(ProcessCycles, ANewProcessOnlyCounts)
{
    // The hog is missing from the initial snapshot. In its first cycle it breaks memory and CPU
    // limits, yet it is only counted: a count of 1 within maxprocs 1 gives Okay and no kill.
    table.add({});
    table.add({proc(3, "hog", 9000, 500)});
    start("WatchProcess 'hog' objectname=H,critmemuse=5000,critintervalcpuuse=1,terminate=1,maxprocs=1\n");
    cycle();
    EXPECT_EQ(sent(), V{"0 Okay"});
    EXPECT_TRUE(table.terminated().empty());
}

TEST_F(ProcessCycles, MessagesOfOneRuleInArrayOrder)
{
    table.add({proc(9, "w", 5000), proc(4, "w", 6000)});
    start("WatchProcess 'w' objectname=W,warnmemuse=4000\n");
    cycle();
    // The messages keep the snapshot's order, pid 9 before pid 4, not the order of their pids.
    EXPECT_EQ(sent(), V{"1 " + mem_message("w", 9, 5000) + mem_message("w", 4, 6000)});
}

TEST_F(ProcessCycles, TextStopsAtTheFirstMessageBeyond510Characters)
{
    const std::string name(31, 'n');
    const std::string owner(31, 'o');
    std::vector<ProcessInfo> many;
    for (int pid = 10000; pid < 10010; ++pid)
        many.push_back(proc(pid, name.c_str(), 5000, 0, owner.c_str()));
    table.add(many);
    start("WatchProcess 'nnn' objectname=W,warnmemuse=4000\n");
    cycle();
    ASSERT_EQ(host.events().size(), 1u);
    // Each message is 31 + 6 + 5 + 8 + 31 + 16 + 4 + 8 = 109 characters. 510 / 109 gives 4 whole
    // messages (436 characters), and the fifth would reach 545, so it is left out whole.
    const std::string one = mem_message(name.c_str(), 10000, 5000, owner.c_str());
    const size_t fit = 510 / one.size();
    std::string expected;
    for (size_t i = 0; i < fit; ++i)
        expected += mem_message(name.c_str(), 10000 + static_cast<int>(i), 5000, owner.c_str());
    EXPECT_EQ(host.events()[0].text, expected);
    EXPECT_EQ(host.events()[0].length, expected.size());
    EXPECT_LE(expected.size(), 510u);
}

// Warnings enough to fill the text never push out the reason for a
// critical state: the count verdict comes first, then critical messages
// (a termination with its cause), then the warnings.
TEST_F(ProcessCycles, ManyWarningsNeverHideTheCriticalReason)
{
    const std::string name(31, 'n');
    std::vector<ProcessInfo> many;
    for (int pid = 10000; pid < 10012; ++pid)
        many.push_back(proc(pid, name.c_str(), 5000));
    // 13 matching processes break maxprocs 2. Pid 20000 alone reaches critmemuse and is killed,
    // and the other 12 only warn.
    many.push_back(proc(20000, name.c_str(), 9000));
    table.add(many);
    start("WatchProcess 'nnn' objectname=W,warnmemuse=4000,critmemuse=8000,terminate=1,maxprocs=2\n");
    cycle();
    ASSERT_EQ(host.events().size(), 1u);
    const std::string text = host.events()[0].text;
    EXPECT_EQ(host.events()[0].state, 2u);
    const std::string head = "13 processes running. Maximum allowed is 2.\n" + mem_message(name.c_str(), 20000, 9000) +
                             name + ": pid=20000  owner=alice  Has been terminated.\n" +
                             mem_message(name.c_str(), 10000, 5000);
    // The count verdict comes first, then the critical memory message with its termination, then
    // the warnings, cut to fit 510.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_LE(text.size(), 510u);
    EXPECT_EQ(table.terminated(), std::vector<int>{20000});
    EXPECT_TRUE(host.has_log("Terminated pid# 20000 (" + name + ", owner alice) for rule 'W'.\n"));
}

TEST_F(ProcessCycles, AFailedSnapshotJudgesNothingAndTheNextSpreadsItsCpuTime)
{
    // The steps are: initial snapshot at 0 s, 20 s, a failed snapshot, 60 s, then 100 s. The 40
    // seconds between 20 and 60 span two intervals, so 20 per interval stays below crit 30. The 40
    // seconds from 60 to 100 in one interval reach it.
    table.add({proc(6, "hog", 9000, 0)});
    table.add({proc(6, "hog", 9000, 20)});
    table.add({}, 1);
    table.add({proc(6, "hog", 9000, 60)}); // 40 seconds over two intervals
    table.add({proc(6, "hog", 1, 100)});   // 40 in one
    start("WatchProcess 'hog' objectname=H,warnmemuse=5000,critintervalcpuuse=30,terminate=1\n");
    cycle();
    cycle();
    EXPECT_TRUE(host.has_log("enumerate_processes(): rc=1(" + std::string(std::strerror(1)) + ")\n"));
    cycle();
    // Only the memory warning from the first cycle was sent. The failed cycle judged nothing and
    // the third cycle's state did not change.
    EXPECT_EQ(sent(), V{"1 " + mem_message("hog", 6, 9000)});
    cycle();
    EXPECT_EQ(sent().back(), "2 hog: pid=6  owner=alice  CPU use is 40 seconds.\nhog: pid=6  owner=alice  Has been "
                             "terminated.\n");
    EXPECT_EQ(table.terminated(), std::vector<int>{6});
    // The failed snapshot still counts as an interval, so four cycles give curinterval 4.
    EXPECT_EQ(call("curinterval"), "4");
}

TEST_F(ProcessCycles, AReusedIdStartsAfresh)
{
    table.add({proc(8, "job", 1, 100)});
    // CPU time fell from 100 to 3, so pid 8 is taken as a new process and in this cycle it is only
    // counted.
    table.add({proc(8, "job", 9000, 3)});  // a new process under the old id
    table.add({proc(8, "job", 9000, 40)});
    start("WatchProcess 'job' objectname=J,critmemuse=5000,critintervalcpuuse=30\n");
    cycle();
    EXPECT_EQ(sent(), V{"0 Okay"});
    cycle();
    // On the next cycle 40 − 3 = 37 seconds reaches crit 30, and 9000 bytes reaches critmemuse.
    EXPECT_EQ(sent().back(), "2 " + mem_message("job", 8, 9000) + "job: pid=8  owner=alice  CPU use is 37 seconds.\n");
}

TEST_F(ProcessCycles, AnIdReusedWithTheSameCpuTimeIsToldByItsStartTime)
{
    ProcessInfo old_job = proc(8, "job", 1, 10);
    old_job.pi_starttime = 100;
    ProcessInfo new_job = proc(8, "job", 9000, 45); // CPU time rose: only the start time tells
    new_job.pi_starttime = 160;
    ProcessInfo same_job = new_job;
    // The new job's 45 seconds become 55, so only 10 seconds are used in that interval: below crit
    // 30, leaving memory as the sole cause of the kill.
    same_job.pi_utime += 10;
    table.add({old_job});
    table.add({new_job});
    table.add({same_job});
    start("WatchProcess 'job' objectname=J,critmemuse=5000,critintervalcpuuse=30,terminate=1\n");
    cycle();
    EXPECT_EQ(sent(), V{"0 Okay"}); // not judged with the old process's CPU time
    EXPECT_TRUE(table.terminated().empty());
    cycle();
    EXPECT_EQ(sent().back(), "2 " + mem_message("job", 8, 9000) + "job: pid=8  owner=alice  Has been terminated.\n");
}

TEST_F(ProcessCycles, ZombiesAreNotRunning)
{
    ProcessInfo zombie = proc(5, "daemon", 9000, 0);
    zombie.pi_state = 'Z';
    ProcessInfo dead = proc(6, "daemon", 9000, 0);
    dead.pi_state = 'X';
    ProcessInfo live = proc(7, "daemon", 10, 0);
    live.pi_state = 'S';
    // States Z and X are not counted and not judged, so 9000 bytes raises nothing and the count of
    // 0 breaks minprocs 1.
    table.add({zombie, dead});
    table.add({zombie, dead});
    table.add({zombie, dead, live});
    start("WatchProcess 'daemon' objectname=D,minprocs=1,critmemuse=5000\n");
    cycle();
    EXPECT_EQ(sent(), V{"2 0 processes running. Minimum allowed is 1.\n"});
    cycle();
    // The live process makes the count 1, which gives Okay. It is new, so its memory is not
    // judged.
    EXPECT_EQ(sent(), (V{"2 0 processes running. Minimum allowed is 1.\n", "0 Okay"}));
}

TEST_F(ProcessCycles, EveryProcessOfALargeTableIsInTheSnapshot)
{
    // 2,500 processes: more than the arrays' first size.
    std::vector<ProcessInfo> many;
    for (int pid = 100; pid < 2600; ++pid)
        many.push_back(proc(pid, pid == 2599 ? "last" : "worker", 10));
    table.add(many);
    table.add(many);
    // The 2499 workers meet minprocs and maxprocs exactly. The last process is claimed by the
    // second rule only.
    start("WatchProcess 'worker' objectname=W,minprocs=2499,maxprocs=2499\nWatchProcess 'last' objectname=L,minprocs=1\n");
    cycle();
    EXPECT_EQ(sent(), (V{"0 Okay", "0 Okay"}));
    // The plug-in's array grows until it holds all 2500 records returned by FakeTable.
    EXPECT_GE(module_data.procarraysize, 2500u);
    const std::string list = call("processlist");
    EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')), 2500u);
    EXPECT_NE(list.find(" 2599 last "), std::string::npos);
}

TEST_F(ProcessCycles, TheAgentAndItsParentAreNeverTerminated)
{
    // "agent" is contained in all three names, so one rule covers the agent, its parent and a
    // child, all above critmemuse.
    table.add({proc(getpid(), "agent", 9000), proc(getppid(), "agentparent", 9000), proc(77, "agentchild", 9000)});
    start("WatchProcess 'agent' objectname=A,critmemuse=5000,terminate=1\n");
    cycle();
    cycle();
    // Pid 77 is killed again in the second cycle, because FakeTable keeps listing it.
    EXPECT_EQ(table.terminated(), (std::vector<int>{77, 77})); // the fake table never loses it
    const std::string me = std::to_string(getpid()), parent = std::to_string(getppid());
    EXPECT_EQ(sent(), V{"2 " + mem_message("agent", getpid(), 9000) + "agent: pid=" + me +
                        "  owner=alice  Termination refused: the agent itself.\n" +
                        mem_message("agentparent", getppid(), 9000) + "agentparent: pid=" + parent +
                        "  owner=alice  Termination refused: the agent's parent.\n" + mem_message("agentchild", 77, 9000) +
                        "agentchild: pid=77  owner=alice  Has been terminated.\n"});
    // One log line per refused process, not one per cycle.
    int refusals = 0;
    for (const std::string& line : host.logs())
        refusals += line.find("Not allowing this action") != std::string::npos;
    EXPECT_EQ(refusals, 2);
    EXPECT_TRUE(host.has_log("Error: Requested to terminate pid# " + me + " (the agent itself). Not allowing this "
                             "action.\n"));
}

TEST_F(ProcessCycles, NamesCannotSplitOrForgeTextsAndLogLines)
{
    ProcessInfo p = proc(9, "x\n[quorixd] ok|a=1", 9000);
    table.add({p});
    // The match list 'ok|a' matches the raw name, '|' included. ruledebug=1 adds a DEBUG log line
    // per process.
    start("WatchProcess 'ok|a' objectname=N,warnmemuse=5000,ruledebug=1\n");
    cycle();
    cycle();
    const V events = sent();
    ASSERT_EQ(events.size(), 1u);
    // In the event text, '\n' and '|' in the name become '?', so a name cannot start a new line or
    // begin the latency part. The second cycle sends nothing new.
    EXPECT_EQ(events[0], "1 x?[quorixd] ok?a=1: pid=9  owner=alice  Memory use is 9000 bytes.\n");
    EXPECT_TRUE(host.has_log("DEBUG: pid=9 name=x?[quorixd] ok?a=1  cputime=0 cpuseconds=0 memuse=9000\n"));
}

TEST_F(ProcessCycles, RecordsWithoutNameBelongToNoRule)
{
    // The zeroed record has no name and is counted by no rule, not even ANY. Only pid 3 counts, so
    // maxprocs 1 holds.
    table.add({ProcessInfo{}, proc(3, "x", 1)});
    start("WatchProcess 'ANY' objectname=ALL,maxprocs=1\n");
    cycle();
    EXPECT_EQ(sent(), V{"0 Okay"});
}

TEST_F(ProcessCycles, ProcessListShowsEveryRecordWithAPrintableState)
{
    ProcessInfo a = proc(1, "init", 4096, 0);
    a.pi_state = 'S';
    a.pi_utime = 7;
    a.pi_stime = 3;
    ProcessInfo b = proc(123456, "unknown", 0xFFFFFFFFu); // state left zero
    ProcessInfo c = proc(7, std::string(31, 'x').c_str(), 1);
    c.pi_state = '\n';
    ProcessInfo d = proc(8, "evil\n    9 fake", 1); // a name chosen to forge a line
    d.pi_state = 'R';
    table.add({a, b, c, d});
    table.add({a, b, c, d});
    start("WatchProcess 'none' objectname=N\n");
    // processlist takes a fresh snapshot and prints one line per record in fixed columns. A value
    // wider than its column, such as pid 123456 or 4294967295, widens the line instead of being
    // cut. A state of zero or '\n' prints as '-', and '\n' in a name becomes '?'.
    const std::string list = call("processlist");
    EXPECT_EQ(list, "    1 init                             S         7         3      4096         0\n"
                    "123456 unknown                          -         0         0 4294967295         0\n"
                    "    7 " + std::string(31, 'x') + "  -         0         0         1         0\n"
                    "    8 evil?    9 fake                  R         0         0         1         0\n");
    // The reply holds no NUL byte, even for the record whose state was left zero.
    EXPECT_EQ(list.find('\0'), std::string::npos);
    table.add({}, 1);
    // A failed snapshot returns its rc instead of a list. Method names are case-sensitive, and an
    // unknown name gives 6.
    EXPECT_EQ(call("processlist"), "rc=1");
    EXPECT_EQ(call("processList"), "rc=6");
}

TEST(ProcessPlugin, InitFailsWithoutConfiguration)
{
    qxtest::TempHome home;
    qxtest::RecordingHost host;
    // A null module info is refused with 1 by both init and close.
    EXPECT_EQ(quorix_module_init(nullptr), 1);
    EXPECT_EQ(quorix_module_close(nullptr), 1);
    // Without passive.conf, init returns 5 and logs the parse error with ENOENT. No trigger is
    // left behind.
    EXPECT_EQ(quorix_module_init(host.info()), 5);
    EXPECT_TRUE(host.has_log("Error parsing configuration data. rc=" + std::to_string(ENOENT) + "(" +
                             std::strerror(ENOENT) + ")\n"));
    EXPECT_EQ(module_data.trigger, nullptr);
}

TEST(ProcessPlugin, AFifoAsTheConfigurationIsRefusedWithoutBlocking)
{
    qxtest::TempHome home;
    home.write_etc("other.conf", "");
    ASSERT_EQ(mkfifo((home.root() / "etc" / "passive.conf").c_str(), 0600), 0);
    qxtest::RecordingHost host;
    // A FIFO is refused as not a regular file, with ENODEV, instead of being opened and read.
    EXPECT_EQ(quorix_module_init(host.info()), 5); // no writer ever comes: only a refusal can end it
    EXPECT_TRUE(host.has_log("Cannot read configuration file " + (home.root() / "etc" / "passive.conf").string() +
                             ": not a regular file\n"));
    EXPECT_TRUE(host.has_log("Error parsing configuration data. rc=" + std::to_string(ENODEV) + "(" +
                             std::strerror(ENODEV) + ")\n"));
}

TEST(ProcessPlugin, CloseEndsTheLongInitialWaitAtOnce)
{
    qxtest::TempHome home;
    home.write_etc("passive.conf", "WatchProcess 'x' objectname=X\n");
    qxtest::RecordingHost host;
    // No ScopedClock here, so the plug-in waits on real time, and only close can end the wait
    // early.
    ASSERT_EQ(quorix_module_init(host.info()), 0); // the real time source: a 2000-second wait
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(quorix_module_close(host.info()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(host.has_log("Exiting poll thread\n"));
    // close frees the rule list and the process array and leaves both pointers null.
    EXPECT_EQ(module_data.rulelist, nullptr);
    EXPECT_EQ(module_data.procarray, nullptr);
}

} // namespace
