// The status query of the runtime library has no inode on Windows: the
// identity is the volume serial number and the file index of the handle.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "file_follow.h"

namespace qx {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

int status_of_handle(HANDLE h, FollowStatus& out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return errno_of(GetLastError());
    out.identity.volume = info.dwVolumeSerialNumber;
    out.identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return 0;
}

} // namespace

int open_to_follow(const char* path, int* fd)
{
    *fd = -1;
    HANDLE h = CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    if (GetFileType(h) != FILE_TYPE_DISK) { // only files are followed, no pipes or devices
        CloseHandle(h);
        return EINVAL;
    }
    *fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (*fd < 0) {
        CloseHandle(h);
        return EMFILE;
    }
    return 0;
}

int follow_status(int fd, FollowStatus& out)
{
    const intptr_t h = _get_osfhandle(fd);
    if (h == -1)
        return EBADF;
    return status_of_handle(reinterpret_cast<HANDLE>(h), out);
}

int follow_status(const char* path, FollowStatus& out)
{
    // No access rights asked: the query succeeds whoever holds the file open.
    HANDLE h = CreateFileA(path, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    const int rc = status_of_handle(h, out);
    CloseHandle(h);
    return rc;
}

} // namespace qx
