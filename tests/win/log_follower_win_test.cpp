// The log follower on Windows, under Wine: a rename rotation while the
// follower holds the file open (the old file is read to its end, then the
// new one), a restart that goes on from the positions kept in the state
// folder, and the directory change notification that wakes it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "change_watch.h"
#include "event_object.h"
#include "log_follower.h"
#include "log_positions.h"
#include "win_check.h"

namespace {

void write_file(const std::string& path, const char* text)
{
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fputs(text, f);
    std::fclose(f);
}

class Collect final : public qx::LineConsumer {
public:
    size_t consume(const char* data, size_t size) override
    {
        for (size_t at = 0; at < size;) {
            const size_t n = qx::first_line_size(data + at, size - at, 4096);
            text += std::string(data + at, n);
            at += n;
        }
        return size;
    }
    std::string take()
    {
        std::string out;
        out.swap(text);
        return out;
    }
    std::string text;
};

int pass(qx::LogFollower& f, Collect& c)
{
    qx::LogFollower::Outcome outcome;
    const int rc = f.pass(c, outcome);
    return rc != 0 ? -rc : static_cast<int>(outcome);
}

} // namespace

int main()
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    const std::string home = std::string(tmp) + "qx_follower_win_home";
    CreateDirectoryA(home.c_str(), nullptr);
    _putenv_s("QUORIX_HOME", home.c_str());
    const std::string path = std::string(tmp) + "qx_follower_win.log";
    const std::string rotated = path + ".1";
    DeleteFileA(path.c_str());
    DeleteFileA(rotated.c_str());
    write_file(path, "history\n");

    std::string why;
    const std::string state = qx::state_path("follow.wintest", &why);
    CHECK_EQ(state.empty(), 0);
    DeleteFileA(state.c_str());
    qx::PositionsStore store;
    Collect seen;
    {
        qx::LogFollower f(path, 4096);
        f.attach(store.logs[path]);
        CHECK_EQ(f.open(), 0);
        write_file(path, "one\ntw");
        CHECK_EQ(pass(f, seen), static_cast<int>(qx::LogFollower::Outcome::same));
        CHECK_EQ(seen.take() == "one\n", 1);
        // Rotated while held open: renamed, written once more, then a new file.
        write_file(path, "o\n");
        CHECK_EQ(MoveFileA(path.c_str(), rotated.c_str()) != 0, 1);
        write_file(rotated, "three\n");
        write_file(path, "four\n");
        CHECK_EQ(pass(f, seen), static_cast<int>(qx::LogFollower::Outcome::reopened));
        CHECK_EQ(seen.take() == "two\nthree\nfour\n", 1);
        write_file(path, "five\nsi");
        CHECK_EQ(pass(f, seen), static_cast<int>(qx::LogFollower::Outcome::same));
        CHECK_EQ(seen.take() == "five\n", 1);
        CHECK_EQ(qx::save_positions(state, store, why), 1);
    }
    // The agent is down: the cut line ends, more is written.
    write_file(path, "x\nseven\n");
    qx::PositionsStore loaded;
    CHECK_EQ(static_cast<int>(qx::load_positions(state, loaded, why)), static_cast<int>(qx::StateRead::ok));
    CHECK_EQ(loaded == store, 1);
    {
        qx::LogFollower f(path, 4096);
        f.attach(loaded.logs[path]);
        CHECK_EQ(f.open(), 0);
        CHECK_EQ(pass(f, seen), static_cast<int>(qx::LogFollower::Outcome::same));
        CHECK_EQ(seen.take() == "six\nseven\n", 1);
    }
    if (failures != 0)
        std::printf("state: %s\n", loaded.serialize().c_str());

    // A write to the log's folder wakes the follower's thread.
    qx::EventObject wake(true);
    {
        qx::ChangeWatch watch(wake);
        CHECK_EQ(watch.add(path, why), 1);
        CHECK_EQ(watch.start(why), 1);
        write_file(path, "eight\n");
        CHECK_EQ(wake.wait_ms(10000), 1);
        watch.stop();
    }
    DeleteFileA(path.c_str());
    DeleteFileA(rotated.c_str());
    DeleteFileA(state.c_str());
    return report();
}
