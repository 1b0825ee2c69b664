/*
 * POSIX calls behind the ledger's journal: create truncates, append writes at an explicit offset
 * and cuts the file back on failure, lock takes an exclusive non-blocking flock. Errors come back
 * as negative errno.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "journal_file.h"

namespace quorixevt::journal_file {

int create(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd >= 0 ? fd : -errno;
}

bool append(int fd, uint64_t length, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        // pwrite at length + done ignores the file position; short writes go on from done and
        // EINTR retries.
        const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(length + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes counts as ENOSPC so the loop cannot spin; errno is set again
            // after ftruncate.
            const int err = n == 0 ? ENOSPC : errno;
            (void)!ftruncate(fd, static_cast<off_t>(length));
            errno = err;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int lock(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    // LOCK_NB makes a second holder fail at once with EWOULDBLOCK instead of waiting.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

void close_file(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // namespace quorixevt::journal_file
