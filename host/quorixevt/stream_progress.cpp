/*
 * Tracks, for each sender, which published sequences still wait for the stream's confirmation, the
 * sequence below which all are confirmed, and the highest sequence stored with its place in the
 * stream. start seeds a sender from the ledger and published adds to its waiting set. confirm
 * removes one sequence and moves the confirmed sequence up to the low-water mark. abandon empties
 * the waiting set before a resend, and forget drops senders that have nothing waiting.
 */
#include "stream_progress.h"

#include <algorithm>

namespace quorixevt {

void StreamProgress::start(const std::string& sender, uint64_t written)
{
    // Both counters only rise, so starting from an older ledger value never moves a sender back.
    Sender& s = senders_[sender];
    s.confirmed = std::max(s.confirmed, written);
    s.published = std::max(s.published, written);
}

void StreamProgress::published(const std::string& sender, uint64_t sequence)
{
    Sender& s = senders_[sender];
    if (sequence <= s.confirmed)
        return; // known in the stream: its confirmation changes nothing
    s.waiting.insert(sequence);
    s.published = std::max(s.published, sequence);
}

// With published 7 and waiting {4, 6}, this gives 3; with nothing waiting, it gives 7.
uint64_t StreamProgress::low_water(const Sender& s)
{
    return s.waiting.empty() ? s.published : *s.waiting.begin() - 1;
}

bool StreamProgress::confirm(const std::string& sender, uint64_t sequence, uint64_t* confirmed)
{
    auto it = senders_.find(sender);
    // False for an unknown sender or a sequence not waiting, such as a second confirmation of the
    // same sequence.
    if (it == senders_.end() || it->second.waiting.erase(sequence) == 0)
        return false;
    Sender& s = it->second;
    const uint64_t low = low_water(s);
    if (low <= s.confirmed)
        return false;
    s.confirmed = low;
    *confirmed = low;
    return true;
}

bool StreamProgress::stored_in_order(const std::string& sender, uint64_t sequence, uint64_t stream_sequence)
{
    auto it = senders_.find(sender);
    if (it == senders_.end())
        return true;
    Sender& s = it->second;
    // With 5 stored at 100, sequence 4 stored at 90 is in order, but sequence 4 stored at 110 is
    // not.
    const bool in_order = sequence >= s.stored || stream_sequence < s.stored_at;
    if (sequence > s.stored) {
        s.stored = sequence;
        s.stored_at = stream_sequence;
    }
    return in_order;
}

void StreamProgress::abandon(const std::string& sender)
{
    auto it = senders_.find(sender);
    if (it == senders_.end())
        return;
    it->second.waiting.clear();
    // published falls back to confirmed, so the resent sequences are waited for again.
    it->second.published = it->second.confirmed;
}

uint64_t StreamProgress::confirmed(const std::string& sender) const
{
    auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.confirmed;
}

size_t StreamProgress::waiting(const std::string& sender) const
{
    auto it = senders_.find(sender);
    return it == senders_.end() ? 0 : it->second.waiting.size();
}

void StreamProgress::forget(const std::string& sender)
{
    auto it = senders_.find(sender);
    // A sender with events still waiting is kept.
    if (it != senders_.end() && it->second.waiting.empty())
        senders_.erase(it);
}

} // namespace quorixevt
