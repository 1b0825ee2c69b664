// File facts from the handle's information, which has the creation time, and
// folder listings from the find calls.
#include <windows.h>

#include <cerrno>

#include "log_files.h"
#include "win32_file.h"

namespace qx {

namespace {

// FILETIME counts 100 ns from 1601; the epoch is 11644473600 s later.
int64_t ns_of(const FILETIME& t)
{
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    // 116444736000000000 is 11644473600 s in 100 ns ticks; times 100 gives nanoseconds.
    return (ticks - 116444736000000000LL) * 100;
}

} // namespace

int file_facts(const char* path, FileFacts& out)
{
    HANDLE h = win32::open_shared(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return win32::errno_of(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    // GetFileType tells a disk file from a pipe or character device.
    const DWORD type = GetFileType(h);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok)
        return win32::errno_of(error);
    out.identity = {info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.mtime_ns = ns_of(info.ftLastWriteTime);
    out.birth_ns = ns_of(info.ftCreationTime);
    // Plain only for a disk file that is not a folder.
    out.regular = type == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return 0;
}

int list_folder(const std::string& dir, std::vector<std::string>& names)
{
    names.clear();
    WIN32_FIND_DATAA found;
    // The pattern \* matches every name in dir.
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // No match at all is an empty folder: 0 with names empty.
        return error == ERROR_FILE_NOT_FOUND ? 0 : win32::errno_of(error);
    }
    do {
        const std::string name = found.cFileName;
        if (name != "." && name != "..")
            names.push_back(name);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return 0;
}

int64_t wall_clock_ns()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // The system time is a FILETIME, so the same conversion gives nanoseconds since the epoch.
    return ns_of(now);
}

} // namespace qx
