// The status query of the runtime library has no inode on Windows: the
// identity is the volume serial number and the file index of the handle.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "file_follow.h"
#include "file_status.h"
#include "win32_file.h"

namespace qx {

namespace {

int status_of_handle(HANDLE h, FollowStatus& out)
{
    win32::HandleIdentity id;
    if (!win32::identity_of(h, id))
        return win32::errno_of(GetLastError());
    out.identity = {id.volume, id.index};
    out.size = id.size;
    return 0;
}

} // namespace

int open_to_follow(const char* path, int* fd)
{
    if (int rc = open_for_reading(path, fd); rc != 0)
        return rc;
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(*fd))) != FILE_TYPE_DISK) {
        close_file(*fd); // only files are followed, no pipes or devices
        *fd = -1;
        return EINVAL;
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
    HANDLE h = win32::open_shared(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return win32::errno_of(GetLastError());
    const int rc = status_of_handle(h, out);
    CloseHandle(h);
    return rc;
}

} // namespace qx
