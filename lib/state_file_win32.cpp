// Whole-file replacement and folders on Windows.
#include <windows.h>

#include <cerrno>

#include "state_file.h"
#include "win32_file.h"

namespace qx::state_fs {

namespace {

int write_flushed(const std::string& tmp, std::string_view data)
{
    // Share mode 0 keeps any other handle off tmp while it is written, and CREATE_ALWAYS truncates
    // a tmp left by an earlier failed write.
    win32::Handle file{CreateFileW(win32::wide(tmp.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE)
        return win32::errno_of(GetLastError());
    if (const int err = win32::write_all(file.h, data); err != 0)
        return err;
    // The data must reach the disk before replace_file renames tmp over path, so that a crash
    // never leaves path naming incomplete contents.
    return FlushFileBuffers(file.h) ? 0 : win32::errno_of(GetLastError());
}

} // namespace

int replace_file(const std::string& tmp, const std::string& path, std::string_view data)
{
    int err = write_flushed(tmp, data);
    if (err == 0)
        err = rename_over(tmp, path);
    // On any failure tmp is deleted; path still holds its old contents, because nothing touches it
    // before the rename.
    if (err != 0)
        DeleteFileW(win32::wide(tmp.c_str()).c_str());
    return err;
}

int make_folder(const std::string& path)
{
    const std::wstring wpath = win32::wide(path.c_str());
    if (!CreateDirectoryW(wpath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return win32::errno_of(GetLastError());
    const DWORD attributes = GetFileAttributesW(wpath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return win32::errno_of(GetLastError());
    // An existing file of that name that is not a folder yields ENOTDIR, not success.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ENOTDIR;
}

int rename_over(const std::string& from, const std::string& to)
{
    return MoveFileExW(win32::wide(from.c_str()).c_str(), win32::wide(to.c_str()).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : win32::errno_of(GetLastError());
}

int read_whole(const std::string& path, size_t max, std::string& out)
{
    win32::Handle file{win32::open_shared(path.c_str(), GENERIC_READ, FILE_ATTRIBUTE_NORMAL)};
    if (file.h == INVALID_HANDLE_VALUE)
        return win32::errno_of(GetLastError());
    // Pipes and character devices are refused with EINVAL, as the POSIX half refuses anything but
    // a regular file.
    if (GetFileType(file.h) != FILE_TYPE_DISK)
        return EINVAL;
    out.clear();
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.h, buf, sizeof buf, &n, nullptr))
            return win32::errno_of(GetLastError());
        // ReadFile reports the end of the file as a successful read of zero bytes.
        if (n == 0)
            return 0;
        // The bound is checked before appending, so out never grows past max.
        if (out.size() + n > max)
            return EFBIG;
        out.append(buf, n);
    }
}

} // namespace qx::state_fs
