// Named counters from /proc behind the counter query operations.
//
// Supported paths (case does not matter, as with PDH):
//   \Processor(_Total)\% User Time, % Privileged Time, % Idle Time,
//     % Processor Time, % Interrupt Time; the same for \Processor(N)\ ...
//   \Memory\Available Bytes, Available KBytes, Available MBytes
//   \System\Processes, \System\Threads, \System\Processor Queue Length,
//   \System\Context Switches/sec
// Processor times and context switches are rates over the span between the
// last two collections: they have no value after the first.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "counter_source.h"
#include "proc_stat.h"

namespace qxwin {

namespace {

// The five processor metrics come first and in this order: is_rate treats every metric up to
// InterruptTime as a processor rate, so a new metric goes after them unless it is one.
enum class Metric {
    UserTime,
    PrivilegedTime,
    IdleTime,
    ProcessorTime,
    InterruptTime,
    AvailableBytes,
    AvailableKBytes,
    AvailableMBytes,
    Processes,
    Threads,
    QueueLength,
    ContextSwitches,
};

// One accepted path form; add_counter compares both names case-insensitively and takes the first
// entry that matches.
struct CounterName {
    const char* object;
    const char* counter;
    Metric metric;
};

constexpr CounterName kNames[] = {
    {"Processor", "% User Time", Metric::UserTime},
    {"Processor", "% Privileged Time", Metric::PrivilegedTime},
    {"Processor", "% Idle Time", Metric::IdleTime},
    {"Processor", "% Processor Time", Metric::ProcessorTime},
    {"Processor", "% Interrupt Time", Metric::InterruptTime},
    {"Memory", "Available Bytes", Metric::AvailableBytes},
    {"Memory", "Available KBytes", Metric::AvailableKBytes},
    {"Memory", "Available MBytes", Metric::AvailableMBytes},
    {"System", "Processes", Metric::Processes},
    {"System", "Threads", Metric::Threads},
    {"System", "Processor Queue Length", Metric::QueueLength},
    {"System", "Context Switches/sec", Metric::ContextSwitches},
};

// The figures of one collection; Query keeps two so that rates can be taken over the span between
// them.
struct Snapshot {
    procfs::StatFigures stat;
    uint64_t memavailable_kb = 0;
    uint64_t processes = 0;
    uint64_t threads = 0;
    double seconds = 0; // monotonic clock at the collection
};

bool iequal(std::string_view a, std::string_view b)
{
    // The size check comes first, so strncasecmp never reads past either view, and neither view
    // needs to end in a null byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the whole file into out. It is true only when reading ended at end of file, so a read
// error gives false even if part of the text was appended.
bool read_file(const char* path, std::string& out)
{
    out.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// Counts the entries of /proc whose names begin with a digit, one per process; 0 when /proc cannot
// be opened.
uint64_t count_processes()
{
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return 0;
    uint64_t n = 0;
    while (dirent* e = readdir(d)) {
        if (std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            ++n;
    }
    closedir(d);
    return n;
}

// Seconds as a double: tv_sec 5 and tv_nsec 250000000 give 5.25.
double monotonic_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Query;

// The handle that add_counter gives out. The query pointer lets read_double reach the snapshots,
// and cpu is 0 for _Total or n + 1 for processor n.
struct Counter {
    Query* query;
    Metric metric;
    size_t cpu; // index into StatFigures::cpus
};

// Counters are owned through unique_ptr, so each handle's address survives the vector growing.
// collections counts collect calls only, not the snapshot taken when the query is opened.
struct Query {
    std::vector<std::unique_ptr<Counter>> counters;
    Snapshot previous, current;
    int collections = 0;
    std::string buffer;

    void take(Snapshot& s)
    {
        s.seconds = monotonic_seconds();
        // An unreadable /proc/stat is parsed as empty text, which leaves no processors and zero
        // ctxt and procs_running rather than the previous figures.
        procfs::parse_stat(read_file("/proc/stat", buffer) ? buffer : std::string_view(), s.stat);
        s.memavailable_kb = read_file("/proc/meminfo", buffer) ? procfs::number_after(buffer, "MemAvailable:") : 0;
        // All scheduling entities: the 127 of "1/127" in /proc/loadavg.
        s.threads = read_file("/proc/loadavg", buffer) ? procfs::number_after(buffer, "/") : 0;
        s.processes = count_processes();
    }
};

// Called only for the processor metrics, so the default branch is InterruptTime.
procfs::CpuShare share_of(Metric m)
{
    switch (m) {
    case Metric::UserTime:
        return procfs::CpuShare::User;
    case Metric::PrivilegedTime:
        return procfs::CpuShare::Privileged;
    case Metric::IdleTime:
        return procfs::CpuShare::Idle;
    case Metric::ProcessorTime:
        return procfs::CpuShare::Busy;
    default:
        return procfs::CpuShare::Interrupt;
    }
}

// Rates need at least two collections. ContextSwitches is the growth of ctxt per second: 1000 then
// 3000 over 2.0 s gives 1000. A count that went back or a span that did not grow gives no value.
bool rate_value(const Counter& c, double* value)
{
    const Query& q = *c.query;
    if (q.collections < 2)
        return false;
    if (c.metric == Metric::ContextSwitches) {
        const double span = q.current.seconds - q.previous.seconds;
        if (span <= 0 || q.current.stat.ctxt < q.previous.stat.ctxt)
            return false;
        *value = static_cast<double>(q.current.stat.ctxt - q.previous.stat.ctxt) / span;
        return true;
    }
    const std::vector<procfs::CpuTimes>& a = q.previous.stat.cpus;
    const std::vector<procfs::CpuTimes>& b = q.current.stat.cpus;
    // The index is checked against both snapshots because the processors present can change
    // between collections.
    return c.cpu < a.size() && c.cpu < b.size() && procfs::cpu_share(a[c.cpu], b[c.cpu], share_of(c.metric), value);
}

// A gauge needs one collect. The snapshot from open_query does not count, so a gauge has no value
// before the first collect.
bool gauge_value(const Counter& c, double* value)
{
    const Snapshot& s = c.query->current;
    if (c.query->collections < 1)
        return false;
    const uint64_t running = s.stat.procs_running, processors = s.stat.processors;
    // Runnable threads beyond one per processor: 6 running on 4 processors gives 2, and 3 running
    // gives 0.
    const uint64_t procs_ready = running > processors ? running - processors : 0;
    switch (c.metric) {
    case Metric::AvailableBytes:
        *value = static_cast<double>(s.memavailable_kb) * 1024;
        break;
    case Metric::AvailableKBytes:
        *value = static_cast<double>(s.memavailable_kb);
        break;
    case Metric::AvailableMBytes:
        *value = static_cast<double>(s.memavailable_kb / 1024);
        break;
    case Metric::Processes:
        *value = static_cast<double>(s.processes);
        break;
    case Metric::Threads:
        *value = static_cast<double>(s.threads);
        break;
    default: // runnable threads beyond one per processor
        *value = static_cast<double>(procs_ready);
        break;
    }
    return true;
}

bool is_rate(Metric m)
{
    // Depends on the processor metrics coming first in Metric.
    return m <= Metric::InterruptTime || m == Metric::ContextSwitches;
}

struct ParsedPath {
    std::string_view object, instance, counter;
};

// \Object\Counter or \Object(Instance)\Counter.
bool split_path(std::string_view path, ParsedPath& out)
{
    // "\Processor(2)\% User Time" gives object "Processor", instance "2" and counter "% User
    // Time". The counter is everything after the second backslash.
    if (!path.starts_with('\\'))
        return false;
    path.remove_prefix(1);
    const size_t sep = path.find('\\');
    if (sep == std::string_view::npos)
        return false;
    out.object = path.substr(0, sep);
    out.counter = path.substr(sep + 1);
    out.instance = {};
    if (const size_t open = out.object.find('('); open != std::string_view::npos) {
        if (!out.object.ends_with(')'))
            return false;
        // Strips the parentheses: in "Processor(2)", size 12 and open 9 leave one character.
        // "Processor()" leaves an empty instance, which processor_index refuses.
        out.instance = out.object.substr(open + 1, out.object.size() - open - 2);
        out.object = out.object.substr(0, open);
    }
    return !out.object.empty() && !out.counter.empty();
}

// The cpus index of a processor instance: _Total or the number of a
// processor that this machine has online.
bool processor_index(std::string_view instance, const std::vector<procfs::CpuTimes>& cpus, size_t* index)
{
    size_t n = 0;
    if (iequal(instance, "_Total")) {
        n = 0;
    } else {
        auto r = std::from_chars(instance.data(), instance.data() + instance.size(), n);
        if (instance.empty() || r.ec != std::errc() || r.ptr != instance.data() + instance.size() ||
            n >= procfs::kMostProcessors)
            return false;
        // Processor n sits at cpus[n + 1], so "3" becomes 4.
        ++n;
    }
    // A slot of all zeros is a processor that is offline or was never listed.
    if (n >= cpus.size() || cpus[n].total() == 0)
        return false;
    *index = n;
    return true;
}

class ProcCounterSource final : public CounterSource {
public:
    // The userdata is unused and this never returns false; a failed new throws instead.
    // collections stays 0, so the snapshot taken here only tells add_counter which processors
    // exist.
    bool open_query(void** query, uintptr_t) override
    {
        auto* q = new Query;
        q->take(q->current); // the processors present, not a collection
        *query = q;
        return true;
    }

    bool add_counter(void* query, const char* path, uintptr_t, void** counter) override
    {
        auto* q = static_cast<Query*>(query);
        ParsedPath p;
        if (q == nullptr || path == nullptr || !split_path(path, p))
            return false;
        for (const CounterName& name : kNames) {
            if (!iequal(p.object, name.object) || !iequal(p.counter, name.counter))
                continue;
            size_t cpu = 0;
            const bool processor = std::string_view(name.object) == "Processor";
            // Processor counters need an instance that names a present processor. Every other
            // object must come without one, so "\Memory(x)\Available Bytes" is refused.
            if (processor ? !processor_index(p.instance, q->current.stat.cpus, &cpu) : !p.instance.empty())
                return false;
            // Adding the same path twice gives two independent counters.
            q->counters.push_back(std::make_unique<Counter>(Counter{q, name.metric, cpu}));
            *counter = q->counters.back().get();
            return true;
        }
        return false;
    }

    void collect(void* query) override
    {
        auto* q = static_cast<Query*>(query);
        // The old current becomes previous, and the old previous is overwritten, which reuses the
        // room of its cpus vector. After the first collect, previous holds the open_query
        // snapshot, yet rates still wait for a second collect.
        std::swap(q->previous, q->current);
        q->take(q->current);
        ++q->collections;
    }

    bool read_double(void* counter, double* value) override
    {
        const auto* c = static_cast<const Counter*>(counter);
        return is_rate(c->metric) ? rate_value(*c, value) : gauge_value(*c, value);
    }

    // Deleting the query also destroys its counters, so every handle from add_counter is invalid
    // afterwards.
    void close_query(void* query) override { delete static_cast<Query*>(query); }
};

} // namespace

template <>
CounterSource& Seam<CounterSource>::platform()
{
    // One instance for the whole process, built on the first call. The queries it opens share no
    // state, so each caller keeps its own.
    static ProcCounterSource source;
    return source;
}

} // namespace qxwin
