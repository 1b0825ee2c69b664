#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "output.h"

namespace quorixevt {

namespace {

// The longest line the sink writes is far below this: a tail without a
// line end that is longer does not come from it.
constexpr uint64_t kLongestFragment = 1u << 20;

// Writes all of data at offset (or at the end, offset < 0); the bytes that
// went in, in *done; false and errno when not all did.
bool write_all(int fd, std::string_view data, long long offset, size_t* done)
{
    *done = 0;
    while (*done < data.size()) {
        const char* from = data.data() + *done;
        const size_t size = data.size() - *done;
        const ssize_t n = offset < 0 ? write(fd, from, size) : pwrite(fd, from, size, offset + static_cast<long long>(*done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        *done += static_cast<size_t>(n);
    }
    return true;
}

// The length of the file up to and with its last line end, looking at
// most kLongestFragment back from its end; false and errno when unreadable
// or when no line end is that near.
bool last_line_end(int fd, uint64_t size, uint64_t* whole)
{
    std::vector<char> buf(64 * 1024);
    uint64_t end = size;
    while (end > 0 && size - end < kLongestFragment) {
        const uint64_t start = end > buf.size() ? end - buf.size() : 0;
        const auto want = static_cast<size_t>(end - start);
        const ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(start));
        if (n != static_cast<ssize_t>(want)) {
            if (n >= 0)
                errno = EIO;
            return false;
        }
        for (size_t i = want; i > 0; --i) {
            if (buf[i - 1] == '\n') {
                *whole = start + i;
                return true;
            }
        }
        end = start;
    }
    if (end == 0) {
        *whole = 0;
        return true;
    }
    errno = EINVAL;
    return false;
}

} // namespace

Output::~Output()
{
    if (owned_)
        close(fd_);
}

void Output::use_standard_output()
{
    fd_ = 1;
    owned_ = false;
}

bool Output::open_owned(const std::string& path, std::string* why)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file";
        close(fd);
        return false;
    }
    fd_ = fd;
    owned_ = true;
    length_ = static_cast<uint64_t>(st.st_size);
    id_ = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

bool Output::append(std::string_view lines)
{
    size_t done = 0;
    if (owned_) {
        // A cut that failed is tried again first: nothing is written after
        // a fragment.
        if (torn_ && ftruncate(fd_, static_cast<off_t>(length_)) != 0)
            return false;
        torn_ = false;
        // Someone else cut or grew the file (a copy-and-truncate rotation):
        // write after what it holds, never into a hole or over their bytes.
        if (struct stat st {}; fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) != length_)
            length_ = static_cast<uint64_t>(st.st_size);
        if (write_all(fd_, lines, static_cast<long long>(length_), &done)) {
            length_ += lines.size();
            return true;
        }
        const int err = errno;
        torn_ = ftruncate(fd_, static_cast<off_t>(length_)) != 0;
        errno = err;
        return false;
    }
    if (write_all(fd_, lines, -1, &done))
        return true;
    const int err = errno;
    struct stat st {};
    if (done != 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= done)
        (void)!ftruncate(fd_, st.st_size - static_cast<off_t>(done)); // the file began where this write did
    errno = err;
    return false;
}

bool Output::cut_to(uint64_t length)
{
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        return false;
    if (static_cast<uint64_t>(st.st_size) > length && ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        length_ = length;
        torn_ = true; // tried again before the next write
        return false;
    }
    length_ = std::min<uint64_t>(length, static_cast<uint64_t>(st.st_size));
    return true;
}

bool Output::whole_length(uint64_t* length)
{
    struct stat st {};
    uint64_t whole = 0;
    if (fstat(fd_, &st) != 0 || !last_line_end(fd_, static_cast<uint64_t>(st.st_size), &whole) || !cut_to(whole))
        return false;
    *length = length_;
    return true;
}

} // namespace quorixevt
