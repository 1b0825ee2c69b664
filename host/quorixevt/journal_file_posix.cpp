#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "journal_file.h"

namespace quorixevt::journal_file {

bool append(int fd, uint64_t length, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(length + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n == 0 ? ENOSPC : errno;
            (void)!ftruncate(fd, static_cast<off_t>(length));
            errno = err;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int create(const std::string& path, std::string_view first)
{
    const std::string fresh = path + ".tmp";
    unlink(fresh.c_str());
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    if (append(fd, 0, first) && rename(fresh.c_str(), path.c_str()) == 0)
        return fd;
    const int err = errno;
    close(fd);
    unlink(fresh.c_str());
    return -err;
}

int lock(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

void close_file(int fd)
{
    if (fd >= 0)
        close(fd);
}

FileId id_of(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}
                                        : FileId{};
}

FileId id_of(int fd)
{
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0
               ? FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}
               : FileId{};
}

bool intact(int fd, uint64_t length)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_nlink > 0 && static_cast<uint64_t>(st.st_size) == length;
}

bool begins_with(int fd, std::string_view data)
{
    std::string found(data.size(), '\0');
    ssize_t n = 0;
    do
        n = pread(fd, found.data(), found.size(), 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(data.size()) && found == data;
}

} // namespace quorixevt::journal_file
