/*
 * Opens the log for appending through a raw descriptor, and tells whether the path still names the
 * held file by comparing device and inode numbers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log_file.h"

namespace quorixd {

FILE* open_log_file(const char* path)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr)
        close(fd);
    return f;
}

bool log_file_at_path(FILE* f, const char* path)
{
    struct stat held, named;
    if (fstat(fileno(f), &held) != 0)
        return true; // nothing to compare with: keep writing where we are
    // A failed stat, as when the path was removed, counts as a different file.
    return stat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

} // namespace quorixd
