// The log plug-in's error-text scan over 1 GiB of appended log (in the page
// cache) beside grep -F -c on the same bytes, for three needle shapes: rare,
// starting with a common byte, and absent.  Best of several rounds each.
//
//   log_scan_bench [FILE]    FILE: an existing log to scan; without it a
//                            temporary 1 GiB log is written.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errorscan.h"
#include "file_status.h"

namespace {

// 2^30 bytes, written in whole blocks, so the log ends at or just past 1 GiB, plus the rare lines.
constexpr uint64_t kLogBytes = 1ull << 30;
constexpr int kRounds = 3;

std::string make_log()
{
    char pattern[] = "/tmp/qx_log_benchXXXXXX";
    int fd = mkstemp(pattern);
    std::string block;
    // Builds a block of at least 1 MiB of lines that vary with i; one line in seven (i % 7 == 0)
    // carries the "cache miss" text.
    for (int i = 0; block.size() < (1u << 20); ++i) {
        char line[160];
        int n = std::snprintf(line, sizeof line,
                              "2026-12-12T13:%02d:%02d.%03d web01 app[%d]: request id=%d served in %d ms, %s\n",
                              i % 60, i % 59, i % 1000, 4000 + i % 97, i, i % 250,
                              i % 7 ? "everything ordinary here" : "cache miss, fetched from the origin");
        block.append(line, static_cast<size_t>(n));
    }
    int blocks = 0;
    for (uint64_t written = 0; written < kLogBytes; written += block.size()) {
        // True for the first block and every 64th after it; with blocks of about 1 MiB, a 1 GiB
        // log gets about 16 FATAL lines.
        if (blocks++ % 64 == 0) { // a rare error about every 64 MiB
            const std::string rare = "2026-12-12T13:00:00.000 web01 app[1]: FATAL disk quota exceeded\n";
            (void)!write(fd, rare.data(), rare.size());
        }
        (void)!write(fd, block.data(), block.size());
    }
    close(fd);
    // mkstemp wrote the file's name into pattern, so it names the log that was just written.
    return pattern;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reopens the file in each round; the callback adds one to the counter passed as ctx for each
// piece that scan_for_text reports over the whole range (0 to UINT64_MAX), and the count is reset
// per round, so it is the last round's.
double best_scan(const std::string& path, const std::string& needle, unsigned long* hits)
{
    double best = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        *hits = 0;
        auto start = std::chrono::steady_clock::now();
        int fd = -1;
        qx::open_for_reading(path.c_str(), &fd);
        qxlog::scan_for_text(
            fd, 0, UINT64_MAX, needle, [](const char*, size_t, void* ctx) { ++*static_cast<unsigned long*>(ctx); },
            hits);
        qx::close_file(fd);
        double s = seconds_since(start);
        best = s < best ? s : best;
    }
    return best;
}

double best_grep(const std::string& path, const std::string& needle, unsigned long* lines)
{
    double best = 1e9;
    // grep -c counts matching lines, not matches; the needle and the path go into the shell in
    // single quotes.
    const std::string command = "grep -F -c -- '" + needle + "' '" + path + "'";
    for (int r = 0; r < kRounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        FILE* p = popen(command.c_str(), "r");
        if (p == nullptr || std::fscanf(p, "%lu", lines) != 1)
            *lines = 0;
        if (p != nullptr)
            pclose(p);
        double s = seconds_since(start);
        best = s < best ? s : best;
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const bool own = argc < 2;
    const std::string path = own ? make_log() : argv[1];
    qx::FsStatus st;
    qx::fs_status(path.c_str(), st);
    // Decimal gigabytes: the 1 GiB log gives about 1.07 GB.
    const double gb = static_cast<double>(st.size) / 1e9;
    unsigned long warm = 0;
    // This grep run only brings the file into the page cache; its time and count are discarded.
    best_grep(path, "warm the page cache", &warm);
    std::printf("scanning %s (%.2f GB, best of %d rounds)\n", path.c_str(), gb, kRounds);
    std::printf("%-18s %-26s %10s %9s %12s %9s %8s\n", "needle", "text", "scan GB/s", "chunks", "grep GB/s", "lines",
                "ratio");
    const struct {
        const char* shape;
        const char* needle;
    } needles[] = {{"rare", "FATAL disk quota"}, {"common first byte", "e miss, fetched"}, {"absent", "segfault at"}};
    for (const auto& n : needles) {
        unsigned long hits = 0, lines = 0;
        const double scan = best_scan(path, n.needle, &hits);
        const double grep = best_grep(path, n.needle, &lines);
        // The ratio is grep's time over the scan's time, so above 1 means the scan was faster:
        // grep 0.5 s and scan 0.25 s print 2.00x.
        std::printf("%-18s %-26s %10.2f %9lu %12.2f %9lu %7.2fx\n", n.shape, n.needle, gb / scan, hits, gb / grep,
                    lines, grep / scan);
    }
    // Only a log made by this run is removed; a given FILE is left alone.
    if (own)
        std::remove(path.c_str());
    return 0;
}
