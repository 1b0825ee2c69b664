// The fixed disks seam: the drive list and each drive's size.  On Windows
// the drive calls; on Linux the mount points of local block-device
// filesystems and statvfs.
#ifndef QX_WINDOWS_DISK_SOURCE_H
#define QX_WINDOWS_DISK_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "seam.h"

namespace qxwin {

struct DiskRoot {
    std::string root;
    bool readonly = false; // mounted read-only: left out unless a WatchDisk line asks for it
};

struct DiskSpace {
    uint64_t total = 0;     // bytes of the filesystem
    uint64_t free = 0;      // bytes not in use
    uint64_t available = 0; // bytes the writers the check judges for may still use
};

class DiskSource {
public:
    virtual ~DiskSource() = default;
    // The roots of the fixed disks mounted now, in the system's order.
    virtual std::vector<DiskRoot> fixed_disks() = 0;
    // The disk's figures at root; false when they cannot be read.
    virtual bool space(const char* root, DiskSpace* space) = 0;
};

using Disks = Seam<DiskSource>;

} // namespace qxwin

#endif
