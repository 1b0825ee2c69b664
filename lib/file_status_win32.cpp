// File status and reading on Windows through the wide-character calls:
// UTF-8 names of any script and paths past MAX_PATH, with the mode bits,
// sizes and times the runtime library's status would give.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

uint64_t seconds_since_1970(const FILETIME& t)
{
    constexpr uint64_t kTicksPerSecond = 10000000;      // of 100 ns
    constexpr uint64_t kSecondsFrom1601 = 11644473600; // to 1970-01-01
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    const uint64_t seconds = ticks / kTicksPerSecond;
    return seconds > kSecondsFrom1601 ? seconds - kSecondsFrom1601 : 0;
}

// Whether the name ends in a program's extension (the runtime library marks
// those executable).
bool runs(const char* path)
{
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr || std::strpbrk(dot, "\\/") != nullptr)
        return false;
    for (const char* ext : {".exe", ".com", ".bat", ".cmd"}) {
        if (_stricmp(dot, ext) == 0)
            return true;
    }
    return false;
}

// The mode bits the runtime library gives: a directory or a regular file,
// readable by all, writable unless read-only, executable for folders and
// programs.
uint32_t mode_of(const char* path, DWORD attributes)
{
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    uint32_t mode = (folder ? _S_IFDIR : _S_IFREG) | 0444;
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
        mode |= 0222;
    if (folder || runs(path))
        mode |= 0111;
    return mode;
}

FsStatus status_of(const char* path, DWORD attributes, uint64_t size, const FILETIME& atime, const FILETIME& mtime,
                   const FILETIME& ctime, uint32_t links)
{
    FsStatus st{};
    st.mode = mode_of(path, attributes);
    st.links = links;
    st.size = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : size;
    st.atime = seconds_since_1970(atime);
    st.mtime = seconds_since_1970(mtime);
    st.ctime = seconds_since_1970(ctime); // the creation time, as the runtime library gives it
    return st;
}

// The status of what path names, a symbolic link followed: through a
// handle, which opens what the link names.
int followed_status(const char* path, FsStatus& out)
{
    HANDLE h = win32::open_shared(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
        errno = win32::errno_of(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) {
        errno = win32::errno_of(error);
        return -1;
    }
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out = status_of(path, info.dwFileAttributes, size, info.ftLastAccessTime, info.ftLastWriteTime,
                    info.ftCreationTime, info.nNumberOfLinks);
    return 0;
}

// The status of path itself, through the wide-character call: any name,
// any length.  A link is described by its own status.
int own_status(const char* path, FsStatus& out, DWORD* attributes)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(win32::wide(path).c_str(), GetFileExInfoStandard, &data)) {
        errno = win32::errno_of(GetLastError());
        return -1;
    }
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out = status_of(path, data.dwFileAttributes, size, data.ftLastAccessTime, data.ftLastWriteTime,
                    data.ftCreationTime, 1);
    *attributes = data.dwFileAttributes;
    return 0;
}

} // namespace

int fs_status(const char* path, FsStatus& out)
{
    DWORD attributes = 0;
    if (own_status(path, out, &attributes) != 0)
        return -1;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return followed_status(path, out);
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
    DWORD attributes = 0;
    return own_status(path, out, &attributes);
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
