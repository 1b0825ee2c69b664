// A stand-in agent for tests: a ModuleInfo whose ModuleVector records every
// log line and event, usable with plug-in code linked into a test and with a
// plug-in loaded by dlopen (both reach it through the shared host library).
// Portable: the Windows tier builds it too.
#ifndef QX_TEST_RECORDING_HOST_H
#define QX_TEST_RECORDING_HOST_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "event_object.h"
#include "quorix/nmodule.h"
#include "quorix/quorix_portable.h"

namespace qxtest {

struct RecordedEvent {
    uint32_t flags;
    uint32_t state;
    std::optional<std::string> object;
    std::string text; // exactly length bytes
    uint32_t length;
    int carrier; // 0: sent singly; n > 0: the n-th chain closed
};

class RecordingHost {
public:
    RecordingHost();
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    ModuleInfo* info() { return &info_; }

    std::vector<std::string> logs();
    std::vector<RecordedEvent> events();
    int chains_closed();
    bool has_log(const std::string& line);
    // The thread id of the start line "Started poll thread (tid=N) interval=I"
    // with the given interval, or -1 when no such line was logged.
    long started_thread_id(int interval);
    // Waits (real time, bounded by timeout_ms) until at least n events arrived.
    bool wait_for_events(size_t n, int timeout_ms);
    void clear();

private:
    static void on_log(ModuleInfo* mi, const char* line);
    static int on_event(ModuleInfo* mi, const EventData* event);
    static int on_batch(ModuleInfo* mi, const EventData* const* events, uint32_t count);
    void record(const EventData* event, int carrier);

    ModuleVector vector_{};
    ModuleInfo info_{};
    pthread_mutex_t mutex_;
    qx::EventObject arrived_{false};
    std::vector<std::string> logs_;
    std::vector<RecordedEvent> events_;
    int chains_ = 0;
};

} // namespace qxtest

#endif
