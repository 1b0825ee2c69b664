// What the Windows file backends share: opening a file so that its writer
// may still rename or delete it, the identity of an open handle, and the
// runtime's error number for a system error.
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

// A path in the system's code page as the wide-character calls take it.
inline std::wstring wide(const char* path)
{
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, path, -1, out.data(), n);
    return out;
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
