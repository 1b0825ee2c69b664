/*
 * Gives the POSIX side of module loading: dlopen, dlsym and dlclose for libraries, stat for
 * whether a path is a regular file, /proc/self/exe for the program's directory, and gethostname
 * for the host name.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "module_loader.h"

namespace qxhost {

const char* const kLibraryExtension = ".so";
const char kPathListSeparator = ':';

void* library_open(const std::string& path, std::string& error)
{
    // RTLD_NOW makes a missing symbol fail here instead of at first use; RTLD_LOCAL keeps one
    // module's symbols from binding another's.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* msg = dlerror();
        error = msg != nullptr ? msg : "unknown loader error";
    }
    return lib;
}

void* library_symbol(void* lib, const char* name)
{
    return dlsym(lib, name);
}

void library_close(void* lib)
{
    dlclose(lib);
}

bool file_exists(const std::string& path)
{
    struct stat st;
    // stat follows links; directories and other non-regular files count as absent.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_path(const std::string& name)
{
    return name.find('/') != std::string::npos;
}

std::string program_directory()
{
    char buf[PATH_MAX];
    // readlink writes no NUL, so its byte count bounds the string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string local_host_name()
{
    char name[256] = "";
    // Reading into size-1 bytes of a zeroed buffer keeps a terminating NUL even when the name is
    // cut.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace qxhost
