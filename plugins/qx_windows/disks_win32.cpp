// Fixed disks through the drive calls.
#include "quorix/quorix_portable.h"

#include <cstring>

#include "disk_source.h"
#include "win32_file.h"

namespace qxwin {

namespace {

class DriveDiskSource final : public DiskSource {
public:
    std::vector<DiskRoot> fixed_disks() override
    {
        // 26 roots of four bytes each always fit.
        char buffer[256] = {};
        const DWORD count = GetLogicalDriveStringsA(sizeof buffer, buffer);
        std::vector<DiskRoot> roots;
        if (count >= sizeof buffer)
            return roots;
        for (const char* root = buffer; root < buffer + count && *root != '\0'; root += std::strlen(root) + 1) {
            if (GetDriveTypeA(root) == DRIVE_FIXED)
                roots.push_back({root, false});
        }
        return roots;
    }

    // The use is judged against the drive's whole free space: the figure
    // available to the agent's own account is not the drive's.
    bool space(const char* root, DiskSpace* space) override
    {
        ULARGE_INTEGER available, total, free;
        if (!GetDiskFreeSpaceExW(qx::win32::utf16(root).c_str(), &available, &total, &free))
            return false;
        space->total = total.QuadPart;
        space->free = free.QuadPart;
        space->available = free.QuadPart;
        return true;
    }
};

} // namespace

template <>
DiskSource& Seam<DiskSource>::platform()
{
    static DriveDiskSource source;
    return source;
}

} // namespace qxwin
