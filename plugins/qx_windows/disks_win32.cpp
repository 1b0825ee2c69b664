// Fixed disks through the drive calls.
#include "quorix/quorix_portable.h"

#include <cstring>

#include "disk_source.h"
#include "win32_file.h"

namespace qxwin {

namespace {

class DriveDiskSource final : public DiskSource {
public:
    std::vector<std::string> fixed_disks() override
    {
        // 26 roots of four bytes each always fit.
        char buffer[256] = {};
        // When the buffer is too small, the call returns the length it needs. A count of 256 or
        // more therefore means the list did not fit, and no roots are given.
        const DWORD count = GetLogicalDriveStringsA(sizeof buffer, buffer);
        std::vector<std::string> roots;
        if (count >= sizeof buffer)
            return roots;
        // The buffer holds null-terminated roots one after another and ends with an empty one;
        // only fixed drives are kept.
        for (const char* root = buffer; root < buffer + count && *root != '\0'; root += std::strlen(root) + 1) {
            if (GetDriveTypeA(root) == DRIVE_FIXED)
                roots.emplace_back(root);
        }
        return roots;
    }

    bool space(const char* root, uint64_t* totalbytes, uint64_t* freebytes) override
    {
        ULARGE_INTEGER available, total, free;
        // The root is widened to UTF-16 for the wide-character call; false when the drive cannot
        // be queried.
        if (!GetDiskFreeSpaceExW(qx::win32::utf16(root).c_str(), &available, &total, &free))
            return false;
        *totalbytes = total.QuadPart;
        *freebytes = free.QuadPart;
        return true;
    }
};

} // namespace

template <>
DiskSource& Seam<DiskSource>::platform()
{
    // One instance for the process, built on the first call.
    static DriveDiskSource source;
    return source;
}

} // namespace qxwin
