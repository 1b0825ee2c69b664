// The platform's file status query and path separator, for the traversal.
#ifndef QX_DIR_FSSTATUS_H
#define QX_DIR_FSSTATUS_H

#include <cstdint>

namespace qxdir {

struct FsStatus {
    uint32_t mode; // file-type and permission bits
    uint32_t links;
    uint64_t size;
    uint64_t atime, mtime, ctime;
};

// 0, or -1 with errno set.
int fs_status(const char* path, FsStatus& out);

extern const char kPathSeparator;
// The file-type bits of a block device in this platform's status mode.
extern const uint32_t kBlockDeviceBits;

} // namespace qxdir

#endif
