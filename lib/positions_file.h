// A plug-in's positions and the state file that keeps them: read at init,
// written after every pass that moved a position (the times of an idle pass
// at most once a minute), with one log line per
// trouble: a state file set aside or unreadable, a write that fails (logged
// once until a write succeeds again).
#ifndef QX_POSITIONS_FILE_H
#define QX_POSITIONS_FILE_H

#include <cstdint>
#include <string>

#include "log_positions.h"
#include "quorix/nmodule.h"

namespace qx {

class PositionsFile {
public:
    // Reads the state file "follow.<module>" into store (left empty when
    // there is none or it is bad).
    void load(ModuleInfo* mi, const char* module, PositionsStore& store);
    // Writes store when a position differs from what was last written or
    // read, or its times are a minute old.
    void save(ModuleInfo* mi, const PositionsStore& store);

private:
    std::string path_;
    std::string written_; // what the file holds, without its times
    int64_t written_at_ = 0;
    bool failing_ = false;
};

} // namespace qx

#endif
