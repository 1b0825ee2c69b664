#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_status.h"
#include "win32_file.h"

namespace qx {

const uint32_t kBlockDeviceBits = _S_IFBLK;
const char kPathSeparator = '\\';

namespace {

// The file's identity, when it can be queried.
void fill_identity(const char* path, FsStatus& out)
{
    HANDLE h = win32::open_shared(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return;
    win32::HandleIdentity id;
    if (win32::identity_of(h, id)) {
        out.device = id.volume;
        out.index = id.index;
    }
    CloseHandle(h);
}

} // namespace

int fs_status(const char* path, FsStatus& out)
{
    struct _stat64 st;
    if (_stat64(path, &st) != 0)
        return -1;
    out = status_from(st);
    out.device = 0; // the drive number, not a volume's identity
    out.index = 0;
    return 0;
}

int fs_status_with_identity(const char* path, FsStatus& out)
{
    if (fs_status(path, out) != 0)
        return -1;
    fill_identity(path, out);
    return 0;
}

int fs_link_status(const char* path, FsStatus& out)
{
    return fs_status(path, out);
}

bool fs_is_link(const char* path)
{
    const DWORD attributes = GetFileAttributesW(win32::wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int open_for_reading(const char* path, int* fd)
{
    // The C runtime's _open shares no delete access: a writer could not
    // rename or delete its log while it is being read.
    HANDLE h = win32::open_shared(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        *fd = -1;
        return win32::errno_of(GetLastError());
    }
    *fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (*fd < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    return 0;
}

int seek_to(int fd, uint64_t offset)
{
    return _lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0 ? 0 : errno;
}

// Straight from the handle: a runtime library may remember the end of the
// file once a read returned nothing (Wine's does, until the next seek), and a
// followed file grows after that.
long read_some(int fd, void* buf, unsigned size)
{
    const intptr_t h = _get_osfhandle(fd);
    DWORD got = 0;
    if (h == -1 || !ReadFile(reinterpret_cast<HANDLE>(h), buf, size, &got, nullptr))
        return -1;
    return static_cast<long>(got);
}

void close_file(int fd)
{
    _close(fd);
}

} // namespace qx
