/*
 * Keeps the forwarder's queue on disk. Each event is a record of an 8-byte sequence followed by
 * its wire image, appended to a segment folder, and a state file holds the identity and the floor,
 * the highest sequence known to be delivered. open reads the floor, replays the segments into the
 * events after it and rebuilds spans_, which maps each live segment to the highest sequence it
 * holds. append writes records in bounded batches, release advances the floor and removes segments
 * whose events all lie at or below it, and close keeps the final floor. The floor is written
 * before segments are removed, except when a full disk leaves no room for it.
 */
#include "event_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "delivery_frame.h"
#include "quorix/comm.h"
#include "quorix/event.h"
#include "state_file.h"

namespace quorixd {

namespace {

constexpr std::string_view kIdentityKind = "forwarder";
constexpr uint32_t kIdentityVersion = 1;
// Every record's payload starts with its sequence in these 8 bytes, written by qxhost::put_u64.
constexpr size_t kSequenceBytes = 8;
// release writes an advancing floor at most once a second unless segments are waiting to be
// removed.
constexpr auto kKeepFloorEvery = std::chrono::seconds(1);
constexpr auto kDiskLogEvery = std::chrono::minutes(1);

// "<identity>\n<sequence reached>\n"; false when it is not that.
bool parse_identity(std::string_view payload, std::string& identity, uint64_t& floor)
{
    // The identity is the first line and must be non-empty and at most COMM_IDENTITY_MAX bytes.
    // For example "h/5-42\n17\n" gives identity "h/5-42" and floor 17, while "h/5-42\n17" without
    // the last newline, "\n17\n" and "h\n17x\n" are refused.
    const size_t eol = payload.find('\n');
    if (eol == 0 || eol == std::string_view::npos || eol > COMM_IDENTITY_MAX)
        return false;
    std::string_view number = payload.substr(eol + 1);
    if (number.empty() || number.back() != '\n')
        return false;
    number.remove_suffix(1);
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), floor);
    // from_chars takes no sign or spaces for an unsigned type, and the end check refuses trailing
    // bytes, so only plain decimal digits pass.
    if (number.empty() || ec != std::errc() || ptr != number.data() + number.size())
        return false;
    identity.assign(payload.substr(0, eol));
    return true;
}

} // namespace

EventStore::EventStore(size_t segment_bytes, LogFn log) : segment_bytes_(segment_bytes), log_(std::move(log)) {}

// The record is the sequence in 8 bytes followed by the unchanged image, so its size is the
// image's plus 8.
std::string EventStore::encode(const StoredEvent& ev)
{
    std::string payload(kSequenceBytes, '\0');
    qxhost::put_u64(reinterpret_cast<unsigned char*>(payload.data()), ev.sequence);
    payload.append(reinterpret_cast<const char*>(ev.image.data()), ev.image.size());
    return payload;
}

bool EventStore::decode(std::string_view payload, StoredEvent& ev)
{
    // At least one byte of image must follow the sequence. The image must parse as one event that
    // fills exactly the rest (view.size equal to the remaining size), and sequence 0 is refused
    // below.
    if (payload.size() <= kSequenceBytes)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    EventView view;
    const auto size = static_cast<uint32_t>(payload.size() - kSequenceBytes);
    if (eventdata_view(bytes + kSequenceBytes, size, 1, &view) != 0 || view.size != size)
        return false;
    ev.sequence = qxhost::get_u64(bytes);
    ev.image.assign(bytes + kSequenceBytes, bytes + payload.size());
    return ev.sequence != 0;
}

bool EventStore::open(std::string& identity, uint64_t& next_sequence, std::vector<StoredEvent>& kept)
{
    std::string why;
    // The identity path is looked up first; when that fails the queue folder is not tried, and why
    // keeps the first failure.
    identity_path_ = qx::state_path("quorixd.identity", &why);
    const std::string folder = identity_path_.empty() ? std::string() : qx::state_path("eventqueue", &why);
    if (folder.empty()) {
        log_("no state folder (" + why + "): events not yet forwarded are kept in memory only");
        return false;
    }
    std::string payload;
    uint64_t floor = 0;
    // An unreadable or set-aside identity file starts over with floor 0 and the caller's identity,
    // and events still in the segments are replayed; only a failed read gives up on the disk.
    switch (qx::read_state_file(identity_path_, kIdentityKind, kIdentityVersion, payload, why)) {
    case qx::StateRead::ok:
        if (parse_identity(payload, identity_, floor))
            break;
        log_(identity_path_ + ": not an identity and a sequence; starting a new identity");
        identity_.clear();
        floor = 0;
        break;
    case qx::StateRead::missing:
        break;
    case qx::StateRead::set_aside:
        log_(why + "; starting a new identity");
        break;
    case qx::StateRead::failed:
        log_(why + ": events not yet forwarded are kept in memory only");
        return false;
    }
    // An empty identity_ means none valid was kept, so the caller's new identity is taken and
    // written by keep_floor below.
    if (identity_.empty())
        identity_ = identity;
    segments_ = std::make_unique<qx::SegmentFolder>(folder, segment_bytes_, log_);
    std::vector<qx::SegmentFolder::Loaded> loaded;
    if (!segments_->open(loaded)) {
        log_("events not yet forwarded are kept in memory only");
        return false;
    }
    load_events(loaded, floor, kept);
    // The next sequence lies above the floor and above every sequence still in a segment,
    // delivered or not: floor 40 with segments ending at 35 and 52 gives next_sequence 53.
    uint64_t reached = floor;
    for (const SegmentSpan& span : spans_)
        reached = std::max(reached, span.last_sequence);
    // Writing the floor here also records a newly taken identity before any event is sent under
    // it.
    if (!keep_floor(floor))
        return false;
    identity = identity_;
    next_sequence = reached + 1;
    return true;
}

void EventStore::load_events(const std::vector<qx::SegmentFolder::Loaded>& loaded, uint64_t floor,
                             std::vector<StoredEvent>& kept)
{
    size_t unreadable = 0, out_of_order = 0;
    uint64_t last = floor;
    for (const qx::SegmentFolder::Loaded& record : loaded) {
        StoredEvent ev;
        if (!decode(record.payload, ev)) {
            ++unreadable;
            continue;
        }
        // Records come grouped by segment, so consecutive records of one segment share a span. The
        // span also counts records at or below the floor, since they keep the segment on disk
        // until it is released.
        if (spans_.empty() || spans_.back().segment != record.segment)
            spans_.push_back(SegmentSpan{record.segment, 0});
        spans_.back().last_sequence = std::max(spans_.back().last_sequence, ev.sequence);
        if (ev.sequence <= floor)
            continue; // delivered before the last stop
        // Only strictly rising sequences are kept: after 10, 11, 11, 9, 12 the kept events are 10,
        // 11 and 12, and two are counted out of sequence.
        if (ev.sequence <= last) {
            ++out_of_order;
            continue;
        }
        last = ev.sequence;
        kept.push_back(std::move(ev));
    }
    if (unreadable + out_of_order > 0)
        log_("event queue: skipped " + std::to_string(unreadable) + " records without a valid event and " +
             std::to_string(out_of_order) + " out of sequence");
}

bool EventStore::keep_floor(uint64_t floor)
{
    std::string why;
    // The payload has the two-line form that parse_identity reads. Only the first failure of a run
    // and the first success after it are logged, and kept_floor_ moves only when the write
    // succeeds.
    if (!qx::write_state_file(identity_path_, kIdentityKind, kIdentityVersion,
                              identity_ + "\n" + std::to_string(floor) + "\n", why)) {
        if (!floor_failing_)
            log_("cannot keep the forwarder's identity: " + why);
        floor_failing_ = true;
        return false;
    }
    if (floor_failing_)
        log_("the forwarder's identity is kept again");
    floor_failing_ = false;
    kept_floor_ = floor;
    return true;
}

bool EventStore::append(const std::vector<const StoredEvent*>& events)
{
    if (events.empty())
        return true;
    // Batches of at most a segment's bytes, so that no segment grows past
    // twice its size and the queue's bound holds on the disk.
    for (size_t from = 0; from < events.size();) {
        std::vector<std::string> payloads;
        size_t bytes = 0;
        // A batch takes at least one event and stops once its bytes reach segment_bytes_. With 64
        // KiB segments, 10 KiB payloads and a small frame, each batch takes seven records.
        for (; from < events.size() && (payloads.empty() || bytes < segment_bytes_); ++from) {
            payloads.push_back(encode(*events[from]));
            bytes += payloads.back().size() + qx::kSegmentFrameSize;
        }
        // events[from - 1] is the batch's last event, and its sequence ends the span. A failed
        // batch stops the rest, so the later events are not written.
        if (!append_batch(payloads, events[from - 1]->sequence))
            return false;
    }
    return true;
}

bool EventStore::append_batch(const std::vector<std::string>& payloads, uint64_t last_sequence)
{
    std::string why;
    // append gives the segment that took the batch; 0 is treated as failure.
    const uint64_t segment = segments_->append(payloads, why);
    // A disk on the edge of full fails and works by turns: said at most
    // once a minute.
    const auto now = std::chrono::steady_clock::now();
    // The failure line and the recovery line share disk_logged_at_, so together they appear at
    // most once a minute.
    const bool say = now - disk_logged_at_ >= kDiskLogEvery;
    if (segment == 0) {
        if (!failing_ && say) {
            log_("cannot keep events on disk (" + why + "); they are kept in memory until it works again");
            disk_logged_at_ = now;
        }
        failing_ = true;
        return false;
    }
    if (failing_ && say) {
        log_("events are kept on disk again");
        disk_logged_at_ = now;
    }
    failing_ = false;
    if (spans_.empty() || spans_.back().segment != segment)
        spans_.push_back(SegmentSpan{segment, 0});
    spans_.back().last_sequence = std::max(spans_.back().last_sequence, last_sequence);
    return true;
}

void EventStore::release(uint64_t floor)
{
    // first_live is the oldest segment holding a sequence above floor, or the largest uint64 when
    // none does, so has_before then asks about every segment.
    auto live = std::find_if(spans_.begin(), spans_.end(),
                             [floor](const SegmentSpan& s) { return s.last_sequence > floor; });
    const uint64_t first_live = live == spans_.end() ? std::numeric_limits<uint64_t>::max() : live->segment;
    const bool removable = segments_->has_before(first_live);
    // Kept before segments go, so a restart knows they are delivered; and
    // now and then besides, so that after a crash little is sent twice.
    const auto now = std::chrono::steady_clock::now();
    // Nothing is written when no segment can go and the floor has either not passed the kept one
    // or was kept less than a second ago.
    if (!removable && (floor <= kept_floor_ || now - floor_kept_at_ < kKeepFloorEvery))
        return;
    floor_kept_at_ = now;
    // When the floor is kept, removal follows. When it is not, segments are removed first to free
    // room (all of them, 0, when none is live but bytes remain) and the floor is written once
    // more.
    if (keep_floor(floor)) {
        if (removable)
            remove_delivered(first_live);
        return;
    }
    // A full disk: the delivered events make room for the sequence reached,
    // which matters more (a restart must not number events anew).
    if (removable)
        remove_delivered(first_live);
    else if (live == spans_.end() && segments_->bytes() > 0)
        remove_delivered(0);
    else
        return;
    // A second try after room was made; if it fails too, keep_floor stays silent, having logged
    // the first failure.
    keep_floor(floor);
}

void EventStore::remove_delivered(uint64_t first_live)
{
    std::string why;
    // 0 selects remove_all and any other value remove_before. Spans older than the folder's oldest
    // segment are then dropped, which also covers a removal that went only part of the way.
    const bool removed = first_live == 0 ? segments_->remove_all(why) : segments_->remove_before(first_live, why);
    if (!removed)
        log_("cannot remove a delivered event queue segment: " + why);
    if (first_live == 0 && removed)
        spans_.clear();
    while (!spans_.empty() && spans_.front().segment < segments_->oldest())
        spans_.pop_front();
}

void EventStore::close(uint64_t floor)
{
    // Everything delivered: no segment is left to be resent should the
    // identity file be lost.
    const bool delivered = std::all_of(spans_.begin(), spans_.end(),
                                       [floor](const SegmentSpan& s) { return s.last_sequence <= floor; });
    // The floor is written only when it differs from the kept one. If that write fails and
    // everything is delivered, every segment is removed to make room and the write is tried again;
    // otherwise the segments stay as they are.
    if (floor != kept_floor_ && !keep_floor(floor)) {
        if (delivered) { // a full disk: room for the sequence reached
            remove_delivered(0);
            keep_floor(floor);
        }
        return;
    }
    // With the floor kept, a fully delivered queue leaves no segment on disk.
    if (delivered)
        remove_delivered(0);
}

} // namespace quorixd
