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

// UTF-8 and UTF-16 both ways, losslessly for every name the system can
// hold: a UTF-16 unit that pairs with none (NTFS allows them in names) is
// written as the three bytes UTF-8 would give its value (as WTF-8 does),
// and read back as that unit, so a name listed can be opened again.  Bytes
// that are no UTF-8 become U+FFFD: a name written in another encoding names
// nothing rather than something else.
// The length of the UTF-8 sequence that lead starts, 0 for none.
inline int utf8_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

inline std::wstring utf16(const char* text)
{
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p;
        const int n = utf8_length(lead);
        uint32_t cp = n <= 1 ? lead : lead & (0x7Fu >> n);
        int used = 1;
        while (n > 1 && used < n && (p[used] & 0xC0) == 0x80)
            cp = (cp << 6) | (p[used++] & 0x3Fu);
        const uint32_t least = n == 3 ? 0x800 : n == 4 ? 0x10000 : 0;
        if (n == 0 || used < n || cp < least || cp > 0x10FFFF) {
            out += L'\xFFFD';
            p += used;
            continue;
        }
        p += n;
        if (cp >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

// A UTF-16 text of n units (-1: up to its NUL) in UTF-8.
inline std::string utf8(const wchar_t* text, int n = -1)
{
    std::string out;
    for (int i = 0; n < 0 ? text[i] != 0 : i < n; ++i) {
        uint32_t cp = static_cast<uint16_t>(text[i]);
        const bool high = cp >= 0xD800 && cp <= 0xDBFF;
        const bool next_low = (n < 0 || i + 1 < n) && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (high && next_low)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint16_t>(text[++i]) - 0xDC00);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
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
