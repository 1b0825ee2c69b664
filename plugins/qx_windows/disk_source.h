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

class DiskSource {
public:
    virtual ~DiskSource() = default;
    // The roots of the fixed disks, in the system's order.
    virtual std::vector<std::string> fixed_disks() = 0;
    // Total and free bytes of the disk at root; false when they cannot be read.
    virtual bool space(const char* root, uint64_t* totalbytes, uint64_t* freebytes) = 0;
};

using Disks = Seam<DiskSource>;

} // namespace qxwin

#endif
