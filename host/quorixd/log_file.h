// The agent's LOGFILE: appended to, shared with whoever renames or removes
// it (a rotation tool, an administrator), and reopened by its path once the
// file held is no longer there.
#ifndef QUORIXD_LOG_FILE_H
#define QUORIXD_LOG_FILE_H

#include <cstdio>

namespace quorixd {

// The file at path (UTF-8) opened for appending text, created when missing
// and shared for reading, writing, renaming and removal; null on failure.
FILE* open_log_file(const char* path);
// Whether the file at path is still the one f holds (false once it was
// renamed, removed or replaced).
bool log_file_at_path(FILE* f, const char* path);

} // namespace quorixd

#endif
