#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_status.h"

namespace qx {

const uint32_t kBlockDeviceBits = S_IFBLK;
const char kPathSeparator = '/';

int fs_status(const char* path, FsStatus& out)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    out = status_from(st);
    return 0;
}

int fs_status_with_identity(const char* path, FsStatus& out)
{
    return fs_status(path, out); // stat gives device and inode
}

int fs_link_status(const char* path, FsStatus& out)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return -1;
    out = status_from(st);
    return 0;
}

bool fs_is_link(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

int open_for_reading(const char* path, int* fd)
{
    // Without waiting: a named pipe put where a file was must not hold the
    // poll thread (and the plug-in's stop) until someone writes to it.
    *fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return *fd >= 0 ? 0 : errno;
}

int seek_to(int fd, uint64_t offset)
{
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0 ? 0 : errno;
}

long read_some(int fd, void* buf, unsigned size)
{
    return static_cast<long>(read(fd, buf, size));
}

void close_file(int fd)
{
    close(fd);
}

} // namespace qx
