// The sink's NATS JetStream output: events published asynchronously into a
// replicated stream, and a replicated key-value bucket of what each
// resending sender has in the stream.  Confirmations arrive on the
// client library's thread; they wait in a list and a descriptor becomes
// readable, for the sink's event loop to take them.
//
// Built from stream_nats.cpp where the NATS C client is installed, from
// stream_none.cpp (which refuses to open) elsewhere.
#ifndef QUORIXEVT_STREAM_H
#define QUORIXEVT_STREAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorixevt {

struct StreamSettings {
    std::string urls;                   // comma-separated, as NATS clients take them
    std::string stream = "QUORIX";
    std::string subject = "quorix.events"; // events go to <subject>.<host>
    std::string bucket = "QUORIX_LEDGER";
    std::string credentials;            // a NATS credentials file, or empty
    std::string user_file;              // a file of "user password", or empty
    std::string ca;                     // CA of the servers' TLS certificates, or empty
    int replicas = 0;                   // 0: three, or fewer when the cluster has fewer servers
    size_t window = 8192;               // publishes waiting for their confirmation
    int ack_wait_ms = 5000;             // a confirmation later than this is a failure
};

// What the stream said of one published event (or, with nothing in it, a
// wake-up: the connection changed).
struct StreamDone {
    std::string sender; // empty for an event published without an id
    uint64_t sequence = 0;
    bool ok = false;
    uint64_t stream_sequence = 0; // where the stream holds it, when ok
    bool duplicate = false;       // ok, and already held under its message id
    std::string why;    // when not ok
};

class Stream {
public:
    // false when this build has no NATS output.
    static bool available();

    Stream();
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Connects, creates the stream and the bucket when missing, checks
    // that an existing stream takes the subjects; false and one clear
    // line in why.
    bool open(const StreamSettings& settings, std::string* why);
    // Waits for nothing: what is unconfirmed is simply not acknowledged.
    void close();

    // Publishes one JSON line to <subject>.<host token>, with the message
    // id of (sender, sequence) when sender is not empty; false and why
    // when the client did not take it.
    bool publish(std::string_view host, std::string_view line, const std::string& sender, uint64_t sequence,
                 std::string* why);
    // Room for more publishes, and the servers reachable; otherwise why.
    bool ready(std::string* why) const;
    // Readable while confirmations wait.
    int wake_descriptor() const;
    // Takes the confirmations and failures that arrived.
    void take_done(std::vector<StreamDone>& out);
    // True once after the connection to the servers was lost and made
    // again: what waited for a confirmation then (the servers may have
    // lost it) is published again, under its message id; what the client
    // did not take is in refused.  Until then ready() is false, so that no
    // later event goes in before it.
    bool take_lost(std::vector<StreamDone>& refused);

    // The sequence the shared ledger holds for sender (0 when none); false
    // and why when the bucket cannot be read.
    bool written(const std::string& sender, uint64_t* sequence, std::string* why);
    // Raises the sender's entry in the shared ledger to sequence, in the
    // background, with compare-and-set (a higher value stays).
    void record_written(const std::string& sender, uint64_t sequence);

    // Prints the stream's events as JSON lines from a sequence (or from a
    // time, when since_ms is not 0) to the end; false and why.
    static bool print_from(const StreamSettings& settings, uint64_t sequence, int64_t since_ms, std::string* why);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace quorixevt

#endif
