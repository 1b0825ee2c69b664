// The event log plug-in catching up with a journal backlog: a log whose
// position was kept before systemd-journal-remote wrote N entries is opened
// again, continued from that position and read until caught up (records in
// the read buffer, texts, events to a counting host), beside journalctl
// printing the same entries' messages (-o cat).  Best of several rounds each.
//
//   eventlog_journal_bench [N]    N entries (default 100000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "eventlog_reader.h"
#include "eventlog_records.h"
#include "qx_eventlog.h"

namespace {

// Each figure below is the best (shortest) time of this many rounds.
constexpr int kRounds = 3;
// Reset to 0 by best_plugin before each timed round and raised by count_event, so after a round it
// holds that round's events and is compared with n.
unsigned long events = 0;

// Log lines from the plug-in are dropped, so that no output enters the timing.
void ignore_log(ModuleInfo*, const char*) {}

// The host's event callback: only counts each event and reports success with 0.
int count_event(ModuleInfo*, const EventData*)
{
    ++events;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds n entries in the journal export format, field=value lines with a blank line after each
// entry; entry i gets a realtime of the base plus i*1000 microseconds and a monotonic of i+1 (i =
// 2 gives ...002000 and 3), and its id in EVENT_ID and MESSAGE, so no two entries are alike.
std::string export_text(unsigned long n)
{
    std::string out;
    for (unsigned long i = 0; i < n; ++i) {
        const uint64_t usec = 1700000000000000ull + i * 1000;
        out += "__REALTIME_TIMESTAMP=" + std::to_string(usec) + "\n__MONOTONIC_TIMESTAMP=" + std::to_string(i + 1) +
               "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=web01\n_UID=0\nSYSLOG_IDENTIFIER=app" +
               std::to_string(i % 17) + "\nPRIORITY=" + std::to_string(i % 8) + "\nEVENT_ID=" + std::to_string(i) +
               "\nMESSAGE=request id=" + std::to_string(i) + " served in " + std::to_string(i % 250) +
               " ms, everything ordinary here\n\n";
    }
    return out;
}

// Feeds the export file to the command named by QX_JOURNAL_REMOTE, which writes dir/bench.journal;
// its errors are discarded and only an exit status of 0 counts as success.
bool write_journal(const std::string& dir, const std::string& input)
{
    const std::string command = std::string(QX_JOURNAL_REMOTE) + " -o '" + dir + "/bench.journal' - < '" + input +
                                "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Opens dir and keeps its position, has the entries written, then times
// the reopening, the resumption and the slices that take them all.
double best_plugin(const std::string& root, const std::string& input, unsigned long n)
{
    // Static so that the pointer in module_data stays valid for every round; only ignore_log and
    // count_event are set, the other slots stay null.
    static ModuleVector vector{nullptr, ignore_log, count_event, nullptr, nullptr};
    static ModuleInfo info{nullptr, nullptr, &vector, nullptr};
    module_data.moduleinfo = &info;
    // No ids or sources are ever added to the ignore trees, so they stay empty; the comparator is
    // needed only to create them.
    auto compare = [](const void*, const void*) { return 1; };
    double best = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        std::string dir = root + "/plugin" + std::to_string(r);
        std::filesystem::create_directories(dir);
        WEventLog wel{};
        wel.sourcelog = dir.data();
        qxevl::RecordReader& reader = qxevl::record_reader();
        // The position is taken while the directory is still empty, before the journal is written,
        // so resuming from it has the whole backlog of n entries ahead.
        void* before = reader.open(dir.c_str());
        const std::string kept = reader.position(before, reader.next_record_number(before));
        reader.close(before);
        wel.webuffer = static_cast<char*>(std::malloc(WEL_BUFFER_SIZE));
        avltree_new(&wel.ignoreidtree, compare, nullptr);
        avltree_new(&wel.ignoresrctree, compare, nullptr);
        eventdata_new(&wel.qxevent);
        // Each round has its own directory (plugin0, plugin1, ...), so an earlier round's journal
        // is never read again; a failed write ends the process.
        if (!write_journal(dir, input))
            std::exit(1);
        events = 0;
        // Only the reopening, the resumption and the reading are timed; writing the journal comes
        // before the start.
        const auto start = std::chrono::steady_clock::now();
        wel.loghandle = reader.open(dir.c_str());
        wel.lastevent = reader.resume(wel.loghandle, kept);
        // read_slice returns nonzero while it made progress; the loop ends once it returns 0, when
        // the reader has caught up.
        while (qxevl::read_slice(wel) != 0) {
        }
        best = std::min(best, seconds_since(start));
        // A short count is only reported; the round's time still counts towards the best.
        if (events != n)
            std::printf("plug-in: %lu events of %lu entries\n", events, n);
        qxevl::record_reader().close(wel.loghandle);
        avltree_free(&wel.ignoreidtree);
        avltree_free(&wel.ignoresrctree);
        eventdata_free(&wel.qxevent);
        std::free(wel.webuffer);
    }
    return best;
}

double best_journalctl(const std::string& dir, unsigned long n)
{
    double best = 1e9;
    // Each message is a single line, so wc -l gives the number of entries that journalctl printed;
    // a failed popen or an unreadable count is taken as 0 lines.
    const std::string command = "journalctl --no-pager -D '" + dir + "' -o cat | wc -l";
    for (int r = 0; r < kRounds; ++r) {
        unsigned long lines = 0;
        const auto start = std::chrono::steady_clock::now();
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr || std::fscanf(p, "%lu", &lines) != 1)
            lines = 0;
        if (p != nullptr)
            pclose(p);
        best = std::min(best, seconds_since(start));
        if (lines != n)
            std::printf("journalctl: %lu lines of %lu entries\n", lines, n);
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned long n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    char pattern[] = "/tmp/qx_eventlog_benchXXXXXX";
    const std::string root = mkdtemp(pattern);
    const std::string input = root + "/entries.export";
    FILE* f = std::fopen(input.c_str(), "w");
    const std::string text = export_text(n);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);

    const double plugin = best_plugin(root, input, n);
    // journalctl reads plugin0, the journal of the first round, which holds the same n entries.
    const double peer = best_journalctl(root + "/plugin0", n);
    std::printf("a backlog of %lu journal entries, best of %d\n", n, kRounds);
    std::printf("  qx_eventlog catch-up -> events: %.3f s (%.0f entries/s)\n", plugin, n / plugin);
    std::printf("  journalctl -o cat:             %.3f s (%.0f entries/s)\n", peer, n / peer);
    std::filesystem::remove_all(root);
    return 0;
}
