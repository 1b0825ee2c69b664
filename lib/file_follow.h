// Files followed while their writers rotate them: opened so that the writer
// may still rename or delete them, and told apart by their identity (device
// and inode, or volume serial number and file index), which survives a
// rename and changes when a new file takes the path.
#ifndef QX_FILE_FOLLOW_H
#define QX_FILE_FOLLOW_H

#include <cstdint>

namespace qx {

struct FileIdentity {
    uint64_t volume;
    uint64_t index;
    bool operator==(const FileIdentity&) const = default;
};

struct FollowStatus {
    FileIdentity identity;
    uint64_t size;
};

// Opens the regular file at path for reading bytes as they are, sharing it
// with writers that rename, delete or truncate it (EISDIR for a directory,
// EINVAL for anything else that is no file).  0 and the descriptor in *fd (read, seek and
// close it with the calls of file_status.h), or the errno of the failure.
int open_to_follow(const char* path, int* fd);
// Identity and size of the open file fd: 0, or the errno of the failure.
int follow_status(int fd, FollowStatus& out);
// Identity and size of the file now at path: 0, or the errno of the failure.
int follow_status(const char* path, FollowStatus& out);

} // namespace qx

#endif
