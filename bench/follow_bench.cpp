// What following a log costs and how soon a line becomes an event.
//
// 1. Latency from a line written to its event: 10,000 lines written at a
//    steady 2,000 lines a second into a log that the agent (quorixd with
//    qx_logpcre, passes every second: QUORIX_TIME_SCALE=60) follows, with
//    change notifications and with polling only, beside `tail -F` on the
//    same kind of writing.  Median and 99th percentile.
// 2. The cost of a pass of the input source (1,000 new lines of 100 bytes,
//    a prematch and a rule) with the positions handed to the state file's
//    writer after it (as the plug-ins do), beside the same pass without,
//    and what one write of the state file (flushed to the disk) takes.
//
//   follow_bench BIN_DIR     BIN_DIR: where quorixd and qx_logpcre.so are
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log_positions.h"
#include "positions_file.h"
#include "quorix/nmodule.h"
#include "pcrelog.h"
#include "pcrelog_engine.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kLines = 10000;
constexpr int kRate = 2000; // lines a second

double ms_since(clock_type::time_point t0, clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string>& args)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    c.out = fds[0];
    return c;
}

// Reads lines of fd until every line number in [0, kLines) arrived (or
// 60 s passed), taking the number after `key`; the arrival time of each.
void read_arrivals(int fd, const char* key, std::vector<clock_type::time_point>& at, std::atomic<int>& got)
{
    std::string pending;
    char buf[65536];
    const clock_type::time_point give_up = clock_type::now() + std::chrono::seconds(60);
    while (got.load() < kLines && clock_type::now() < give_up) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        const clock_type::time_point now = clock_type::now();
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            const size_t k = pending.find(key);
            if (k >= nl)
                continue;
            const int number = std::atoi(pending.c_str() + k + std::strlen(key));
            if (number >= 0 && number < kLines && at[static_cast<size_t>(number)] == clock_type::time_point{}) {
                at[static_cast<size_t>(number)] = now;
                ++got;
            }
        }
    }
}

struct Latency {
    double median = 0, p99 = 0;
    int seen = 0;
};

// Writes the lines at the steady rate while a thread reads the follower's
// output; the latencies of the lines that arrived.
Latency measure(const std::string& log, Child child, const char* key)
{
    std::vector<clock_type::time_point> written(kLines), arrived(kLines);
    std::atomic<int> got{0};
    std::thread reader(read_arrivals, child.out, key, std::ref(arrived), std::ref(got));
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
    const clock_type::time_point start = clock_type::now();
    for (int i = 0; i < kLines; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / kRate));
        char line[64];
        const int n = std::snprintf(line, sizeof line, "line %d\n", i);
        written[static_cast<size_t>(i)] = clock_type::now();
        if (write(fd, line, static_cast<size_t>(n)) != n)
            break;
    }
    close(fd);
    reader.join();
    kill(child.pid, SIGINT);
    waitpid(child.pid, nullptr, 0);
    close(child.out);
    std::vector<double> ms;
    for (int i = 0; i < kLines; ++i)
        if (arrived[static_cast<size_t>(i)] != clock_type::time_point{})
            ms.push_back(ms_since(written[static_cast<size_t>(i)], arrived[static_cast<size_t>(i)]));
    Latency l;
    l.seen = static_cast<int>(ms.size());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        l.median = ms[ms.size() / 2];
        l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return l;
}

std::string make_home(const std::string& log)
{
    char pattern[] = "/tmp/qx_follow_benchXXXXXX";
    const std::string home = mkdtemp(pattern);
    std::filesystem::create_directories(home + "/etc");
    std::ofstream(home + "/etc/quorixd.conf") << "MODULE qx_logpcre\n";
    std::ofstream(home + "/etc/logpcre.rules") << "rule.regex=^line (\\d+)\nrule.msg=$1\n";
    std::ofstream(home + "/etc/passive.conf") << "WatchLogPcre '" << log
                                              << "' objectname=APP,checkinterval=1,prematch=line\n";
    std::ofstream(log, std::ios::trunc).flush();
    return home;
}

void report(const char* what, const Latency& l)
{
    std::printf("  %-34s median %8.1f ms   p99 %8.1f ms   (%d of %d lines)\n", what, l.median, l.p99, l.seen, kLines);
}

Latency agent_latency(const std::string& bin, bool notify)
{
    const std::string log = "/tmp/qx_follow_bench.log";
    const std::string home = make_home(log);
    setenv("QUORIX_HOME", home.c_str(), 1);
    setenv("QUORIX_TIME_SCALE", "60", 1);
    setenv("QUORIX_FILE_NOTIFY", notify ? "1" : "0", 1);
    Child c = spawn({bin + "/quorixd"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // started and watching
    const Latency l = measure(log, c, "\"text\":\"");
    std::filesystem::remove_all(home);
    std::filesystem::remove(log);
    return l;
}

Latency tail_latency()
{
    const std::string log = "/tmp/qx_follow_bench_tail.log";
    std::ofstream(log, std::ios::trunc).flush();
    Child c = spawn({"tail", "-F", "-n", "0", log});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Latency l = measure(log, c, "line ");
    std::filesystem::remove(log);
    return l;
}

int ignore_match(MatchRule*, MatchData*)
{
    return 0;
}

struct PassCost {
    double without_us = 0, with_us = 0;
};

// The mean cost of a pass of `lines` new lines, alternately with and
// without handing the positions to the writer after it (so that both see
// the same machine), the passes 50 ms apart as prompt passes come.
PassCost pass_cost(int lines)
{
    char pattern[] = "/tmp/qx_follow_bench_homeXXXXXX";
    const std::string home = mkdtemp(pattern);
    setenv("QUORIX_HOME", home.c_str(), 1);
    const std::string log = home + "/app.log", rules = home + "/rules";
    std::ofstream(log).flush();
    std::ofstream(rules) << "rule.regex=ERROR (\\w+)\nrule.msg=$1\n";
    MatchGroup* group = nullptr;
    matchgroup_new(&group, nullptr, const_cast<char*>("ERROR|WARN"));
    matchgroup_set_action_callback(group, ignore_match, nullptr);
    matchgroup_load_rule_file(group, const_cast<char*>(rules.c_str()), 0);
    InputSource* source = nullptr;
    inputsource_new(&source, nullptr, const_cast<char*>(log.c_str()), 8192);
    inputsource_set_matchgroup(source, group);
    qx::PositionsStore store;
    qx::PositionsFile keeper;
    ModuleVector vector{};
    vector.log_entry = [](ModuleInfo*, const char* line) { std::fputs(line, stderr); };
    ModuleInfo mi{};
    mi.vector = &vector;
    keeper.load(&mi, "follow_bench", store);
    qxpcre::follower_of(source).attach(store.logs[log]);
    inputsource_open(source);
    std::string block;
    for (int i = 0; i < lines; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "2026-12-13T06:00:00.%03d web01 app[42]: %s request %06d served in 12 ms %20s\n",
                      i % 1000, i % 100 == 7 ? "ERROR" : "INFO", i, "");
        block += line;
    }
    constexpr int kPasses = 400;
    PassCost cost;
    for (int p = 0; p < kPasses; ++p) {
        std::ofstream(log, std::ios::app) << block;
        const clock_type::time_point t0 = clock_type::now();
        inputsource_process(source);
        if (p % 2 == 1)
            keeper.save(store);
        (p % 2 == 1 ? cost.with_us : cost.without_us) += ms_since(t0, clock_type::now()) * 1000 / (kPasses / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    keeper.close();
    inputsource_close(source);
    inputsource_free(&source);
    matchgroup_free(&group);
    std::filesystem::remove_all(home);
    return cost;
}

// One write of a state file of a few positions, flushed to the disk.
double state_write_us()
{
    qx::PositionsStore store;
    store.logs["/var/log/app.log"].files.push_back({{1, 2}, {1024, 3}, 4, 5, 6});
    const std::string state = "/tmp/qx_follow_bench.state";
    std::string why;
    const clock_type::time_point t0 = clock_type::now();
    constexpr int kWrites = 50;
    for (int i = 0; i < kWrites; ++i)
        qx::save_positions(state, store, why);
    const double us = ms_since(t0, clock_type::now()) * 1000 / kWrites;
    std::filesystem::remove(state);
    return us;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string bin = argc > 1 ? argv[1] : "build/default/bin";
    std::printf("Latency from a line written to its event (%d lines at %d a second):\n", kLines, kRate);
    report("qx_logpcre, notifications", agent_latency(bin, true));
    report("qx_logpcre, polling (1 s passes)", agent_latency(bin, false));
    report("tail -F", tail_latency());
    for (int lines : {1000, 10000}) {
        const PassCost c = pass_cost(lines);
        std::printf("A pass of %d new lines (%d KiB):\n", lines, lines / 10);
        std::printf("  %-34s %8.1f us\n", "without the state file", c.without_us);
        std::printf("  %-34s %8.1f us   (%+.1f%%)\n", "positions handed to the writer", c.with_us,
                    (c.with_us - c.without_us) * 100 / c.without_us);
    }
    std::printf("  %-34s %8.1f us   (in the writer thread)\n", "one state file write, flushed", state_write_us());
    return 0;
}
