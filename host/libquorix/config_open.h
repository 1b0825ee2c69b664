// Opening a configuration file: only a regular file is read, and the open
// itself never blocks (a FIFO named as the file would hold its reader until
// a writer came).
#ifndef QX_LIBQUORIX_CONFIG_OPEN_H
#define QX_LIBQUORIX_CONFIG_OPEN_H

#include <cstdio>

namespace qxhost {

// A stream for reading path: 0 with *f set, EISDIR for a directory, ENODEV
// for anything else that is not a regular file (FIFO, device, socket), or
// the system's error of the open.
int open_config_stream(const char* path, FILE** f);

} // namespace qxhost

#endif
