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
#include <string_view>

#include "utf8.h"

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
inline std::wstring utf16(const char* text)
{
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p;
        const int n = utf8_sequence_length(lead);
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
        append_utf8(out, cp);
    }
    return out;
}

// A text in the system's ANSI code page in UTF-8 (unchanged when it
// cannot be converted).
inline std::string ansi_to_utf8(const std::string& text)
{
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0)
        return text;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return utf8(wide.data(), units);
}

// Paths from this length on pass the classic limit of MAX_PATH (a folder
// must leave room for an 8.3 name) and are handed over in their \\?\ form.
constexpr size_t kLongPathFrom = MAX_PATH - 12;

inline bool is_separator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Whether name is one that the classic path rules change: one ending in a
// dot or a blank (they drop those) or one of DOS's device names, with or
// without an extension (they name the device, not the file).  NTFS holds
// such names; a folder may list them.
inline bool name_changed_by_path_rules(const std::wstring& name)
{
    if (name.empty() || name == L"." || name == L"..")
        return false;
    if (name.back() == L'.' || name.back() == L' ')
        return true;
    std::wstring stem = name.substr(0, name.find(L'.'));
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    for (wchar_t& c : stem)
        c = static_cast<wchar_t>(c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c);
    if (stem == L"CON" || stem == L"PRN" || stem == L"AUX" || stem == L"NUL" || stem == L"CONIN$" ||
        stem == L"CONOUT$")
        return true;
    return stem.size() == 4 && (stem.rfind(L"COM", 0) == 0 || stem.rfind(L"LPT", 0) == 0) && stem[3] >= L'1' &&
           stem[3] <= L'9';
}

inline bool has_name_changed_by_path_rules(const std::wstring& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (name_changed_by_path_rules(path.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

// The full path of w by the classic rules (relative parts, "." and ".."
// resolved, slashes turned); empty when there is none.
inline std::wstring full_path(const std::wstring& w)
{
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return {};
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n)
        return {};
    full.resize(written);
    return full;
}

// The absolute form of w by the classic rules for the part before its names
// only: a relative path joined to the current folder (of the drive it names,
// if any); empty when there is none.
inline std::wstring absolute_keeping_names(const std::wstring& w)
{
    const bool unc = w.size() >= 2 && is_separator(w[0]) && is_separator(w[1]);
    const bool drive = w.size() >= 2 && w[1] == L':';
    if (unc || (drive && w.size() >= 3 && is_separator(w[2])))
        return w;
    std::wstring base = full_path(drive ? w.substr(0, 2) : std::wstring(L"."));
    if (base.rfind(L"\\\\?\\UNC\\", 0) == 0)
        base = L"\\\\" + base.substr(8);
    else if (base.rfind(L"\\\\?\\", 0) == 0)
        base.erase(0, 4);
    if (base.size() < 3 || base[1] != L':') // a current folder on a share: not resolved here
        return {};
    if (!drive && is_separator(w[0]))
        return base.substr(0, 2) + w; // \folder: on the current drive
    return base + L"\\" + w.substr(drive ? 2 : 0);
}

// The full path of w with every name kept as written: "." and ".." resolved
// by the text alone, slashes turned; empty when there is none.
inline std::wstring full_path_keeping_names(const std::wstring& path)
{
    std::wstring w = absolute_keeping_names(path);
    for (wchar_t& c : w)
        c = is_separator(c) ? L'\\' : c;
    size_t root = 2; // w[0, root): what ".." never leaves (X: or \\server\share)
    if (w.rfind(L"\\\\", 0) == 0) {
        root = w.find(L'\\', 2);
        root = root == std::wstring::npos ? w.size() : w.find(L'\\', root + 1);
        root = root == std::wstring::npos ? w.size() : root;
    } else if (w.size() < 2) {
        return {};
    }
    std::wstring out = w.substr(0, root);
    size_t start = root;
    while (start < w.size()) {
        size_t end = w.find(L'\\', start);
        end = end == std::wstring::npos ? w.size() : end;
        const std::wstring name = w.substr(start, end - start);
        if (name == L"..") {
            const size_t cut = out.rfind(L'\\');
            if (cut != std::wstring::npos && cut >= root)
                out.resize(cut);
        } else if (!name.empty() && name != L".") {
            out += L'\\';
            out += name;
        }
        start = end + 1;
    }
    if (out.size() == root)
        out += L'\\';
    return out;
}

// A UTF-8 path as the wide-character calls take it.  A long path, or one
// with a name the classic path rules would change (tdot., con, NUL.txt), is
// made full and given the \\?\ (or \\?\UNC\) prefix, which lifts the
// limit of MAX_PATH and keeps every name as written; a path that already has
// a prefix is passed as it is, and so is a bare device name (NUL, CON).
inline std::wstring wide(const char* path)
{
    std::wstring w = utf16(path);
    if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0)
        return w;
    // A bare device name (LOGFILE NUL) means the device.
    const bool bare = w.find_first_of(L"\\/:") == std::wstring::npos;
    const bool keep_names = !bare && has_name_changed_by_path_rules(w);
    if (w.size() < kLongPathFrom && !keep_names)
        return w;
    const std::wstring full = keep_names ? full_path_keeping_names(w) : full_path(w);
    if (full.empty())
        return w;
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

// A handle closed when it goes out of scope.
struct Handle {
    HANDLE h;
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
};

// Writes all of data to h: 0, or the runtime's error number.
inline int write_all(HANDLE h, std::string_view data)
{
    while (!data.empty()) {
        const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0)
            return errno_of(GetLastError());
        data.remove_prefix(written);
    }
    return 0;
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
