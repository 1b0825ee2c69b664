// Forwarding of the agent's events to the event sink (EVENTHOST) through
// the TLS transport, on a thread of its own, with acknowledged delivery.
// EVENTHOST may name several sinks: the forwarder uses one at a time,
// starting at a random one so that a fleet spreads over them, and moves to
// the next when a connection fails or times out.
// Events wait in a bounded queue and leave it only when the sink
// acknowledged that it wrote them; after a reconnect the unacknowledged ones
// are sent again (the sink writes each once).  With a state folder the queue
// is kept on disk as well (event_store.h) and an event is sent only once it
// is there, so a restart, even a crash, resends it under the same identity.
// When the queue is full the oldest event is dropped and counted.  Every
// wait is bounded by the transport's time-out and ends on stop.
#ifndef QUORIXD_FORWARDER_H
#define QUORIXD_FORWARDER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_figures.h"
#include "event_object.h"
#include "event_store.h"
#include "sink_list.h"
#include "quorix/comm.h"
#include "quorix/event.h"
#include "quorix/quorix_portable.h"

namespace quorixd {

struct ForwardConfig {
    std::string sinkhost;         // EVENTHOST: sinks separated by commas, each with ":port" when not on 5011
    std::string certificate, key; // as written in quorixd.conf
    std::string ca;               // CACERTIFICATE; empty: ca.pem beside the certificate
    size_t queue_bound = 10000;   // events
    uint64_t queue_bytes = 64u << 20; // the queue's bytes, on disk and in memory
    int timeout_ms = COMM_DEFAULT_TIMEOUT_MS; // every wait on the sink
};

// The bytes a segment of the on-disk queue grows to, for a queue of bytes.
size_t queue_segment_bytes(uint64_t queue_bytes);

class Forwarder {
public:
    using LogFn = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // figures, when given, follow the queue and the connection; it outlives
    // the forwarder.
    Forwarder(ForwardConfig config, LogFn log, ForwarderFigures* figures = nullptr);
    ~Forwarder();
    // Loads the transport and starts the thread; false with a log line.
    // Bad EVENTHOST entries are logged, one line each, and the others used.
    bool start();
    // Queues one event, stamped with this machine's host name.
    void enqueue(const EventView& ev);
    // Gives the thread a moment to deliver what is queued, then cuts every
    // wait short, ends the thread and unloads the transport.  handing_over:
    // a forwarder that replaces this one takes what it did not deliver.
    void stop(bool handing_over = false);
    // After stop(true): the event images not delivered that only memory
    // held (those on disk the next forwarder reads from there).
    std::vector<std::vector<unsigned char>> take_unkept();
    // Queues images that another forwarder did not deliver (after start).
    void adopt(std::vector<std::vector<unsigned char>> images);

private:
    using Queued = StoredEvent; // sequences consecutive along the queue
    static void* run(void* self);
    void loop();
    // 0, or the transport's code.
    int connect_once();
    void pause(uint64_t ms);
    void disconnect(const std::string& why);
    // Moves to the next sink after a failure; pauses once every sink has
    // failed in a row.
    void next_sink();
    const qxhost::SinkAddress& sink() const { return sinks_.sinks[current_]; }
    void drop_if_closed_while_idle();
    // Writes the next unsent event; false when there was none.
    bool send_next();
    // Reads acknowledgements (waiting up to wait_ms) and lets go of the
    // events they cover.
    void collect_acks(int wait_ms);
    void deliver_before_stop();
    // The queue holds events that were not acknowledged.
    bool pending();
    // Events queued that are not yet on the disk.
    bool unwritten();
    void report_drops(Clock::time_point now);
    // The caller holds the mutex.
    void drop_oldest();
    uint64_t delivered_floor() const; // the caller holds the mutex
    void show_queue();                // the caller holds the mutex
    void push(std::vector<unsigned char> image); // the caller holds the mutex
    // Writes the events queued since the last call to the disk, and lets
    // go of the segments that hold only delivered ones.
    void persist();
    void release_delivered();
    void open_store();

    ForwardConfig config_;
    LogFn log_;
    std::string hostname_;
    qxhost::SinkList sinks_;
    size_t current_ = 0;        // the sink in use or tried next
    size_t failed_in_row_ = 0;  // sinks that failed since the last acknowledgement
    std::unique_ptr<EventStore> store_; // null: the queue is in memory only
    std::string identity_; // this run of the agent, for the sink's duplicate check
    CommModule* module_ = nullptr;
    CommChannel* channel_ = nullptr;
    pthread_mutex_t mutex_;
    std::deque<Queued> queue_;
    uint64_t next_sequence_ = 1;
    uint64_t next_to_send_ = 1; // on the open connection
    uint64_t persisted_ = 0;    // the last sequence on disk (or given up on): may be sent
    uint64_t unstored_ = 0;     // the last sequence the disk refused to keep
    uint64_t queued_bytes_ = 0;
    uint64_t bytes_bound_;
    uint64_t acked_ = 0;
    uint64_t highest_sent_ = 0; // a sequence at or below it is sent again
    ForwarderFigures own_figures_;
    ForwarderFigures* figures_;
    Clock::time_point waiting_since_; // for an acknowledgement
    std::vector<unsigned char> sending_;
    EventData* scratch_ = nullptr;
    uint64_t dropped_ = 0, dropped_logged_ = 0;
    bool full_of_bytes_ = false; // the last drop was for the bytes bound
    Clock::time_point drops_logged_at_{};
    qx::EventObject wake_{false};    // an event was queued, or stop
    qx::EventObject finished_{true}; // the thread has ended
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
    bool running_ = false;
    bool memory_only_ = false; // at stop: the queue was not on disk
};

} // namespace quorixd

#endif
