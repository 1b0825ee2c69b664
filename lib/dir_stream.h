// Reading the names of a directory, one at a time, in the order the
// platform lists them ("." and ".." included).  Names are UTF-8 on Windows
// (read through the wide-character calls, any length), the bytes as they
// are on POSIX.
#ifndef QX_DIR_STREAM_H
#define QX_DIR_STREAM_H

namespace qx {

struct DirStream;

// The directory at path opened for listing; null with errno set (ENOENT
// for a missing path, ENOTDIR for one that is no directory).
DirStream* dir_open(const char* path);
// The next name, valid until the next call or dir_close; null at the end.
const char* dir_next(DirStream* dir);
void dir_close(DirStream* dir);

} // namespace qx

#endif
