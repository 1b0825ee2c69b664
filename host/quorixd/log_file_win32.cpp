// The runtime library's fopen shares no delete access, so the log could not
// be renamed while the agent runs: the file is opened through CreateFileW.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "log_file.h"
#include "win32_file.h"

namespace quorixd {

FILE* open_log_file(const char* path)
{
    HANDLE h = CreateFileW(qx::win32::wide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_TEXT);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* f = _fdopen(fd, "a");
    if (f == nullptr)
        _close(fd);
    return f;
}

bool log_file_at_path(FILE* f, const char* path)
{
    qx::win32::HandleIdentity held, named;
    if (!qx::win32::identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), held))
        return true; // nothing to compare with: keep writing where we are
    HANDLE h = qx::win32::open_shared(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool same = qx::win32::identity_of(h, named) && named.volume == held.volume && named.index == held.index;
    CloseHandle(h);
    return same;
}

} // namespace quorixd
