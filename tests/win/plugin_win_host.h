// A plug-in DLL loaded as a Windows agent loads it, reporting to the
// recording host, with its poll waits scaled down; for the tests that run
// under Wine.
#ifndef QX_PLUGIN_WIN_HOST_H
#define QX_PLUGIN_WIN_HOST_H

#include <windows.h>

#include <cstdio>
#include <string>

#include "quorix/nmodule.h"
#include "recording_host.h"

namespace qxwin {

// A fresh directory under the temporary folder, with backslash paths.
inline std::string temp_folder(const char* name)
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    std::string dir = std::string(tmp) + name;
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

inline void write_file(const std::string& path, const std::string& content, const char* mode = "wb")
{
    FILE* f = std::fopen(path.c_str(), mode);
    if (f == nullptr)
        return;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

// Removes the files of home's state folder, which an earlier run of the
// same test left: each run starts with nothing kept (no log positions).
inline void forget_state(const std::string& home)
{
    const std::string var = home + "\\var\\";
    WIN32_FIND_DATAA entry;
    HANDLE h = FindFirstFileA((var + "*").c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE)
        return;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            DeleteFileA((var + entry.cFileName).c_str());
    } while (FindNextFileA(h, &entry));
    FindClose(h);
}

// QUORIX_HOME with etc\passive.conf and no kept state, set before the DLL
// loads so that its runtime library sees it, as does QUORIX_TIME_SCALE=1000
// (60 ms passes).
inline void prepare_home(const std::string& home, const std::string& passive)
{
    forget_state(home);
    CreateDirectoryA((home + "\\etc").c_str(), nullptr);
    write_file(home + "\\etc\\passive.conf", passive);
    SetEnvironmentVariableA("QUORIX_HOME", home.c_str());
    SetEnvironmentVariableA("QUORIX_TIME_SCALE", "1000");
    _putenv_s("QUORIX_HOME", home.c_str());
    _putenv_s("QUORIX_TIME_SCALE", "1000");
}

class Plugin {
public:
    explicit Plugin(const char* dll) : lib_(LoadLibraryA(dll)) {}
    ~Plugin()
    {
        if (lib_ != nullptr)
            FreeLibrary(lib_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool loaded() const { return lib_ != nullptr; }
    int init(qxtest::RecordingHost& host) { return call("quorix_module_init", host); }
    int close(qxtest::RecordingHost& host) { return call("quorix_module_close", host); }

private:
    int call(const char* name, qxtest::RecordingHost& host)
    {
        auto fn = reinterpret_cast<int (*)(ModuleInfo*)>(
            reinterpret_cast<void*>(GetProcAddress(lib_, name)));
        return fn != nullptr ? fn(host.info()) : -1;
    }

    HMODULE lib_;
};

} // namespace qxwin

#endif
