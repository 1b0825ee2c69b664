// The platform's file status query (64-bit sizes), path separator and plain
// file reading, as the plug-ins that watch files use them.
#ifndef QX_FILE_STATUS_H
#define QX_FILE_STATUS_H

#include <cstdint>

namespace qx {

struct FsStatus {
    uint32_t mode; // file-type and permission bits
    uint32_t links;
    uint64_t size;
    uint64_t atime, mtime, ctime;
    // The file's identity: device and inode, or volume serial number and
    // file index (fs_status_with_identity only); both 0 when unknown.
    uint64_t device = 0, index = 0;
};

// Whether the status is a directory's (the file-type bits are the same on
// both platforms).
inline bool is_directory(const FsStatus& st)
{
    return (st.mode & 0xF000) == 0x4000;
}

// 0, or -1 with errno set.
int fs_status(const char* path, FsStatus& out);
// fs_status with the file's identity filled in (on Windows that costs
// opening the file).
int fs_status_with_identity(const char* path, FsStatus& out);
// The status of path itself, not of what a symbolic link names; 0, or -1
// with errno set.
int fs_link_status(const char* path, FsStatus& out);
// Whether path is a symbolic link (or another redirection to elsewhere).
bool fs_is_link(const char* path);

// The fields of a platform status record (struct stat, struct _stat64).
template <class Stat>
FsStatus status_from(const Stat& st)
{
    return FsStatus{static_cast<uint32_t>(st.st_mode),  static_cast<uint32_t>(st.st_nlink),
                    static_cast<uint64_t>(st.st_size),  static_cast<uint64_t>(st.st_atime),
                    static_cast<uint64_t>(st.st_mtime), static_cast<uint64_t>(st.st_ctime),
                    static_cast<uint64_t>(st.st_dev),   static_cast<uint64_t>(st.st_ino)};
}

extern const char kPathSeparator;

// A file opened for reading bytes as they are (no text translation), shared
// so that its writer may still write, rename or delete it.  0 and the
// descriptor in *fd, or the errno of the failure.
int open_for_reading(const char* path, int* fd);
// Moves to offset bytes from the start; 0 or errno.
int seek_to(int fd, uint64_t offset);
// Reads up to size bytes: the count, 0 at the end, -1 on failure.
long read_some(int fd, void* buf, unsigned size);
void close_file(int fd);
// The file-type bits of a block device in this platform's status mode.
extern const uint32_t kBlockDeviceBits;

} // namespace qx

#endif
