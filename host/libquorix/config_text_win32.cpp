// Configurations are UTF-8; one written by an older release or an editor in
// the system's ANSI code page is not, and is read in that code page, so
// that its names still reach the system as they were meant.
#include <sys/stat.h>
#include <windows.h>

#include <set>

#include <cerrno>
#include <cstdio>

#include "config_text.h"
#include "utf8.h"
#include "win32_file.h"

namespace qxconf {

namespace {

// True the first time path is seen: the notice is given once per file, not
// once per plug-in that reads it.
bool first_time(const char* path)
{
    static SRWLOCK lock = SRWLOCK_INIT;
    static std::set<std::string>* seen = new std::set<std::string>; // kept to the process's end
    AcquireSRWLockExclusive(&lock);
    const bool first = seen->insert(path).second;
    ReleaseSRWLockExclusive(&lock);
    return first;
}

} // namespace

// The runtime's open, then a check that the file is a regular one.
int open_config_file(const char* path, FILE** f)
{
    FILE* stream = _wfopen(qx::win32::wide(path).c_str(), L"rb");
    if (stream == nullptr)
        return errno != 0 ? errno : ENOENT;
    struct _stat64 st;
    int rc = _fstat64(_fileno(stream), &st) != 0 ? errno : 0;
    if (rc == 0 && (st.st_mode & _S_IFMT) != _S_IFREG)
        rc = (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : ENODEV;
    if (rc != 0) {
        std::fclose(stream);
        return rc;
    }
    *f = stream;
    return 0;
}

void decode_config_text(std::string& text, const char* path)
{
    if (utf16_to_utf8(text))
        return;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
        return; // marked as UTF-8 by its writer
    }
    if (qx::valid_utf8(text))
        return;
    text = qx::win32::ansi_to_utf8(text);
    if (first_time(path))
        notice(std::string(path) + ": not UTF-8, read in the ANSI code page " + std::to_string(GetACP()));
}

} // namespace qxconf
