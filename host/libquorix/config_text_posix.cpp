// File names and their contents are bytes here: a configuration is taken
// as written, only a leading byte-order mark is dropped (and a text marked
// as UTF-16 converted).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config_text.h"

namespace qxconf {

// Opened non-blocking, checked, then read with blocking reads as any
// regular file.
int open_config_file(const char* path, FILE** f)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno != 0 ? errno : ENOENT;
    struct stat st;
    int rc = fstat(fd, &st) != 0 ? errno : 0;
    if (rc == 0 && !S_ISREG(st.st_mode))
        rc = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    if (rc == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        rc = errno;
    if (rc == 0 && (*f = fdopen(fd, "rb")) == nullptr)
        rc = errno != 0 ? errno : ENOMEM;
    if (rc != 0)
        close(fd);
    return rc;
}

void decode_config_text(std::string& text, const char*)
{
    if (utf16_to_utf8(text))
        return;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
}

} // namespace qxconf
