#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "file_status.h"

namespace qx {

const uint32_t kBlockDeviceBits = _S_IFBLK;
const char kPathSeparator = '\\';

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const char* path)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, path, -1, out.data(), n);
    return out;
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    default:
        return EIO;
    }
}

// Volume serial number and file index: what tells one file from another
// (the runtime library's status has no inode).
void fill_identity(const char* path, FsStatus& out)
{
    HANDLE h = CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        out.device = info.dwVolumeSerialNumber;
        out.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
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
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int open_for_reading(const char* path, int* fd)
{
    // The C runtime's _open shares no delete access: a writer could not
    // rename or delete its log while it is being read.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *fd = -1;
        return errno_of(GetLastError());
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

long read_some(int fd, void* buf, unsigned size)
{
    return _read(fd, buf, size);
}

void close_file(int fd)
{
    _close(fd);
}

} // namespace qx
