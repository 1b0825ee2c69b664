// Forwarding of the agent's events to the event sink (EVENTHOST) through
// the TLS transport, on a thread of its own, with acknowledged delivery.
// Events wait in a bounded in-memory queue and leave it only when the sink
// acknowledged that it wrote them; after a reconnect the unacknowledged ones
// are sent again (the sink writes each once).  When the queue is full the
// oldest event is dropped and counted.  Every wait is bounded by the
// transport's time-out and ends on stop.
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

#include "event_object.h"
#include "quorix/comm.h"
#include "quorix/event.h"
#include "quorix/quorix_portable.h"

namespace quorixd {

struct ForwardConfig {
    std::string sinkhost;
    std::string certificate, key; // as written in quorixd.conf
    size_t queue_bound = 10000;
    int timeout_ms = COMM_DEFAULT_TIMEOUT_MS; // every wait on the sink
};

class Forwarder {
public:
    using LogFn = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    Forwarder(ForwardConfig config, LogFn log);
    ~Forwarder();
    // Loads the transport and starts the thread; false with a log line.
    bool start();
    // Queues one event, stamped with this machine's host name.
    void enqueue(const EventView& ev);
    // Gives the thread a moment to deliver what is queued, then cuts every
    // wait short, ends the thread and unloads the transport.
    void stop();

private:
    struct Queued {
        uint64_t sequence; // consecutive along the queue
        std::vector<unsigned char> image;
    };
    static void* run(void* self);
    void loop();
    bool connect_once();
    void disconnect(const std::string& why);
    void drop_if_closed_while_idle();
    // Writes the next unsent event; false when there was none.
    bool send_next();
    // Reads acknowledgements (waiting up to wait_ms) and lets go of the
    // events they cover.
    void collect_acks(int wait_ms);
    void deliver_before_stop();
    // The queue holds events that were not acknowledged.
    bool pending();
    void report_drops(Clock::time_point now);

    ForwardConfig config_;
    LogFn log_;
    std::string hostname_;
    std::string identity_; // this run of the agent, for the sink's duplicate check
    CommModule* module_ = nullptr;
    CommChannel* channel_ = nullptr;
    pthread_mutex_t mutex_;
    std::deque<Queued> queue_;
    uint64_t next_sequence_ = 1;
    uint64_t next_to_send_ = 1; // on the open connection
    uint64_t acked_ = 0;
    Clock::time_point waiting_since_; // for an acknowledgement
    std::vector<unsigned char> sending_;
    EventData* scratch_ = nullptr;
    uint64_t dropped_ = 0, dropped_logged_ = 0;
    Clock::time_point drops_logged_at_{};
    qx::EventObject wake_{false};    // an event was queued, or stop
    qx::EventObject stop_{true};     // cuts the retry wait short
    qx::EventObject finished_{true}; // the thread has ended
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
    bool running_ = false;
};

} // namespace quorixd

#endif
