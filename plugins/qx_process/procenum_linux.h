// The texts of /proc that the Linux process table reads, as plain parsers.
#ifndef QX_PROCESS_PROCENUM_LINUX_H
#define QX_PROCESS_PROCENUM_LINUX_H

#include <cstdint>

#include "qx_process.h"

namespace qxproc {

struct Units {
    uint64_t ticks_per_second;
    uint64_t page_size;
};

// Fills p from the text of /proc/PID/stat (name, state, ids, times in whole
// seconds, resident bytes and pages): false when the text is not complete.
bool parse_stat(const char* text, ProcessInfo& p, const Units& u);

// The real user id in the text of /proc/PID/status, -1 when it has none.
long real_uid(const char* status);

} // namespace qxproc

#endif
