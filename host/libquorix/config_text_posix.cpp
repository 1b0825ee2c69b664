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

FILE* open_config_file(const char* path)
{
    // Opened without waiting, and refused unless a file or a folder (whose
    // reading fails as such): a named pipe would hold the reader until
    // someone writes, a device could hand out bytes for ever.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr)
        close(fd);
    return f;
}

void decode_config_text(std::string& text, const char*)
{
    if (utf16_to_utf8(text))
        return;
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
}

} // namespace qxconf
