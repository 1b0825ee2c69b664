// Forwarding of the agent's events to the event sink (EVENTHOST) through
// the TLS transport, on a thread of its own.  Events wait in a bounded
// in-memory queue while the sink cannot be reached; a failed write closes
// the connection, and the event stays queued until a new one carries it.
// When the queue is full the oldest event is dropped and counted.
#ifndef QUORIXD_FORWARDER_H
#define QUORIXD_FORWARDER_H

#include <atomic>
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
};

class Forwarder {
public:
    using LogFn = std::function<void(const std::string&)>;

    Forwarder(ForwardConfig config, LogFn log);
    ~Forwarder();
    // Loads the transport and starts the thread; false with a log line.
    bool start();
    // Queues one event, stamped with this machine's host name.
    void enqueue(const EventView& ev);
    // Sends what it can of the queue on an open connection, then ends the
    // thread and unloads the transport.
    void stop();

private:
    struct Queued {
        uint64_t sequence;
        std::vector<unsigned char> image;
    };
    static void* run(void* self);
    void loop();
    bool connect_once();
    bool send_front();
    void flush();
    bool pending();

    ForwardConfig config_;
    LogFn log_;
    std::string hostname_;
    CommModule* module_ = nullptr;
    CommChannel* channel_ = nullptr;
    pthread_mutex_t mutex_;
    std::deque<Queued> queue_;
    uint64_t next_sequence_ = 0;
    EventData* scratch_ = nullptr;
    uint64_t dropped_ = 0;
    qx::EventObject wake_{false};  // an event was queued, or stop
    qx::EventObject stop_{true};   // cuts the retry wait short
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
    bool running_ = false;
};

} // namespace quorixd

#endif
