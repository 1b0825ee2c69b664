// The figures of /proc/stat and the processor shares computed from two of
// them, as plain functions over text so that tests can feed them.
#ifndef QX_WINDOWS_PROC_STAT_H
#define QX_WINDOWS_PROC_STAT_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qxwin::procfs {

constexpr size_t kMostProcessors = 8192;

// Processor time in clock ticks.  Time a hypervisor gave to others (steal)
// is no part of it: as on Windows, user, privileged and idle time add up to
// the whole.
struct CpuTimes {
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    uint64_t total() const { return user + nice + system + idle + iowait + irq + softirq; }
};

struct StatFigures {
    std::vector<CpuTimes> cpus; // [0] all processors, [n + 1] processor n (all 0: offline)
    uint64_t processors = 0;    // online
    uint64_t ctxt = 0;
    uint64_t procs_running = 0;
};

// The cpu lines, ctxt and procs_running of /proc/stat.
void parse_stat(std::string_view text, StatFigures& out);

// The number that follows the first marker in text, 0 when there is none.
uint64_t number_after(std::string_view text, std::string_view marker);

enum class CpuShare { User, Privileged, Idle, Busy, Interrupt };

// The percentage of the processor time between a and b spent as which;
// false when no time passed.  A figure that stepped back (iowait can)
// counts as 0, and the result stays within 0 to 100.
bool cpu_share(const CpuTimes& a, const CpuTimes& b, CpuShare which, double* percent);

} // namespace qxwin::procfs

#endif
