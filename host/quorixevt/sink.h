// The event sink: one thread runs an event loop over non-blocking sockets
// and TLS sessions.  It accepts clients with a certificate of its CA, reads
// event frames, writes each event as one JSON line and, for senders that
// said hello, acknowledges what it wrote and writes a resent event once.
//
// A batch -- what one turn read from one connection -- goes to the output
// whole, then into the ledger (with the owned output's length after it),
// then is acknowledged: a failure at any step leaves the output at its last
// whole line and the batch unacknowledged, for the sender to send again.
//
// With a stream (NATS JetStream), each event is published there instead,
// with the message id of its sender and sequence, and a sender is
// acknowledged up to the sequence below which the stream confirmed every
// event.  A sender has one event at a time waiting for the stream's
// confirmation (many senders fill the stream's window): were a second one
// taken while the first was lost, the stream would hold them out of order.
// An event refused or not confirmed closes the sender's connections, and
// it sends everything unacknowledged again, in order: the message ids keep
// what the stream already holds once.  The rest wait in the sender's
// queue; a connection whose queue is full is not read until it drains.  While the stream is unreachable, or too many events wait for
// its confirmation, the sink reads from no sender: their events wait in
// their own queues.
#ifndef QUORIXEVT_SINK_H
#define QUORIXEVT_SINK_H

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "delivery_frame.h"
#include "ledger.h"
#include "output.h"
#include "poller.h"
#include "sink_figures.h"
#include "stream.h"
#include "stream_progress.h"
#include "quorix/event.h"

namespace quorixevt {

struct Limits {
    int handshake_ms = 30000; // for the whole handshake
    int idle_ms = 300000;     // an open connection that sends nothing
    size_t max_connections = 10000; // with the handshake done
    // Connections still in their handshake have room of their own, so
    // that clients without a certificate never keep agents out.
    size_t max_handshakes = 1000;
    size_t max_handshakes_per_address = 100;
};

class Sink {
public:
    using Clock = std::chrono::steady_clock;

    // stream, when given, takes the events in place of output.
    Sink(SSL_CTX* ctx, int listener, Ledger& ledger, Output& output, Limits limits, Stream* stream = nullptr);
    ~Sink();
    // Serves until stop() is called; then ends every connection.
    void serve();
    // Safe from another thread.
    void stop();
    // For the metrics page, read from any thread.
    const SinkFigures& figures() const { return figures_; }

private:
    struct Connection {
        int fd;
        uint64_t serial = 0; // tells it from a later connection on the same descriptor
        SSL* ssl;
        std::string peer, address;
        std::string fingerprint;      // of the client's certificate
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
        std::string sender; // its name in the stream
        bool held = false;  // not watched: its sender's queue is full
    };
    struct Queued {
        uint64_t sequence;
        std::string host, line;
    };
    // The connections and ledger key of a sender with a name in the stream.
    struct Sender {
        std::string key; // empty for a sender that does not resend
        std::vector<int> fds;
        std::deque<Queued> queue; // read, not yet published
        uint64_t settled = 0;     // confirmed, recorded and acknowledged up to here
    };

    enum class Verdict { ok, malformed, refused, unwritten };

    void keep_ledger_files();
    void accept_waiting();
    void refuse(int fd, const std::string& peer, size_t most, const char* what);
    void count_open();
    void make_handshake_room(const std::string& address);
    bool in_handshake(int fd, uint64_t serial) const;
    void log_crowding(const std::string& done, size_t most, const char* what);
    bool admit_open(Connection& c);
    void progress(Connection& c);
    bool handshake(Connection& c);
    // Reads what the client sent; false when the connection ended.
    bool read_frames(Connection& c);
    void keep_unfinished(Connection& c, const unsigned char* data, size_t size);
    // Handles the frames at the start of buf; the bytes used, or -1.
    long take_frames(Connection& c, const unsigned char* buf, size_t len, Verdict* verdict, std::string* why);
    // false and why when the stream did not take it.
    bool take_event(Connection& c, const EventView& ev, std::string* why);
    Verdict take_control(Connection& c, const qxhost::Frame& f, std::string* why);
    Verdict take_hello(Connection& c, const qxhost::Frame& f, std::string* why);
    Verdict take_sequence(Connection& c, uint64_t sequence, std::string* why);
    // Writes the batch's lines, then records them in the ledger; false
    // (and why) when either refused them: nothing of them is acknowledged.
    bool commit(Connection& c, std::string* why);
    bool follow_output(std::string* why);
    void drop_batch();
    void count_output_error();
    void count_written(uint64_t lines, uint64_t bytes);
    // Sends the acknowledgement of what is committed; false when the
    // connection was closed.
    bool acknowledge(Connection& c);
    void end_connection(Connection& c, size_t unfinished);
    void close_unacknowledged(Connection& c, const std::string& why);
    bool send_ack(Connection& c);
    void wait_for(Connection& c, int ssl_error);
    void close_connection(int fd, const std::string& why);
    void close_all();
    void sweep(Clock::time_point now);
    void log(const std::string& line);
    // What may be acknowledged to the sender.
    uint64_t acknowledgeable(const Connection& c) const;

    // The stream's side.
    bool stream_ready();
    void wait_for_stream();
    void take_stream_done();
    void stream_failed(const std::string& sender, const std::string& why);
    void confirmed(const std::string& sender, uint64_t sequence);
    void settle(const std::string& sender);
    void settle_all();
    void record_confirmed(const std::string& sender, Sender& s);
    Verdict name_sender(Connection& c, const std::string& key, std::string* why);
    // Publishes from the front of the sender's queue while its window has
    // room; false and why when the stream did not take one.
    bool publish_window(const std::string& name, Sender& s, std::string* why);
    void note_order(const StreamDone& d);
    void hold_if_full(Connection& c);
    void release_held(Sender& s);
    void drop_sender(Connection& c);

    SSL_CTX* ctx_;
    int listener_;
    Ledger& ledger_;
    Output& output_;
    Limits limits_;
    size_t handshaking_ = 0, open_ = 0;
    std::unordered_map<std::string, size_t> handshaking_from_;
    // Handshakes in the order they began (descriptor and serial; those
    // since done or ended are skipped): the oldest makes room for a newcomer.
    std::deque<std::pair<int, uint64_t>> handshake_order_;
    uint64_t serials_ = 0;
    Poller poller_;
    std::atomic<bool> stopping_{false};
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::vector<unsigned char> scratch_;
    std::string out_;
    uint64_t out_events_ = 0; // lines in out_
    SinkFigures figures_;
    unsigned long refused_ = 0, refused_logged_ = 0;
    uint32_t today_ = 0;
    Clock::time_point refusal_logged_at_{}, ledger_failure_logged_at_{};

    Stream* stream_;
    StreamProgress progress_;
    std::unordered_map<std::string, Sender> senders_;
    std::set<std::string> unsettled_; // senders with confirmations not yet recorded and acknowledged
    std::string instance_; // names senders that do not resend, apart from other sinks'
    unsigned long serial_ = 0;
    std::string pause_why_;
    bool paused_ = false;
    Clock::time_point paused_since_{}, pause_logged_at_{};
    unsigned long stream_closed_ = 0, unnamed_failures_ = 0, out_of_order_ = 0;
    std::string stream_failure_why_;
    Clock::time_point stream_failure_logged_at_{}, order_logged_at_{};
};

} // namespace quorixevt

#endif
