// Configurations are UTF-8; one written by an older release or an editor in
// the system's ANSI code page is not, and is read in that code page, so
// that its names still reach the system as they were meant.
#include <windows.h>

#include <set>

#include <cstdio>

#include "config_text.h"
#include "win32_file.h"

namespace qxconf {

namespace {

std::string ansi_to_utf8(const std::string& text)
{
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0)
        return text;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return text;
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, out.data(), bytes, nullptr, nullptr);
    return out;
}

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

FILE* open_config_file(const char* path)
{
    return _wfopen(qx::win32::wide(path).c_str(), L"rb");
}

void decode_config_text(std::string& text, const char* path)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
        return; // marked as UTF-8 by its writer
    }
    if (valid_utf8(text))
        return;
    text = ansi_to_utf8(text);
    if (first_time(path))
        notice(std::string(path) + ": not UTF-8, read in the ANSI code page " + std::to_string(GetACP()));
}

} // namespace qxconf
