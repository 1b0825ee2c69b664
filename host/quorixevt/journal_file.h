// The ledger's journal file: opened for appending, each append all or
// nothing.
#ifndef QUORIXEVT_JOURNAL_FILE_H
#define QUORIXEVT_JOURNAL_FILE_H

#include <cstdint>
#include <string>
#include <string_view>

#include "output.h"

namespace quorixevt::journal_file {

// Puts a new journal (0600) holding first in path's place, or returns the
// errno as a negative number and leaves path as it was.  Whatever stood
// there (the old journal, a FIFO, a symbolic link) is replaced, never
// opened, and no journal without its first record is ever in place.
int create(const std::string& path, std::string_view first);
// Appends data at length; on a failure cuts the file back to length and
// returns false with errno set.
bool append(int fd, uint64_t length, std::string_view data);
void close_file(int fd);
// The identity of the file path names, or of the one open on fd; all zero
// when there is none.
FileId id_of(const std::string& path);
FileId id_of(int fd);
// Whether the file open on fd still has a name and length bytes (not when
// it was deleted, or cut, under its writer).
bool intact(int fd, uint64_t length);
// Whether the file open on fd begins with data (not when it was cut and
// written again after a hole).
bool begins_with(int fd, std::string_view data);
// Holds an exclusive lock on path (created 0600) until close_file: the
// descriptor, or the errno as a negative number (EWOULDBLOCK: another
// process holds it).
int lock(const std::string& path);

} // namespace quorixevt::journal_file

#endif
