/*
 * Wraps opendir and readdir; each name points into readdir's entry, so it lasts only until the
 * next read or close.
 */
#include <dirent.h>

#include <cerrno>
#include <new>

#include "dir_stream.h"

namespace qx {

struct DirStream {
    DIR* d;
};

DirStream* dir_open(const char* path)
{
    DIR* d = opendir(path);
    if (d == nullptr)
        return nullptr;
    // On allocation failure the DIR is closed first, leaving no handle open.
    auto* dir = new (std::nothrow) DirStream{d};
    if (dir == nullptr) {
        closedir(d);
        errno = ENOMEM;
    }
    return dir;
}

const char* dir_next(DirStream* dir)
{
    const dirent* de = readdir(dir->d);
    return de != nullptr ? de->d_name : nullptr;
}

void dir_close(DirStream* dir)
{
    if (dir == nullptr)
        return;
    closedir(dir->d);
    delete dir;
}

} // namespace qx
