// What the forwarder keeps in the agent's state folder so that a restart
// loses and repeats nothing: its identity and the sequence it reached (a
// state file), and every event not yet acknowledged (segment files of the
// folder "eventqueue"), so a restarted or crashed agent sends them again
// under the same identity and sequence and the sink writes each once.
#ifndef QUORIXD_EVENT_STORE_H
#define QUORIXD_EVENT_STORE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "state_segments.h"

namespace quorixd {

struct StoredEvent {
    uint64_t sequence;
    std::vector<unsigned char> image; // wire image, network order
};

class EventStore {
public:
    using LogFn = std::function<void(const std::string&)>;

    // Segments grow to segment_bytes before another is started.
    EventStore(size_t segment_bytes, LogFn log);
    // Reads the identity (or makes identity the kept one) and the events
    // kept from the last run, after the sequence it reached.  false when
    // there is no state folder to keep them in (the caller keeps its queue
    // in memory only).
    bool open(std::string& identity, uint64_t& next_sequence, std::vector<StoredEvent>& kept);
    // Appends the events, flushed; false (logged once until it works again)
    // when they could not be written.
    bool append(const std::vector<const StoredEvent*>& events);
    // Every event up to floor is acknowledged or dropped: segments that hold
    // nothing after it are removed, once the floor is kept.
    void release(uint64_t floor);
    // Keeps floor, so a clean restart sends nothing twice.
    void close(uint64_t floor);

    // The payload of an event's record, and the event of a record (false
    // when it holds no valid event image).
    static std::string encode(const StoredEvent& ev);
    static bool decode(std::string_view payload, StoredEvent& ev);

private:
    bool keep_floor(uint64_t floor);
    bool append_batch(const std::vector<std::string>& payloads, uint64_t last_sequence);
    // Removes the segments before first_live (0: every segment).
    void remove_delivered(uint64_t first_live);
    void load_events(const std::vector<qx::SegmentFolder::Loaded>& loaded, uint64_t floor,
                     std::vector<StoredEvent>& kept);

    size_t segment_bytes_;
    LogFn log_;
    std::string identity_path_, identity_;
    uint64_t kept_floor_ = 0;
    std::chrono::steady_clock::time_point floor_kept_at_{};
    std::chrono::steady_clock::time_point disk_logged_at_ = std::chrono::steady_clock::now() - std::chrono::hours(1);
    std::unique_ptr<qx::SegmentFolder> segments_;
    struct SegmentSpan {
        uint64_t segment, last_sequence;
    };
    std::deque<SegmentSpan> spans_; // the sequences each live segment holds, oldest first
    bool failing_ = false, floor_failing_ = false;
};

} // namespace quorixd

#endif
