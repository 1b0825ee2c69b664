// Whole-file replacement and folders on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "posix_file.h"
#include "state_file.h"

namespace qx::state_fs {

namespace {

// Flushes the folder that holds path, so a rename in it survives a crash.
void sync_folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

int replace_file(const std::string& tmp, const std::string& path, std::string_view data)
{
    // State may name files and identities: readable by the agent's user only.
    // A new file every time: whatever stood at tmp (a FIFO that would block
    // the open, a link that would have another file truncated) is removed.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return errno;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = posix::write_all(fd, data);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    sync_folder_of(path);
    return 0;
}

int make_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return errno;
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    return errno;
}

int rename_over(const std::string& from, const std::string& to)
{
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int read_whole(const std::string& path, size_t max, std::string& out)
{
    // Non-blocking, so a FIFO put in the file's place cannot hold the caller.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    out.clear();
    char buf[65536];
    while (err == 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else if (n == 0)
            break;
        else if (out.size() + static_cast<size_t>(n) > max)
            err = EFBIG;
        else
            out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return err;
}

} // namespace qx::state_fs
