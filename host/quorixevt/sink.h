// The event sink: one thread runs an event loop over non-blocking sockets
// and TLS sessions.  It accepts clients with a certificate of its CA, reads
// event frames, prints each event as one JSON line and, for senders that
// said hello, acknowledges what it wrote and writes a resent event once.
#ifndef QUORIXEVT_SINK_H
#define QUORIXEVT_SINK_H

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "delivery_frame.h"
#include "ledger.h"
#include "poller.h"
#include "quorix/event.h"

namespace quorixevt {

struct Limits {
    int handshake_ms = 30000; // for the whole handshake
    int idle_ms = 300000;     // an open connection that sends nothing
    size_t max_connections = 10000;
};

class Sink {
public:
    using Clock = std::chrono::steady_clock;

    Sink(SSL_CTX* ctx, int listener, Ledger& ledger, Limits limits);
    ~Sink();
    // Serves until stop() is called; then ends every connection.
    void serve();
    // Safe from another thread.
    void stop();

private:
    struct Connection {
        int fd;
        SSL* ssl;
        std::string peer;
        bool open = false;            // handshake done
        Clock::time_point deadline;   // of the handshake, then of idleness
        std::vector<unsigned char> carry; // the start of an unfinished frame
        bool said_hello = false, framed = false;
        Ledger::Entry* entry = nullptr; // a sender that resends
        uint64_t next_sequence = 1;
        uint64_t written = 0; // highest sequence read and written (or known written)
        uint64_t acked = 0;   // highest acknowledgement sent
        unsigned char ack[qxhost::kAckFrameSize] = {}; // the acknowledgement being sent
        uint64_t ack_sequence = 0;                     // and the sequence in it
        bool ack_blocked = false; // ack waits for the socket
        bool waits_to_write = false; // what the poller watches for
        unsigned long count = 0, duplicates = 0;
    };

    void accept_waiting();
    void refuse(int fd, const std::string& peer);
    void progress(Connection& c);
    bool handshake(Connection& c);
    // Reads what the client sent; false when the connection ended.
    bool read_frames(Connection& c);
    // Handles the frames at the start of buf; the bytes used, or -1.
    long take_frames(Connection& c, const unsigned char* buf, size_t len, std::string* why);
    void take_event(Connection& c, const EventView& ev);
    const char* take_control(Connection& c, const qxhost::Frame& f);
    // Writes the printed lines; false when the output refused them.
    bool flush_output();
    // Stores and acknowledges what is written; false on failure.
    bool acknowledge(Connection& c);
    void record_written(Connection& c);
    void end_connection(Connection& c, size_t unfinished);
    void close_unacknowledged(Connection& c);
    bool send_ack(Connection& c);
    void wait_for(Connection& c, int ssl_error);
    void close_connection(int fd, const std::string& why);
    void close_all();
    void sweep(Clock::time_point now);
    void log(const std::string& line);

    SSL_CTX* ctx_;
    int listener_;
    Ledger& ledger_;
    Limits limits_;
    Poller poller_;
    std::atomic<bool> stopping_{false};
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::vector<unsigned char> scratch_;
    std::string out_;
    unsigned long refused_ = 0, refused_logged_ = 0;
    Clock::time_point refusal_logged_at_{};
};

} // namespace quorixevt

#endif
