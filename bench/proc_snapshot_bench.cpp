// One snapshot of the process table, as the process plug-in's poll thread
// takes it (every process, the arrays grown to the table's size), against
// `ps -eo pid,comm,time,rss,user` in the same run (best of several rounds,
// taking turns), with 1,000 and then 5,000 extra processes running; the cost
// per process of each, and the heap allocations of one snapshot.
//
//   proc_snapshot_bench [N...]  N: extra processes (default 1000 5000),
//                               spawned here and killed by pid after each.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "procenum.h"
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

// The poll thread's snapshot: its arrays start at 2,048 records and grow.
struct Arrays {
    ProcessInfo* list = static_cast<ProcessInfo*>(std::calloc(2048, sizeof(ProcessInfo)));
    uint32_t capacity = 2048;
    ~Arrays() { std::free(list); }
};

long snapshot(Arrays& a)
{
    uint32_t count = 0;
    return qxproc::snapshot_all(nullptr, qxproc::process_table(), &a.list, &a.capacity, &count) == 0
               ? static_cast<long>(count)
               : -1;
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

long allocations_of_one_snapshot(Arrays& a)
{
    const long before = allocations.load();
    snapshot(a);
    return allocations.load() - before;
}

void measure(int extra, Arrays& arrays)
{
    const std::vector<pid_t> pids = spawn_sleepers(extra);
    const auto [ours, ps] = best_of_turns([&] { return snapshot(arrays); }, ps_lines);
    const long loaded_allocations = allocations_of_one_snapshot(arrays);
    kill_all(pids);

    std::printf("\nprocess table with %zu extra processes (best of %d rounds)\n", pids.size(), kRounds);
    std::printf("%-40s %6ld processes %9.2f ms %7.2f us/process\n", "qx_process snapshot (every process)",
                ours.count, ours.ms, ours.ms * 1000 / static_cast<double>(ours.count));
    std::printf("%-40s %6ld processes %9.2f ms %7.2f us/process\n", "ps -eo pid,comm,time,rss,user", ps.count,
                ps.ms, ps.ms * 1000 / static_cast<double>(ps.count));
    std::printf("the snapshot takes %.1f%% of ps's time (%.1fx faster); %ld heap allocations\n",
                ours.ms / ps.ms * 100, ps.ms / ours.ms, loaded_allocations);
    if (ours.count + 16 < ps.count)
        std::printf("WARNING: the snapshot holds fewer processes than ps lists\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> extras;
    for (int i = 1; i < argc; ++i)
        extras.push_back(std::atoi(argv[i]));
    if (extras.empty())
        extras = {1000, 5000};
    Arrays arrays;
    snapshot(arrays);
    const long base_allocations = allocations_of_one_snapshot(arrays);
    const long base_processes = snapshot(arrays);
    std::printf("heap allocations per snapshot: %ld with %ld processes\n", base_allocations, base_processes);
    for (const int extra : extras)
        measure(extra, arrays);
    return 0;
}
