// What the Windows file backends share: names in UTF-8 turned into the
// UTF-16 the wide-character calls take (long paths in their \\?\ form) and
// back, opening a file so that its writer may still rename or delete it, the
// identity of an open handle, and the runtime's error number for a system
// error.
#ifndef QX_WIN32_FILE_H
#define QX_WIN32_FILE_H

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace qx::win32 {

inline int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    default:
        return EIO;
    }
}

// A UTF-8 text in UTF-16 (bytes that are no UTF-8 become U+FFFD, so a
// name written in another encoding names nothing rather than something
// else).
inline std::wstring utf16(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// A UTF-16 text of n units (-1: up to its NUL) in UTF-8.
inline std::string utf8(const wchar_t* text, int n = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), size, nullptr, nullptr);
    if (n < 0)
        out.resize(static_cast<size_t>(size - 1));
    return out;
}

// Paths from this length on pass the classic limit of MAX_PATH (a folder
// must leave room for an 8.3 name) and are handed over in their \\?\ form.
constexpr size_t kLongPathFrom = MAX_PATH - 12;

// A UTF-8 path as the wide-character calls take it.  A long path is made
// full (relative parts, "." and ".." resolved, slashes turned) and given
// the \\?\ (or \\?\UNC\) prefix, which lifts the limit of MAX_PATH; a path
// that already has a prefix is passed as it is.
inline std::wstring wide(const char* path)
{
    std::wstring w = utf16(path);
    if (w.size() < kLongPathFrom || w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0)
        return w;
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return w;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n)
        return w;
    full.resize(written);
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Opens path with read, write and delete sharing.  access 0 asks for no
// rights (a status query that succeeds whoever holds the file); flags as
// CreateFile takes them.
inline HANDLE open_shared(const char* path, DWORD access, DWORD flags)
{
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

struct HandleIdentity {
    uint64_t volume = 0, index = 0, size = 0;
};

// Volume serial number, file index and size of an open handle: what tells
// one file from another (the runtime library's status has no inode).
inline bool identity_of(HANDLE h, HandleIdentity& out)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return false;
    out.volume = info.dwVolumeSerialNumber;
    out.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

} // namespace qx::win32

#endif
