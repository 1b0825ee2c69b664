// File facts with the birth time that statx reports where the file system
// keeps one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "log_files.h"

namespace qx {

namespace {

int64_t ns_of(const struct statx_timestamp& t)
{
    // Example: 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

int file_facts(const char* path, FileFacts& out)
{
    struct statx st;
    // Flags 0 follow a symbolic link; STATX_BTIME is only asked for, and stx_mask says whether it
    // came back.
    if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return errno;
    // makedev joins the major and minor numbers into one device number for the identity.
    out.identity = {static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
    out.size = st.stx_size;
    out.mtime_ns = ns_of(st.stx_mtime);
    out.birth_ns = (st.stx_mask & STATX_BTIME) != 0 ? ns_of(st.stx_btime) : -1;
    out.regular = S_ISREG(st.stx_mode);
    return 0;
}

int list_folder(const std::string& dir, std::vector<std::string>& names)
{
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (d == nullptr)
        return errno;
    // readdir returns null both at the end and on failure; only errno, cleared here, tells them
    // apart.
    errno = 0;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // errno is read into the return value before the unique_ptr runs closedir.
    return errno;
}

int64_t wall_clock_ns()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace qx
