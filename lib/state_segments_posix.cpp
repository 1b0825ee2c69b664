// Segment files on POSIX: listing, flushed appends, cuts and removal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix_file.h"
#include "state_segments.h"

namespace qx::segment_fs {

int list_folder(const std::string& folder, std::vector<std::string>& names)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return errno;
    names.clear();
    while (const dirent* entry = readdir(dir)) {
        struct stat st;
        const std::string path = folder + "/" + entry->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return 0;
}

int append_flushed(const std::string& path, std::string_view data)
{
    // The queue holds other programs' events: readable by the agent's user
    // only.  Not blocking: a FIFO put in a segment's place fails at once
    // (ENXIO, or EINVAL below) instead of holding the forwarder for ever.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err == 0 && lseek(fd, st.st_size, SEEK_SET) < 0)
        err = errno;
    if (err == 0)
        err = posix::write_all(fd, data);
    if (err == 0 && fdatasync(fd) != 0)
        err = errno;
    if (err != 0 && ftruncate(fd, st.st_size) == 0) // a full disk leaves no half batch
        fdatasync(fd);
    close(fd);
    return err;
}

int cut_file(const std::string& path, uint64_t length)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno;
    int err = ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
    if (err == 0 && fdatasync(fd) != 0)
        err = errno;
    close(fd);
    return err;
}

int remove_file(const std::string& path)
{
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

intptr_t lock_file(const std::string& path, int& err)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
        close(fd);
        return -1;
    }
    err = 0;
    return fd;
}

void unlock_file(intptr_t lock)
{
    close(static_cast<int>(lock)); // the lock goes with the descriptor
}

} // namespace qx::segment_fs
