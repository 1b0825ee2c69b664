// What a stream has confirmed of each resending sender's events.  Events
// are published in order and confirmed in any order; a sender may be
// acknowledged up to the highest sequence below which every event
// published is confirmed.  A sequence published again (a resend) waits for
// its own confirmation; a confirmation of one not waited for changes
// nothing.
#ifndef QUORIXEVT_STREAM_PROGRESS_H
#define QUORIXEVT_STREAM_PROGRESS_H

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace quorixevt {

class StreamProgress {
public:
    // A sender known to have everything up to written in the stream; what
    // it has waiting stays.
    void start(const std::string& sender, uint64_t written);
    void published(const std::string& sender, uint64_t sequence);
    // Marks sequence confirmed; true when the sender's confirmed sequence
    // moved (then in *confirmed).
    bool confirm(const std::string& sender, uint64_t sequence, uint64_t* confirmed);
    // Forgets what the sender has waiting: its events are sent again.
    void abandon(const std::string& sender);
    // Every sequence up to this one is confirmed (0 for an unknown sender).
    uint64_t confirmed(const std::string& sender) const;
    size_t waiting(const std::string& sender) const;
    // Notes that the stream stored sequence (not as a duplicate) at
    // stream_sequence; false when it stored a later sequence of the sender
    // before it.
    bool stored_in_order(const std::string& sender, uint64_t sequence, uint64_t stream_sequence);
    // Drops senders with nothing waiting (their confirmed sequence lives on
    // in the ledger).
    void forget(const std::string& sender);

private:
    struct Sender {
        uint64_t confirmed = 0; // every sequence up to it is in the stream
        uint64_t published = 0; // highest published
        std::set<uint64_t> waiting;
        uint64_t stored = 0, stored_at = 0; // the highest sequence stored, and where
    };
    static uint64_t low_water(const Sender& s);
    std::unordered_map<std::string, Sender> senders_;
};

} // namespace quorixevt

#endif
