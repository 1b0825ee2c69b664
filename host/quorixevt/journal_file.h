// The ledger's journal file: opened for appending, each append all or
// nothing.
#ifndef QUORIXEVT_JOURNAL_FILE_H
#define QUORIXEVT_JOURNAL_FILE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace quorixevt::journal_file {

// Creates path empty (0600), or the errno as a negative number.
int create(const std::string& path);
// Appends data at length; on a failure cuts the file back to length and
// returns false with errno set.
bool append(int fd, uint64_t length, std::string_view data);
void close_file(int fd);
// Holds an exclusive lock on path (created 0600) until close_file: the
// descriptor, or the errno as a negative number (EWOULDBLOCK: another
// process holds it).
int lock(const std::string& path);

} // namespace quorixevt::journal_file

#endif
