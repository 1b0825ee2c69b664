// What the POSIX file backends share.
#ifndef QX_POSIX_FILE_H
#define QX_POSIX_FILE_H

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qx::posix {

// Writes all of data to fd: 0, or the errno of the failure.
inline int write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

} // namespace qx::posix

#endif
