// Fixed disks on Linux: the mount points of filesystems on block devices
// (sources under /dev/), in the mount table's order, each device once.
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "disk_source.h"

namespace qxwin {

namespace {

// Whether the mount options hold "ro" as a whole option.
bool read_only(const mntent& entry)
{
    return hasmntopt(&entry, "ro") != nullptr;
}

class MountDiskSource final : public DiskSource {
public:
    std::vector<DiskRoot> fixed_disks() override
    {
        std::vector<DiskRoot> roots;
        FILE* table = setmntent("/proc/self/mounts", "r");
        if (table == nullptr)
            return roots;
        std::vector<dev_t> seen; // a device mounted again (a bind mount) is the same disk
        mntent entry;
        char buf[8192];
        while (getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
            struct stat st;
            if (std::strncmp(entry.mnt_fsname, "/dev/", 5) != 0 || stat(entry.mnt_dir, &st) != 0)
                continue;
            if (std::find(seen.begin(), seen.end(), st.st_dev) != seen.end())
                continue;
            seen.push_back(st.st_dev);
            roots.push_back({entry.mnt_dir, read_only(entry)});
        }
        endmntent(table);
        return roots;
    }

    // As df: the blocks reserved for the superuser are neither used nor
    // available, so a disk whose every unprivileged write fails is full.
    bool space(const char* root, DiskSpace* space) override
    {
        struct statvfs vfs;
        if (statvfs(root, &vfs) != 0)
            return false;
        space->total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        space->free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
        space->available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        return true;
    }
};

} // namespace

template <>
DiskSource& Seam<DiskSource>::platform()
{
    static MountDiskSource source;
    return source;
}

} // namespace qxwin
