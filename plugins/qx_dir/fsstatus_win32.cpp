/*
 * Windows status query: _stat64 fills a 64-bit record whose fields are narrowed or widened into
 * FsStatus, and the path separator is the backslash.
 */
#include <sys/stat.h>

#include "fsstatus.h"

namespace qxdir {

const uint32_t kBlockDeviceBits = _S_IFBLK;
const char kPathSeparator = '\\';

int fs_status(const char* path, FsStatus& out)
{
    struct _stat64 st;
    if (_stat64(path, &st) != 0)
        return -1;
    out = FsStatus{static_cast<uint32_t>(st.st_mode),
                   static_cast<uint32_t>(st.st_nlink),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_atime),
                   static_cast<uint64_t>(st.st_mtime),
                   static_cast<uint64_t>(st.st_ctime)};
    return 0;
}

} // namespace qxdir
