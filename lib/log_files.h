// What the log follower asks of the file system beyond reading: a file's
// identity, size and times, the names in a folder, and the wall clock.
#ifndef QX_LOG_FILES_H
#define QX_LOG_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "file_follow.h"

namespace qx {

struct FileFacts {
    FileIdentity identity{};
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // last modification (nanoseconds since the epoch)
    int64_t birth_ns = -1; // creation, where the file system keeps it; -1 when unknown
    bool regular = false;  // a plain file (not a folder, pipe or device)
};

// The facts of the file at path (a symbolic link is followed): 0, or the
// errno of the failure.
int file_facts(const char* path, FileFacts& out);
// The names in the folder dir (without "." and ".."): 0, or the errno.
int list_folder(const std::string& dir, std::vector<std::string>& names);
// The wall clock in nanoseconds since the epoch.
int64_t wall_clock_ns();

} // namespace qx

#endif
