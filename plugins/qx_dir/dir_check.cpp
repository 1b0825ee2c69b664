#include "dir_check.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "fstraverse.h"
#include "shown_text.h"

namespace qxdir {

namespace {

double change_percent(const DirData& dir, uint32_t count)
{
    const double change = std::fabs(static_cast<double>(count) - static_cast<double>(dir.lastentries));
    if (dir.warnentries == 0)
        return change == 0 ? 0 : INFINITY;
    return change / dir.warnentries * 100.0;
}

struct Count {
    uint32_t entries;
    int error;    // 0, or the system's error of the entry that failed
    bool stopped; // stop was requested first
};

// How many entries are counted between two looks at the stop signal.
constexpr uint32_t kStopCheckEvery = 1024;

// Counts the entries a traversal without options hands out, to its end.
Count count_entries(FSTrav* trav, const qx::StopSignal* stop)
{
    Count c{0, 0, false};
    FSObject* entry = nullptr;
    int rc = 0;
    while ((rc = fs_trav_next_entry(trav, &entry)) == 0) {
        ++c.entries;
        fs_object_free(&entry);
        if (c.entries % kStopCheckEvery == 0 && stop != nullptr && stop->requested()) {
            c.stopped = true;
            return c;
        }
    }
    if (rc != EINVAL) // 22: complete
        c.error = rc == -1 ? errno : rc;
    return c;
}

// A path as the event text shows it: its middle elided when long, so that
// the figure or the reason after it always stays in the text.
std::string shown(const char* path)
{
    constexpr size_t kMostPathBytes = 160;
    return qx::shown_path(path, kMostPathBytes);
}

} // namespace

uint32_t judge_entries(const DirData& dir, uint32_t count)
{
    uint32_t state = 0;
    if (dir.warnentries != 0 && count >= dir.warnentries)
        state = 1;
    if (dir.critentries != 0 && count >= dir.critentries)
        state = 2;
    if (dir.changepct != 0 && change_percent(dir, count) > dir.changepct && state != 2)
        state = 1;
    return state;
}

CheckOutcome check_directory(ModuleInfo* mi, const DirData& dir, char* text, size_t size,
                             const qx::StopSignal* stop)
{
    FSObject* self = nullptr;
    if (fsobject_stat(dir.dirpath, &self) != 0) {
        const int error = errno;
        std::snprintf(text, size, "%s: %s\n", shown(dir.dirpath).c_str(), std::strerror(error));
        return {2, 0};
    }
    fs_object_free(&self);
    FSTrav* trav = fs_trav_open(dir.dirpath, 0);
    if (trav == nullptr) {
        const int error = errno;
        vector_log_entry(mi, "trav_open failed for dir %s rc=%d(%s)\n", qx::shown_name(dir.dirpath).c_str(), error,
                         std::strerror(error));
        std::snprintf(text, size, "%s: Failed to open directory for traversing.\n", shown(dir.dirpath).c_str());
        return {2, 0};
    }
    const Count count = count_entries(trav, stop);
    if (count.stopped) {
        fs_trav_close(trav);
        return {0, 0, true};
    }
    if (count.error != 0) {
        // A traversal that stopped early is no count: the entry and why.
        std::snprintf(text, size, "%s: %s\n", shown(trav->failedpath).c_str(), std::strerror(count.error));
        fs_trav_close(trav);
        return {2, 0};
    }
    fs_trav_close(trav);
    std::snprintf(text, size, "%s: entries=%lu\n", shown(dir.dirpath).c_str(), static_cast<unsigned long>(count.entries));
    return {judge_entries(dir, count.entries), count.entries};
}

} // namespace qxdir
