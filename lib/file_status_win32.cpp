#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "file_status.h"

namespace qx {

const uint32_t kBlockDeviceBits = _S_IFBLK;
const char kPathSeparator = '\\';

int fs_status(const char* path, FsStatus& out)
{
    struct _stat64 st;
    if (_stat64(path, &st) != 0)
        return -1;
    out = status_from(st);
    return 0;
}

int open_for_reading(const char* path, int* fd)
{
    *fd = _open(path, _O_RDONLY | _O_BINARY);
    return *fd >= 0 ? 0 : errno;
}

int seek_to(int fd, uint64_t offset)
{
    return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0 ? 0 : errno;
}

long read_some(int fd, void* buf, unsigned size)
{
    return _read(fd, buf, size);
}

void close_file(int fd)
{
    _close(fd);
}

} // namespace qx
