// The log follower's positions: the payload written and read back, and what
// a follower makes of the state file it finds, case by case, on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "change_watch.h"
#include "event_object.h"
#include "file_follow.h"
#include "file_status.h"
#include "log_follower.h"
#include "log_positions.h"
#include "positions_file.h"
#include "process.h"
#include "recording_host.h"
#include "temp_dir.h"
#include "temp_home.h"

namespace {

// Every line handed over, without its newline.
class Collect final : public qx::LineConsumer {
public:
    size_t consume(const char* data, size_t size) override
    {
        for (size_t at = 0; at < size;) {
            const size_t n = qx::first_line_size(data + at, size - at, 4096);
            std::string line(data + at, n);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            lines.push_back(line);
            at += n;
        }
        return size;
    }
    std::vector<std::string> lines;
};

TEST(Positions, PayloadReadsBackAsWritten)
{
    qx::PositionsStore store;
    qx::LogPositions& log = store.logs["/var/log/a b%\n\xe9.log"];
    log.last_pass_ns = 1700000000123456789;
    log.current = {2049, 131};
    log.files.push_back({{2049, 131}, {1024, 0x89abcdef}, 5000, 6000, 1700000000});
    log.files.push_back({{2049, 7}, {12, 1}, 12, 12, 1699990000});
    store.logs["/x"].last_pass_ns = 1;
    const std::string payload = store.serialize();
    EXPECT_NE(payload.find(" /var/log/a%20b%25%0A%E9.log\n"), std::string::npos);
    qx::PositionsStore back;
    ASSERT_EQ(qx::PositionsStore::parse(payload, back), "");
    EXPECT_EQ(back, store);
    for (const char* bad : {"log 1 2 3 /a", "log 1 2 /a\n", "file 1 2 3 4 5 6 7\n", "log 1 2 3 /a\nfile 1 2 3\n",
                            "log 1 2 3 /a\nfile 1 2 1025 0 0 0 0\n", "log 1 2 3 %4\n", "log x 2 3 /a\n",
                            "log 1 2 3 /a\nlog 1 2 3 /a\n", "log 1 2 3 /a\nfile 1 1 0 0 0 0 0\nfile 1 1 0 0 0 0 0\n",
                            "log 1 2 3 /a\nfile 1 1 0 0 0 0 0 extra\n"}) {
        qx::PositionsStore out;
        EXPECT_NE(qx::PositionsStore::parse(bad, out), "") << bad;
        EXPECT_TRUE(out.logs.empty()) << bad;
    }
}

struct StateCase {
    const char* name;
    // Writes the state file at path for the log (whose file is open as fd
    // with identity id and size size).
    void (*write)(const std::string& path, const std::string& log, const qx::FileIdentity& id, int fd);
    qx::StateRead read;
    std::vector<std::string> lines; // what the first pass hands over
    size_t entries;                 // entries of the log after the pass
};

qx::FileEntry entry_of(const qx::FileIdentity& id, int fd, uint64_t offset, int64_t seen)
{
    qx::FileEntry e{id, {}, offset, offset, seen};
    qx::take_fingerprint(fd, e.fingerprint);
    return e;
}

void save(const std::string& path, const qx::PositionsStore& store)
{
    std::string why;
    ASSERT_TRUE(qx::save_positions(path, store, why)) << why;
}

int64_t now_s()
{
    return qx::wall_clock_ns() / 1000000000;
}

const StateCase kStateCases[] = {
    {"identity and fingerprint match: on from the entry",
     [](const std::string& path, const std::string& log, const qx::FileIdentity& id, int fd) {
         qx::PositionsStore s;
         s.logs[log] = {qx::wall_clock_ns(), id, {entry_of(id, fd, 4, now_s())}};
         save(path, s);
     },
     qx::StateRead::ok, {"two", "three", "four"}, 1},
    {"a reused identity with another fingerprint: another file, made after the last pass",
     [](const std::string& path, const std::string& log, const qx::FileIdentity& id, int) {
         qx::PositionsStore s;
         s.logs[log] = {1, {9, 9}, {{id, {4, 0x12345678}, 6, 6, now_s()}, {{9, 9}, {}, 0, 0, now_s()}}};
         save(path, s);
     },
     qx::StateRead::ok, {"one", "two", "three", "four"}, 2},
    {"the followed file, rewritten: from its start",
     [](const std::string& path, const std::string& log, const qx::FileIdentity& id, int) {
         qx::PositionsStore s;
         s.logs[log] = {qx::wall_clock_ns(), id, {{id, {4, 0x12345678}, 6, 6, now_s()}}};
         save(path, s);
     },
     qx::StateRead::ok, {"one", "two", "three", "four"}, 1},
    {"a corrupt file: set aside, the log starts at its end",
     [](const std::string& path, const std::string&, const qx::FileIdentity&, int) {
         std::ofstream(path) << "QXSTATE positions 1 5 00000000\nlog 1";
     },
     qx::StateRead::set_aside, {"four"}, 1},
    {"another version: set aside, the log starts at its end",
     [](const std::string& path, const std::string& log, const qx::FileIdentity& id, int fd) {
         qx::PositionsStore s;
         s.logs[log] = {qx::wall_clock_ns(), id, {entry_of(id, fd, 0, now_s())}};
         std::string why;
         ASSERT_TRUE(qx::write_state_file(path, qx::kPositionsKind, qx::kPositionsVersion + 1, s.serialize(), why));
     },
     qx::StateRead::set_aside, {"four"}, 1},
    {"a payload that does not read: set aside",
     [](const std::string& path, const std::string&, const qx::FileIdentity&, int) {
         std::string why;
         ASSERT_TRUE(qx::write_state_file(path, qx::kPositionsKind, qx::kPositionsVersion, "file 1\n", why));
     },
     qx::StateRead::set_aside, {"four"}, 1},
    {"entries of files gone for more than a day are dropped, newer ones kept",
     [](const std::string& path, const std::string& log, const qx::FileIdentity& id, int fd) {
         qx::PositionsStore s;
         s.logs[log] = {qx::wall_clock_ns(),
                        id,
                        {entry_of(id, fd, 8, now_s()), {{77, 1}, {}, 5, 5, now_s() - 2 * 86400},
                         {{77, 2}, {}, 5, 5, now_s() - 3600}}};
         save(path, s);
     },
     qx::StateRead::ok, {"three", "four"}, 2},
};

TEST(Positions, StateFileCases)
{
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(c.name);
        qxtest::TempDir dir;
        qxtest::TempHome home;
        const std::string log = dir.file("app.log", "one\ntwo\nthree\n");
        std::string why;
        const std::string path = qx::state_path("follow.test", &why);
        ASSERT_FALSE(path.empty()) << why;
        int fd = -1;
        ASSERT_EQ(qx::open_to_follow(log.c_str(), &fd), 0);
        qx::FollowStatus st;
        ASSERT_EQ(qx::follow_status(fd, st), 0);
        c.write(path, log, st.identity, fd);
        qx::close_file(fd);

        qx::PositionsStore store;
        EXPECT_EQ(qx::load_positions(path, store, why), c.read) << why;
        EXPECT_EQ(std::ifstream(path + ".bad").good(), c.read == qx::StateRead::set_aside);
        qx::LogFollower follower(log, 4096);
        follower.attach(store.logs[log]);
        ASSERT_EQ(follower.open(), 0);
        std::ofstream(log, std::ios::app) << "four\n";
        Collect seen;
        qx::LogFollower::Outcome outcome;
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        EXPECT_EQ(seen.lines, c.lines);
        EXPECT_EQ(store.logs[log].files.size(), c.entries);
        save(path, store);
        qx::PositionsStore again;
        EXPECT_EQ(qx::load_positions(path, again, why), qx::StateRead::ok);
        EXPECT_EQ(again, store);
    }
}

TEST(Positions, ARotatedFileThatCannotBeReadIsLoggedOnce)
{
    // Mode 0600 binds only an unprivileged reader: the follower runs in a
    // child process as one.
    qxtest::TempDir dir;
    const std::string log = dir.file("app.log", "old\n");
    const std::string rotated = log + ".1";
    // Rotated while the follower looked away: the rotated file is unreadable.
    std::ofstream(log, std::ios::app) << "one\n";
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(chmod(rotated.c_str(), 0600), 0);
    std::ofstream(log) << "two\n";
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    const qxtest::ChildResult r = qxtest::run_unprivileged([&] {
        qx::LogFollower follower(log, 4096);
        qx::LogPositions pos;
        std::string out;
        follower.set_note([&out](const std::string& text) { out += text + "\n"; });
        // The rotated file was known with its first line read.
        qx::FileFacts f;
        qx::file_facts(rotated.c_str(), f);
        pos.last_pass_ns = 1;
        pos.current = f.identity;
        pos.files.push_back({f.identity, {}, 4, 4, 0});
        follower.attach(pos);
        if (follower.open() != 0)
            return std::string("no open");
        Collect seen;
        qx::LogFollower::Outcome outcome;
        for (int i = 0; i < 3; ++i)
            follower.pass(seen, outcome);
        for (const std::string& line : seen.lines)
            out += "line " + line + "\n";
        return out;
    });
    if (!r.ran)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(r.output, rotated + ": cannot read this rotated file: " + std::strerror(EACCES) + "\nline two\n");
}

TEST(Positions, APluginsFileForgetsLogsNotWatchedForADayAndWritesWhatMoved)
{
    qxtest::TempHome home;
    qxtest::RecordingHost host;
    std::string why;
    const std::string path = qx::state_path("follow.test", &why);
    const int64_t now = now_s();
    qx::PositionsStore kept;
    kept.logs["/gone.log"] = {(now - 2 * 86400) * 1000000000, {1, 1}, {{{1, 1}, {}, 5, 5, now - 2 * 86400}}};
    kept.logs["/live.log"] = {now * 1000000000, {1, 2}, {{{1, 2}, {}, 5, 5, now}, {{1, 3}, {}, 5, 5, now - 90000}}};
    save(path, kept);
    qx::PositionsStore store;
    {
        qx::PositionsFile file;
        file.load(host.info(), "test", store);
        ASSERT_EQ(store.logs.size(), 1u);
        EXPECT_EQ(store.logs["/live.log"].files.size(), 1u);
        store.logs["/live.log"].files[0].offset = 9;
        file.save(store);
    } // the writer ends with the positions written
    qx::PositionsStore back;
    EXPECT_EQ(qx::load_positions(path, back, why), qx::StateRead::ok) << why;
    EXPECT_EQ(back, store);
    EXPECT_TRUE(host.logs().empty());
    std::ofstream(path) << "QXSTATE positions 7 0 00000000\n";
    qx::PositionsFile file;
    file.load(host.info(), "test", store);
    EXPECT_TRUE(store.logs.empty());
    ASSERT_EQ(host.logs().size(), 1u);
    EXPECT_EQ(host.logs()[0].rfind("Positions not read: " + path + ": version 7, not 1; set aside as ", 0), 0u)
        << host.logs()[0];
}

TEST(ChangeWatch, WakesOnAWriteAndOnARotationAndStops)
{
    qxtest::TempDir dir;
    const std::string log = dir.file("app.log"), other = dir.file("other.log");
    qx::EventObject wake(true);
    qx::ChangeWatch watch(wake);
    std::string why;
    ASSERT_TRUE(watch.add(log, why)) << why;
    ASSERT_TRUE(watch.add(other, why)) << why; // the same folder, watched once
    ASSERT_TRUE(watch.start(why)) << why;
    EXPECT_FALSE(wake.wait_ms(0));
    std::ofstream(log, std::ios::app) << "line\n";
    EXPECT_TRUE(wake.wait_ms(10000));
    wake.reset();
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    EXPECT_TRUE(wake.wait_ms(10000));
    watch.stop();
    watch.stop();
    qx::ChangeWatch nowhere(wake);
    EXPECT_FALSE(nowhere.add(dir.path("missing/app.log"), why));
    EXPECT_NE(why.find("missing"), std::string::npos) << why;
}

TEST(Positions, RotatedNames)
{
    struct Case {
        const char *name, *glob;
        bool rotated;
    };
    const Case cases[] = {
        {"app.log.1", "", true},        {"app.log-20240101", "", true}, {"app.log", "", false},
        {"app.log.2.gz", "", false},    {"app.log.3.zst", "", false},  {"other.log", "", false},
        {"app.log.audit", "", false},   {"app.log_7", "", true},       {"app.log.", "", false},
        {"app.1.log", "app.*.log", true}, {"app.log.1", "app.*.log", false}, {"app.x", "app.?", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx::is_rotated_name(c.name, "app.log", c.glob), c.rotated) << c.name << " " << c.glob;
}

} // namespace

// A copy-and-truncate seen while the copy is still being written (made
// empty, then filled, perhaps in several writes): a pass that finds the
// copy, whole or in part, reads none of it, since its lines are the
// followed file's; after the truncation, only what lay beyond the
// followed file's position is read from the copy.
TEST(Positions, ACopyFoundWhileItIsWrittenIsNotReadAgain)
{
    struct Case {
        const char* name;
        std::vector<size_t> copied; // bytes of the copy at each pass before it is whole
    };
    const Case cases[] = {
        {"found empty", {0}},
        {"found with less than a fingerprint", {0, 300}},
        {"found with more than a fingerprint", {2000}},
        {"found empty, in part, then whole", {0, 700, 3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::TempDir dir;
        const std::string log = dir.file("app.log", "");
        const std::string copy = log + ".1";
        qx::LogFollower follower(log, 4096);
        ASSERT_EQ(follower.open(), 0);
        std::string text;
        int n = 0;
        const auto write_lines = [&](int count) {
            std::string more;
            for (int i = 0; i < count; ++i)
                more += "line " + std::to_string(n++) + "\n";
            std::ofstream(log, std::ios::app) << more;
            text += more;
        };
        Collect seen;
        qx::LogFollower::Outcome outcome;
        write_lines(400);
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        write_lines(10);
        for (size_t bytes : c.copied) {
            std::ofstream(copy, std::ios::trunc) << text.substr(0, bytes);
            ASSERT_EQ(follower.pass(seen, outcome), 0);
        }
        std::ofstream(copy, std::ios::trunc) << text;
        ASSERT_EQ(follower.pass(seen, outcome), 0); // the copy is whole, the log not yet cut
        write_lines(10); // in the copy only: copied again, then the log is cut
        std::ofstream(copy, std::ios::trunc) << text;
        ASSERT_EQ(truncate(log.c_str(), 0), 0);
        text.clear();
        write_lines(5);
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        std::vector<std::string> want;
        for (int i = 0; i < n; ++i)
            want.push_back("line " + std::to_string(i));
        EXPECT_EQ(seen.lines.size(), want.size());
        EXPECT_EQ(seen.lines, want);
    }
}

// A copy-and-truncate (and the log written again past where it stood)
// while a pass reads the log, between two of its reads: nothing of the new
// content is handed over from the old position; the next pass reads the
// rest of the copy, then the log from its start.  The first case truncates
// when the log's fingerprint is whole, the second while it is still short.
TEST(Positions, ATruncationDuringAPassIsNotReadFromTheOldPosition)
{
    for (int first : {400, 20}) {
        SCOPED_TRACE(first);
        qxtest::TempDir dir;
        const std::string log = dir.file("app.log", "");
        qx::LogFollower follower(log, 4096);
        ASSERT_EQ(follower.open(), 0);
        int n = 0;
        const auto numbered = [&n](int count) {
            std::string text;
            for (int i = 0; i < count; ++i)
                text += "line " + std::to_string(n++) + "\n";
            return text;
        };
        std::ofstream(log, std::ios::app) << numbered(first);
        Collect seen;
        qx::LogFollower::Outcome outcome;
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        std::ofstream(log, std::ios::app) << numbered(10);
        // The writer's side of the race: as soon as the pass handed over
        // its first block, the log is copied, cut and written again.
        struct Racing final : qx::LineConsumer {
            Collect& into;
            std::function<void()> race;
            Racing(Collect& c, std::function<void()> r) : into(c), race(std::move(r)) {}
            size_t consume(const char* data, size_t size) override
            {
                const size_t handled = into.consume(data, size);
                if (race)
                    std::exchange(race, nullptr)();
                return handled;
            }
        } racing(seen, [&] {
            std::ofstream(log, std::ios::app) << numbered(5); // after the pass's read: in the copy only
            std::filesystem::copy_file(log, log + ".1");
            ASSERT_EQ(truncate(log.c_str(), 0), 0);
            std::ofstream(log, std::ios::app) << numbered(600);
        });
        ASSERT_EQ(follower.pass(racing, outcome), 0);
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        std::vector<std::string> want;
        for (int i = 0; i < n; ++i)
            want.push_back("line " + std::to_string(i));
        EXPECT_EQ(seen.lines.size(), want.size());
        EXPECT_EQ(seen.lines, want);
    }
}

// Files that all begin with the same banner are no copies of each other: a
// rotated file still written after the rotation is read on, small or large.
TEST(Positions, ARotatedFileBeginningLikeTheNewOneIsReadOn)
{
    for (int before : {2, 200}) {
        SCOPED_TRACE(before);
        qxtest::TempDir dir;
        const std::string log = dir.file("app.log", "");
        qx::LogFollower follower(log, 4096);
        ASSERT_EQ(follower.open(), 0);
        const auto lines = [](const std::string& from, int count) {
            std::string text = "# banner\n";
            for (int i = 0; i < count; ++i)
                text += from + std::to_string(i) + "\n";
            return text;
        };
        std::ofstream(log, std::ios::app) << lines("old ", before);
        Collect seen;
        qx::LogFollower::Outcome outcome;
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
        std::ofstream(log) << "# banner\n";
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        std::ofstream(log + ".1", std::ios::app) << "late\n"; // a writer still holding the old file
        std::ofstream(log, std::ios::app) << lines("new ", 100).substr(9);
        ASSERT_EQ(follower.pass(seen, outcome), 0);
        ASSERT_FALSE(seen.lines.empty());
        EXPECT_EQ(std::count(seen.lines.begin(), seen.lines.end(), "late"), 1);
        EXPECT_EQ(std::count(seen.lines.begin(), seen.lines.end(), "new 99"), 1);
    }
}
