// The check of one watched directory.
#ifndef QX_DIR_CHECK_H
#define QX_DIR_CHECK_H

#include <cstddef>
#include <cstdint>

#include "qx_dir.h"
#include "stop_signal.h"

namespace qxdir {

// The state a successful count gives: warning and critical thresholds (at
// least, not above), then the change since the last count as a percentage of
// warnentries (infinite for any change when warnentries is 0).
uint32_t judge_entries(const DirData& dir, uint32_t count);

struct CheckOutcome {
    uint32_t state;
    uint32_t count;       // 0 after a failed check
    bool stopped = false; // stop was requested mid-count: no result
};

// Counts dir's entries and writes the event text into text.  The count
// also ends when stop (may be null) is requested.
CheckOutcome check_directory(ModuleInfo* mi, const DirData& dir, char* text, size_t size,
                             const qx::StopSignal* stop = nullptr);

} // namespace qxdir

#endif
