// A plug-in's positions and the state file that keeps them: read at init,
// handed over after every pass that moved a position (the times of an idle
// pass at most once a minute) to a writer thread, which writes the newest
// positions whole (flushed to the disk), at most once a second, so a pass
// never waits for the disk.  At close the last positions are written before
// the writer ends.
// One log line per trouble: a state file set aside or unreadable, a write
// that fails (logged once until a write succeeds again).
#ifndef QX_POSITIONS_FILE_H
#define QX_POSITIONS_FILE_H

#include <cstdint>
#include <string>

#include "event_object.h"
#include "log_positions.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

namespace qx {

class PositionsFile {
public:
    PositionsFile();
    ~PositionsFile();
    PositionsFile(const PositionsFile&) = delete;
    PositionsFile& operator=(const PositionsFile&) = delete;

    // Reads the state file "follow.<module>" into store (left empty when
    // there is none or it is bad).
    void load(ModuleInfo* mi, const char* module, PositionsStore& store);
    // Hands store to the writer when a position differs from what was last
    // handed over or read, or its times are a minute old.
    void save(const PositionsStore& store);
    // Writes what is still pending and ends the writer; safe to call twice.
    void close();

private:
    static void* run(void* self);
    void write(const std::string& payload);

    ModuleInfo* mi_ = nullptr;
    std::string path_;
    uint32_t handed_ = 0; // checksum of the last positions handed over, without their times
    int64_t handed_at_ = 0;
    pthread_mutex_t mutex_;
    EventObject work_{false}; // positions handed over, or the stop
    std::string pending_;     // guarded by mutex_
    bool has_pending_ = false, stopping_ = false;
    bool failing_ = false; // the writer's
    EventObject stop_{true}; // ends the writer's wait between two writes
    pthread_t tid_{};
    bool running_ = false;
};

} // namespace qx

#endif
