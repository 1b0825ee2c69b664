#include <sys/stat.h>

#include "module_loader.h"
#include "quorix/quorix_portable.h"

namespace qxhost {

const char* const kLibraryExtension = ".dll";
const char kPathListSeparator = ';';

void* library_open(const std::string& path, std::string& error)
{
    HMODULE lib = LoadLibraryA(path.c_str());
    if (lib == nullptr)
        error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(lib);
}

void* library_symbol(void* lib, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}

void library_close(void* lib)
{
    FreeLibrary(static_cast<HMODULE>(lib));
}

bool file_exists(const std::string& path)
{
    struct _stat64 st;
    return _stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFREG) != 0;
}

bool is_path(const std::string& name)
{
    return name.find_first_of("/\\") != std::string::npos;
}

std::string program_directory()
{
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf)
        return {};
    std::string path(buf, n);
    return path.substr(0, path.find_last_of("/\\"));
}

std::string local_host_name()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

} // namespace qxhost
