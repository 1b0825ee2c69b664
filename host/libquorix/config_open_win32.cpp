// Configuration streams on Windows: the runtime's open, then a check that
// the file is a regular one.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "config_open.h"

namespace qxhost {

int open_config_stream(const char* path, FILE** f)
{
    FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr)
        return errno != 0 ? errno : ENOENT;
    struct _stat64 st;
    int rc = _fstat64(_fileno(stream), &st) != 0 ? errno : 0;
    if (rc == 0 && (st.st_mode & _S_IFMT) != _S_IFREG)
        rc = (st.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : ENODEV;
    if (rc != 0) {
        std::fclose(stream);
        return rc;
    }
    *f = stream;
    return 0;
}

} // namespace qxhost
