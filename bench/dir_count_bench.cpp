// Counting the entries of a directory of 100,000 files: the directory
// plug-in's traversal against find(1) without and with a status query per
// entry, and against a bare readdir+stat loop, in the same run (page cache
// warm, best of several rounds).
//
//   dir_count_bench [DIR]    DIR: an existing directory to count; without it
//                            a temporary one of 100,000 files is made.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fstraverse.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kRounds = 7;

std::string make_directory()
{
    char pattern[] = "/tmp/qx_dir_benchXXXXXX";
    std::string dir = mkdtemp(pattern);
    char name[32];
    for (int i = 0; i < kFiles; ++i) {
        std::snprintf(name, sizeof name, "/f%06d", i);
        int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            close(fd);
    }
    return dir;
}

uint64_t count_with_traversal(const std::string& dir)
{
    std::string path = dir;
    FSTrav* t = fs_trav_open(path.data(), 0);
    uint64_t n = 0;
    FSObject* o = nullptr;
    while (fs_trav_next_entry(t, &o) == 0) {
        ++n;
        fs_object_free(&o);
    }
    fs_trav_close(t);
    return n;
}

uint64_t count_with_readdir_stat(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    uint64_t n = 0;
    std::string path;
    struct stat st;
    while (const dirent* de = readdir(d)) {
        if (de->d_name[0] == '.')
            continue;
        path.assign(dir).append(1, '/').append(de->d_name);
        if (stat(path.c_str(), &st) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

uint64_t count_with_command(const std::string& command)
{
    FILE* p = popen(command.c_str(), "r");
    unsigned long long n = 0;
    if (p == nullptr || std::fscanf(p, "%llu", &n) != 1)
        n = 0;
    if (p != nullptr)
        pclose(p);
    return n;
}

// Best time of kRounds, in seconds, and the count of the last round.
std::pair<double, uint64_t> best_of(const std::function<uint64_t()>& run)
{
    double best = 1e9;
    uint64_t count = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        count = run();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = s < best ? s : best;
    }
    return {best, count};
}

void report(const char* name, const std::pair<double, uint64_t>& r)
{
    std::printf("%-46s %8llu entries %9.2f ms %8.3f M entries/s\n", name, static_cast<unsigned long long>(r.second),
                r.first * 1000, r.second / r.first / 1e6);
}

} // namespace

int main(int argc, char** argv)
{
    const bool own = argc < 2;
    const std::string dir = own ? make_directory() : argv[1];
    count_with_readdir_stat(dir); // warm the caches
    const std::string find = "find '" + dir + "' -mindepth 1 -maxdepth 1";
    auto traversal = best_of([&] { return count_with_traversal(dir); });
    auto bare = best_of([&] { return count_with_readdir_stat(dir); });
    auto find_names = best_of([&] { return count_with_command(find + " -printf x | wc -c"); });
    auto find_stat = best_of([&] { return count_with_command(find + " -printf '%s\\n' | wc -l"); });
    std::printf("counting %s (best of %d rounds)\n", dir.c_str(), kRounds);
    report("qx_dir traversal (fs_trav_next_entry)", traversal);
    report("bare readdir + stat loop", bare);
    report("find -printf x | wc -c (no status query)", find_names);
    report("find -printf '%s\\n' | wc -l (stat per entry)", find_stat);
    std::printf("traversal vs bare loop: %.1f%% slower; vs find with stat: %.2fx the speed\n",
                (traversal.first / bare.first - 1) * 100, find_stat.first / traversal.first);
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak resident set: %ld KiB\n", ru.ru_maxrss);
    if (own)
        std::filesystem::remove_all(dir);
    return 0;
}
