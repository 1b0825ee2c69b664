// Segment files on Windows: listing, flushed appends, cuts and removal.
#include <windows.h>

#include <cerrno>

#include "state_segments.h"
#include "win32_file.h"

namespace qx::segment_fs {

namespace {

// The runtime's error number for the thread's last system error; call it right after the failing
// call, before another call resets it.
int last_errno()
{
    return win32::errno_of(GetLastError());
}

// Moves the file pointer to length and ends the file there, which shrinks or grows it; 0 or the
// error number.
int set_length(HANDLE h, LARGE_INTEGER length)
{
    if (!SetFilePointerEx(h, length, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
        return last_errno();
    return 0;
}

} // namespace

int list_folder(const std::string& folder, std::vector<std::string>& names)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(win32::wide((folder + "\\*").c_str()).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : last_errno();
    names.clear();
    do {
        // Only directories are skipped, which also drops "." and "..".
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        char name[MAX_PATH * 2];
        // Names come out in the ANSI code page; one whose conversion fails (n is 0) is left out of
        // the list.
        const int n = WideCharToMultiByte(CP_ACP, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr);
        if (n > 0)
            names.emplace_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return 0;
}

int append_flushed(const std::string& path, std::string_view data)
{
    // OPEN_ALWAYS creates a missing segment; sharing read only keeps other writers out during the
    // append.
    win32::Handle file{CreateFileW(win32::wide(path.c_str()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE)
        return last_errno();
    LARGE_INTEGER old_size;
    // old_size is both where the batch starts and the length to return to: a failed 512-byte
    // append to a 4096-byte file leaves 4096 bytes.
    if (!GetFileSizeEx(file.h, &old_size) || !SetFilePointerEx(file.h, old_size, nullptr, FILE_BEGIN))
        return last_errno();
    int err = win32::write_all(file.h, data);
    if (err == 0 && !FlushFileBuffers(file.h))
        err = last_errno();
    if (err != 0 && set_length(file.h, old_size) == 0) // a full disk leaves no half batch
        FlushFileBuffers(file.h);
    return err;
}

int cut_file(const std::string& path, uint64_t length)
{
    // OPEN_EXISTING: a missing file is an error here and is not created.
    win32::Handle file{win32::open_shared(path.c_str(), GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL)};
    if (file.h == INVALID_HANDLE_VALUE)
        return last_errno();
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    if (const int err = set_length(file.h, at); err != 0)
        return err;
    return FlushFileBuffers(file.h) ? 0 : last_errno();
}

int remove_file(const std::string& path)
{
    // A file already gone counts as removed.
    if (DeleteFileW(win32::wide(path.c_str()).c_str()))
        return 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : win32::errno_of(error);
}

intptr_t lock_file(const std::string& path, int& err)
{
    // Opened with no sharing: a second process's open fails while it is held.
    const HANDLE h = CreateFileW(win32::wide(path.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Checked before mapping, since errno_of turns a sharing violation into EACCES; callers
        // see EWOULDBLOCK for a held lock, as on POSIX.
        err = GetLastError() == ERROR_SHARING_VIOLATION ? EWOULDBLOCK : last_errno();
        return -1;
    }
    err = 0;
    // The handle is the lock token that unlock_file closes.
    return reinterpret_cast<intptr_t>(h);
}

void unlock_file(intptr_t lock)
{
    CloseHandle(reinterpret_cast<HANDLE>(lock));
}

} // namespace qx::segment_fs
