#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_follow.h"

namespace qx {

namespace {

FollowStatus follow_status_of(const struct stat& st)
{
    return {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, static_cast<uint64_t>(st.st_size)};
}

} // namespace

// Only regular files are followed: a pipe or a device would block the
// open or never come to an end.
int open_to_follow(const char* path, int* fd)
{
    *fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (*fd < 0)
        return errno;
    struct stat st;
    int rc = fstat(*fd, &st) != 0 ? errno : 0;
    if (rc == 0 && !S_ISREG(st.st_mode))
        rc = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (rc != 0) {
        close(*fd);
        *fd = -1;
    }
    return rc;
}

int follow_status(int fd, FollowStatus& out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    out = follow_status_of(st);
    return 0;
}

int follow_status(const char* path, FollowStatus& out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    out = follow_status_of(st);
    return 0;
}

} // namespace qx
