// One snapshot of the process table with 1,000 extra processes running: the
// process plug-in's enumerate_processes against
// `ps -eo pid,comm,time,rss,user` in the same run (best of several rounds, taking turns),
// and the heap allocations one snapshot makes with and without the extra
// processes.
//
//   proc_snapshot_bench [N]    N: extra processes (default 1000), spawned
//                              here and killed by pid at the end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "qx_process.h"

// Counting heap allocations: the C library's allocator behind counters.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
std::atomic<long> allocations{0};
}

extern "C" void* malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void* calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

constexpr int kRounds = 21;
constexpr int kCapacity = 2048;

std::vector<pid_t> spawn_sleepers(int n)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

void kill_all(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

struct Best {
    double ms = 1e12;
    long count = 0;
};

void time_ms(const std::function<long()>& run, Best& best)
{
    const auto start = std::chrono::steady_clock::now();
    best.count = run();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best.ms = ms < best.ms ? ms : best.ms;
}

// The best times of kRounds of each, the two taking turns so that both meet
// the same load of the machine.
std::pair<Best, Best> best_of_turns(const std::function<long()>& a, const std::function<long()>& b)
{
    std::pair<Best, Best> best;
    for (int i = 0; i < kRounds; ++i) {
        time_ms(a, best.first);
        time_ms(b, best.second);
    }
    return best;
}

long snapshot(ProcessInfo* list)
{
    int n = kCapacity;
    return enumerate_processes(nullptr, list, &n) == 0 ? n : -1;
}

long ps_lines()
{
    FILE* p = popen("ps -eo pid,comm,time,rss,user", "r");
    if (p == nullptr)
        return -1;
    long lines = 0;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        ++lines;
    pclose(p);
    return lines - 1; // the heading
}

long allocations_of_one_snapshot(ProcessInfo* list)
{
    const long before = allocations.load();
    snapshot(list);
    return allocations.load() - before;
}

} // namespace

int main(int argc, char** argv)
{
    const int extra = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::vector<ProcessInfo> list(kCapacity);
    snapshot(list.data());
    const long base_allocations = allocations_of_one_snapshot(list.data());
    const long base_processes = snapshot(list.data());

    const std::vector<pid_t> pids = spawn_sleepers(extra);
    const auto [ours, ps] = best_of_turns([&] { return snapshot(list.data()); }, ps_lines);
    const long loaded_allocations = allocations_of_one_snapshot(list.data());
    kill_all(pids);

    std::printf("process table with %zu extra processes (best of %d rounds)\n", pids.size(), kRounds);
    std::printf("%-40s %6ld processes %9.2f ms\n", "qx_process enumerate_processes", ours.count, ours.ms);
    std::printf("%-40s %6ld processes %9.2f ms\n", "ps -eo pid,comm,time,rss,user", ps.count, ps.ms);
    std::printf("enumerate_processes takes %.1f%% of ps's time (%.1fx faster)\n", ours.ms / ps.ms * 100,
                ps.ms / ours.ms);
    std::printf("heap allocations per snapshot: %ld with %ld processes, %ld with %ld processes\n", base_allocations,
                base_processes, loaded_allocations, ours.count);
    return 0;
}
