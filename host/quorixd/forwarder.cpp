/*
 * Forwards queued events to one of the configured sinks over the comm_openssl transport, on a
 * thread of its own. enqueue and adopt add events under mutex_ with rising sequences, dropping the
 * oldest when the count bound or the byte bound is reached. The loop writes new events to the
 * EventStore (persist), sends only events persist has handled, polls acknowledgements to remove
 * delivered events, and releases delivered segments. A failed write, a failed poll or an overdue
 * acknowledgement closes the channel and moves to the next sink, and the new connection sends
 * again from the oldest unacknowledged event. stop gives the thread a short grace to deliver,
 * cancels the transport and keeps the final floor in the store.
 */
#include "forwarder.h"

#include <algorithm>
#include <random>
#include <set>

#include "module_loader.h"
#include "mutex_lock.h"
#include "time_source.h"

namespace quorixd {

namespace {

constexpr uint64_t kRetryMs = 2000;
constexpr uint64_t kIdleMs = 1000;
constexpr int kAckSliceMs = 100;      // a wait for acknowledgements, between looks at stop
constexpr unsigned kWritesPerAckLook = 32;
constexpr auto kStopGrace = std::chrono::milliseconds(500); // to deliver what is queued at stop
// Longer than kStopGrace, so a delivery inside the grace can finish before stop cancels the
// transport.
constexpr uint64_t kStopWaitMs = 900; // then every wait is cut short
constexpr auto kDropLogInterval = std::chrono::seconds(1);
constexpr uint64_t kRecordCost = 16; // a queued event's bytes beyond its image: framing and sequence
// The bounds that queue_segment_bytes clamps a segment's size to.
constexpr size_t kSegmentMin = 64u << 10, kSegmentMax = 4u << 20;

uint64_t cost_of(const StoredEvent& ev)
{
    return ev.image.size() + kRecordCost;
}

// What the transport's code says went wrong with a connection.
std::string connect_failure(int rc)
{
    switch (rc) {
    case COMM_ERR_RESOLVE:
        return "the name does not resolve";
    case COMM_ERR_CONNECT:
        return "the connection was refused or timed out";
    case COMM_ERR_HANDSHAKE:
        return "the TLS handshake failed: a certificate was refused, the sink's certificate does not name it, or "
               "it did not answer in time";
    case COMM_ERR_CANCELLED:
        return "stopping";
    case COMM_ERR_MEMORY:
        return "out of memory";
    default:
        return "the transport failed with code " + std::to_string(rc);
    }
}

// This run of the agent: the host name, the start time and a random number,
// so that a restarted agent, whose sequence starts again at 1, is new to the
// sink.
std::string run_identity(const std::string& hostname)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::random_device random;
    // The host name is cut to its first 200 bytes; the microsecond count and the random number
    // tell runs on the same host apart.
    return hostname.substr(0, 200) + "/" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
           std::to_string(random());
}

} // namespace

size_t queue_segment_bytes(uint64_t queue_bytes)
{
    // An eighth of the queue's bytes, clamped: 8 MiB gives 1 MiB segments, 256 KiB gives 64 KiB
    // (32 KiB raised to the minimum), and 64 MiB gives 4 MiB (8 MiB capped).
    return static_cast<size_t>(std::clamp<uint64_t>(queue_bytes / 8, kSegmentMin, kSegmentMax));
}

Forwarder::Forwarder(ForwardConfig config, LogFn log, ForwarderFigures* figures)
    : config_(std::move(config)), log_(std::move(log)), hostname_(qxhost::local_host_name()),
      identity_(run_identity(hostname_)), figures_(figures != nullptr ? figures : &own_figures_)
{
    sinks_ = qxhost::parse_sink_list(config_.sinkhost, COMM_EVENTSINK_PORT);
    if (!sinks_.sinks.empty())
        current_ = std::random_device()() % sinks_.sinks.size();
    // On the disk the queue's live events are joined by the delivered ones
    // that share the oldest segment (at most two segments' bytes) and the
    // segment being filled.
    const uint64_t segment = queue_segment_bytes(config_.queue_bytes);
    // Three segments' worth is held back from queue_bytes. With 8 MiB and 1 MiB segments the bound
    // is 5 MiB, and a queue_bytes of at most four segments falls back to a bound of one segment.
    bytes_bound_ = config_.queue_bytes > 4 * segment ? config_.queue_bytes - 3 * segment : segment;
    pthread_mutex_init(&mutex_, nullptr);
    // scratch_ is the one event buffer that enqueue fills and converts, and it is used only under
    // mutex_.
    eventdata_new(&scratch_);
}

Forwarder::~Forwarder()
{
    stop();
    eventdata_free(&scratch_);
    pthread_mutex_destroy(&mutex_);
}

bool Forwarder::start()
{
    for (const std::string& problem : sinks_.problems)
        log_(problem + (sinks_.sinks.empty() ? "" : "; forwarding to the other sinks"));
    if (sinks_.sinks.empty()) {
        log_("cannot forward events: EVENTHOST names no usable sink");
        return false;
    }
    Attribute* attribs = attribute_add(nullptr, "SSLCertificateFile", config_.certificate.c_str());
    attribs = attribute_add(attribs, "SSLPrivateKeyFile", config_.key.c_str());
    attribs = attribute_add(attribs, "Timeout", std::to_string(config_.timeout_ms).c_str());
    if (!config_.ca.empty())
        attribs = attribute_add(attribs, "SSLCACertificateFile", config_.ca.c_str());
    const int rc = comm_plugin_load(&module_, "comm_openssl", attribs);
    // The attribute list is freed whether or not the load worked.
    attribute_freeall(&attribs);
    if (rc != 0) {
        const std::string why = comm_load_error();
        log_("cannot forward events: the transport comm_openssl failed to start (rc=" + std::to_string(rc) +
             (why.empty() ? "" : ": " + why) + ")");
        return false;
    }
    // The store is opened before the thread starts, so the loop finds the kept queue and sequence
    // already in place.
    open_store();
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
    if (!running_) {
        log_("cannot forward events: no thread");
        // Without a thread the transport is unloaded and the store dropped; running_ stays false,
        // so enqueue ignores events and stop does nothing.
        comm_plugin_unload(&module_);
        store_.reset();
    }
    return running_;
}

// Takes up the queue a previous run left in the state folder.
void Forwarder::open_store()
{
    store_ = std::make_unique<EventStore>(queue_segment_bytes(config_.queue_bytes), log_);
    std::vector<StoredEvent> kept;
    uint64_t next = 1;
    // A successful open replaces identity_ with the kept identity, if there is one. A failure
    // leaves identity_ as it was and store_ null, so the queue lives in memory only.
    if (!store_->open(identity_, next, kept)) {
        store_.reset();
        return;
    }
    qx::MutexLock lock(mutex_);
    next_sequence_ = next;
    // Everything kept from the last run is already on disk, so persisted_ starts at the last
    // sequence used.
    persisted_ = next - 1;
    for (StoredEvent& ev : kept) {
        // Kept events meet the same bounds as new ones, so a smaller bound in this run drops the
        // oldest kept events.
        while (!queue_.empty() && (queue_.size() >= config_.queue_bound || queued_bytes_ + cost_of(ev) > bytes_bound_))
            drop_oldest();
        queued_bytes_ += cost_of(ev);
        queue_.push_back(std::move(ev));
    }
    next_to_send_ = queue_.empty() ? next_sequence_ : queue_.front().sequence;
    show_queue();
    if (!kept.empty())
        log_("sending " + std::to_string(queue_.size()) + " events kept from the last run");
}

void Forwarder::enqueue(const EventView& ev)
{
    // Events that come before start or after stop are ignored.
    if (!running_)
        return;
    {
        qx::MutexLock lock(mutex_);
        // When the fill fails the event is dropped silently, and no sequence is taken.
        if (eventdata_set_all(scratch_, hostname_.c_str(), ev.flags, ev.rc, ev.object, ev.text, ev.textlen) != 0)
            return;
        eventdata_to_networkorder(scratch_);
        uint32_t size = 0;
        eventdata_sizeof(scratch_, &size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(scratch_);
        // The image is the network-order event, eventdata_sizeof bytes from the start of scratch_.
        push(std::vector<unsigned char>(bytes, bytes + size));
    }
    wake_.set();
}

void Forwarder::push(std::vector<unsigned char> image)
{
    // The sequence is taken before any drop, so dropped events leave gaps but a sequence is never
    // used twice.
    Queued queued{next_sequence_++, std::move(image)};
    // Drops go on until the new event fits both bounds but never past an empty queue: an event
    // larger than bytes_bound_ alone is still queued, after everything else was dropped.
    while (!queue_.empty() && (queue_.size() >= config_.queue_bound || queued_bytes_ + cost_of(queued) > bytes_bound_))
        drop_oldest();
    queued_bytes_ += cost_of(queued);
    if (store_ == nullptr) // nothing to write first
        persisted_ = queued.sequence;
    queue_.push_back(std::move(queued));
    show_queue();
}

void Forwarder::adopt(std::vector<std::vector<unsigned char>> images)
{
    if (!running_ || images.empty())
        return;
    {
        qx::MutexLock lock(mutex_);
        for (std::vector<unsigned char>& image : images)
            push(std::move(image));
    }
    log_("took over " + std::to_string(images.size()) + " events not yet forwarded");
    wake_.set();
}

std::vector<std::vector<unsigned char>> Forwarder::take_unkept()
{
    std::vector<std::vector<unsigned char>> images;
    qx::MutexLock lock(mutex_);
    // Images are handed over only after stop, and only when that stop had no store; with a store
    // the events stay in the disk queue for the next forwarder.
    if (running_ || !memory_only_)
        return images;
    for (Queued& ev : queue_)
        images.push_back(std::move(ev.image));
    queue_.clear();
    queued_bytes_ = 0;
    return images;
}

void Forwarder::drop_oldest()
{
    // Notes which bound forced this drop, the byte bound while the count is still under
    // queue_bound, for report_drops' message.
    full_of_bytes_ = queue_.size() < config_.queue_bound;
    queued_bytes_ -= cost_of(queue_.front());
    queue_.pop_front();
    ++dropped_;
    figures_->dropped_total.fetch_add(1);
    show_queue();
    report_drops(Clock::now());
}

void Forwarder::show_queue()
{
    figures_->queue_events.store(queue_.size());
}

uint64_t Forwarder::delivered_floor() const
{
    // Everything below the oldest queued event was acknowledged or dropped, and with an empty
    // queue everything issued so far: a front of 41 gives 40, and an empty queue with
    // next_sequence_ 60 gives 59.
    return queue_.empty() ? next_sequence_ - 1 : queue_.front().sequence - 1;
}

void Forwarder::persist()
{
    if (store_ == nullptr)
        return;
    // Events are copied out under the lock and written without it, so enqueue is not held up by
    // the disk.
    std::vector<StoredEvent> batch;
    {
        qx::MutexLock lock(mutex_);
        if (queue_.empty() || queue_.back().sequence <= persisted_)
            return;
        const uint64_t front = queue_.front().sequence;
        // The batch starts after persisted_. It starts at index 0 when persisted_ lies before the
        // front, since drops removed the rest; otherwise at persisted_ + 1 - front, so front 10
        // and persisted_ 14 start at index 5, sequence 15.
        for (size_t i = persisted_ < front ? 0 : persisted_ + 1 - front; i < queue_.size(); ++i)
            batch.push_back(queue_[i]);
    }
    std::vector<const StoredEvent*> events;
    events.reserve(batch.size());
    for (const StoredEvent& ev : batch)
        events.push_back(&ev);
    const bool stored = store_->append(events); // when it fails (logged), the events are still sent
    qx::MutexLock lock(mutex_);
    // persisted_ advances even when the write failed, so sending goes on. unstored_ marks the
    // highest event that may be missing from disk, for stop's closing message. Events queued
    // during the write lie past batch.back() and are taken on the next call.
    persisted_ = batch.back().sequence;
    if (!stored)
        unstored_ = persisted_;
}

void Forwarder::release_delivered()
{
    if (store_ == nullptr)
        return;
    uint64_t floor = 0;
    {
        qx::MutexLock lock(mutex_);
        floor = delivered_floor();
    }
    store_->release(floor);
}

// The count as it stands, at most once a second; the caller holds the mutex.
void Forwarder::report_drops(Clock::time_point now)
{
    if (dropped_ == dropped_logged_ || now - drops_logged_at_ < kDropLogInterval)
        return;
    const std::string bound = full_of_bytes_ ? std::to_string(config_.queue_bytes) + " bytes"
                                             : std::to_string(config_.queue_bound);
    log_("event queue full (" + bound + "): dropped the oldest event, " + std::to_string(dropped_) +
         " dropped so far");
    dropped_logged_ = dropped_;
    drops_logged_at_ = now;
}

void Forwarder::stop(bool handing_over)
{
    if (!running_)
        return;
    stopping_.store(true);
    wake_.set();
    // run sets finished_ once loop returns, so the loop has up to kStopWaitMs to deliver before
    // the transport is cancelled.
    finished_.wait_ms(kStopWaitMs);
    comm_cancel(module_); // from here a sink that does not answer holds nothing up
    pthread_join(thread_, nullptr);
    running_ = false;
    // The channel is closed only after the join, since until then only the thread uses it.
    if (channel_ != nullptr)
        comm_close(&channel_, 0);
    figures_->connected.store(false);
    comm_plugin_unload(&module_);
    // A last persist writes events queued since the loop's final pass, before the floor is kept.
    persist();
    qx::MutexLock lock(mutex_);
    if (store_ != nullptr)
        store_->close(delivered_floor());
    if (dropped_ != dropped_logged_)
        log_(std::to_string(dropped_) + " events were dropped from the full event queue");
    // Kept only when the disk took every one of them.
    const char* fate = store_ == nullptr ? "the sink could not be reached"
                       : !queue_.empty() && queue_.front().sequence <= unstored_
                           ? "the event queue on disk could not keep them all"
                           : "kept in the event queue for the next start";
    memory_only_ = store_ == nullptr;
    if (handing_over)
        log_(std::to_string(queue_.size()) + " events not yet forwarded go to the new forwarder" +
             (memory_only_ ? "" : " through the event queue on disk"));
    else if (!queue_.empty())
        log_(std::to_string(queue_.size()) + " events were not forwarded: " + fate);
    // With store_ reset, a later persist or release_delivered does nothing.
    store_.reset();
}

void* Forwarder::run(void* self)
{
    auto* f = static_cast<Forwarder*>(self);
    f->loop();
    f->finished_.set();
    return nullptr;
}

// True while a queued event has not yet been handled by persist, which send_next would then refuse
// to send.
bool Forwarder::unwritten()
{
    qx::MutexLock lock(mutex_);
    return !queue_.empty() && queue_.back().sequence > persisted_;
}

bool Forwarder::pending()
{
    qx::MutexLock lock(mutex_);
    return !queue_.empty();
}

int Forwarder::connect_once()
{
    if (const int rc = comm_connect(module_, &channel_, sink().host.c_str(), sink().port); rc != 0)
        return rc;
    // The acknowledged session is begun under identity_, which the store keeps across restarts; on
    // failure the channel is closed, so the loop treats the sink as unreachable.
    if (const int rc = comm_ack_begin(channel_, identity_.c_str(), COMM_ACK_RESEND); rc != 0) {
        comm_close(&channel_, 0);
        return rc;
    }
    {
        qx::MutexLock lock(mutex_);
        // A new connection sends again from the oldest unacknowledged event; acked_ starts at 0
        // for the new session and waiting_since_ starts the acknowledgement clock.
        next_to_send_ = queue_.empty() ? next_sequence_ : queue_.front().sequence;
        acked_ = 0;
        waiting_since_ = Clock::now();
    }
    figures_->connected.store(true);
    log_("forwarding events to " + sink().shown);
    return 0;
}

// Closes the connection and moves to the next sink.
void Forwarder::disconnect(const std::string& why)
{
    comm_close(&channel_, 0);
    figures_->connected.store(false);
    if (stopping_.load())
        return;
    log_(why + " (" + sink().shown + "); " +
         (sinks_.sinks.size() > 1 ? "unacknowledged events go to the next sink" : "events are kept until it is back"));
    next_sink();
}

// A pause after each round of failures, so that sinks that fail every
// connection at once are not dialled in a tight loop.
void Forwarder::next_sink()
{
    // With three sinks, the third failure in a row causes a pause of qx::scaled_ms(kRetryMs) and
    // starts the count again; collect_acks clears the count on progress.
    current_ = (current_ + 1) % sinks_.sinks.size();
    if (++failed_in_row_ < sinks_.sinks.size())
        return;
    failed_in_row_ = 0;
    pause(qx::scaled_ms(kRetryMs));
}

// Waits ms before dialling again, writing what is queued meanwhile to the
// disk; ends on stop.
void Forwarder::pause(uint64_t ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    // persist runs on each wake, so events queued during the pause still reach the disk; the wait
    // is rounded up, so a remainder below a millisecond does not become a wait of 0.
    for (auto now = Clock::now(); now < until && !stopping_.load(); now = Clock::now()) {
        persist();
        wake_.wait_ms(static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
    }
}

// The sink closes a connection that stayed idle too long; a burst of events
// after a quiet spell looks first, and opens a new connection without a word.
void Forwarder::drop_if_closed_while_idle()
{
    if (channel_ == nullptr)
        return;
    {
        qx::MutexLock lock(mutex_);
        if (queue_.empty() || next_to_send_ > queue_.front().sequence)
            return; // events await their acknowledgement: not idle
    }
    uint64_t acked = 0;
    // A poll with no wait on the idle channel. A failure closes the channel without disconnect's
    // log or change of sink, so connect_once opens a new connection to the same sink.
    if (comm_ack_poll(channel_, &acked, 0) != 0) {
        comm_close(&channel_, 0);
        figures_->connected.store(false);
    }
}

bool Forwarder::send_next()
{
    uint64_t sequence = 0;
    {
        qx::MutexLock lock(mutex_);
        if (queue_.empty())
            return false;
        const uint64_t front = queue_.front().sequence;
        if (next_to_send_ < front) // dropped meanwhile
            next_to_send_ = front;
        const uint64_t index = next_to_send_ - front;
        // An event is sent only once persist has handled it; an index past the end means every
        // queued event has been sent.
        if (index >= queue_.size() || next_to_send_ > persisted_)
            return false;
        if (index == 0) // nothing else awaits an acknowledgement
            waiting_since_ = Clock::now();
        const std::vector<unsigned char>& image = queue_[index].image;
        // The image is copied into sending_, so the write runs without the lock while the queue
        // may change.
        sending_.assign(image.begin(), image.end());
        sequence = next_to_send_;
    }
    if (comm_ack_write(channel_, sequence, sending_.data(), static_cast<uint32_t>(sending_.size())) != 0) {
        disconnect("writing to the event sink failed");
        return true;
    }
    qx::MutexLock lock(mutex_);
    // highest_sent_ tells a resend after a new connection apart from a first send, for
    // resent_total.
    next_to_send_ = sequence + 1;
    if (sequence <= highest_sent_)
        figures_->resent_total.fetch_add(1);
    else
        highest_sent_ = sequence;
    return true;
}

void Forwarder::collect_acks(int wait_ms)
{
    uint64_t acked = 0;
    if (comm_ack_poll(channel_, &acked, wait_ms) != 0) {
        disconnect("reading acknowledgements from the event sink failed");
        return;
    }
    const auto now = Clock::now();
    bool overdue = false;
    {
        qx::MutexLock lock(mutex_);
        // The acknowledgement is taken as cumulative: every queued event up to acked is removed.
        while (!queue_.empty() && queue_.front().sequence <= acked) {
            queued_bytes_ -= cost_of(queue_.front());
            queue_.pop_front();
            figures_->acknowledged_total.fetch_add(1);
        }
        show_queue();
        // Progress restarts the acknowledgement clock and clears the run of failed sinks.
        if (acked > acked_) {
            acked_ = acked;
            waiting_since_ = now;
            failed_in_row_ = 0;
        }
        // Overdue when events sent still wait and there has been no progress for timeout_ms,
        // counting from the last progress or from a send to an empty wait.
        overdue = !queue_.empty() && queue_.front().sequence < next_to_send_ &&
                  now - waiting_since_ > std::chrono::milliseconds(config_.timeout_ms);
    }
    if (overdue) // sent but never acknowledged: a new connection sends it again
        disconnect("the event sink acknowledged nothing within " + std::to_string(config_.timeout_ms) + " ms");
}

// Sends what is queued on an open connection and waits for its
// acknowledgement, for a short while.
void Forwarder::deliver_before_stop()
{
    const auto until = Clock::now() + kStopGrace;
    while (channel_ != nullptr && pending() && Clock::now() < until) {
        persist();
        // When nothing can be sent, waiting up to kAckSliceMs for acknowledgements takes the turn.
        if (!send_next())
            collect_acks(kAckSliceMs);
    }
    // A last poll with no wait takes acknowledgements that came in late.
    if (channel_ != nullptr)
        collect_acks(0);
}

void Forwarder::loop()
{
    std::set<std::string> reported; // why a sink cannot be reached, logged once per outage, sink and reason
    unsigned writes = 0;
    while (!stopping_.load()) {
        {
            qx::MutexLock lock(mutex_);
            // Drops counted but held back by the one-second limit are logged on a later pass.
            report_drops(Clock::now());
        }
        persist();
        release_delivered();
        if (!pending()) {
            wake_.wait_ms(kIdleMs);
            continue;
        }
        drop_if_closed_while_idle();
        if (channel_ == nullptr) {
            if (const int rc = connect_once(); rc != 0) {
                const std::string transport_says = comm_last_error(module_);
                const std::string why = transport_says.empty() ? connect_failure(rc) : transport_says;
                const std::string line = "cannot reach the event sink " + sink().shown + "; keeping events (" + why + ")";
                // A line is logged once per distinct text, until a successful connection clears
                // the set.
                if (reported.insert(line).second)
                    log_(line);
                next_sink();
                continue;
            }
        }
        reported.clear();
        // When nothing was sent, acknowledgements are polled, without a wait when events still
        // need persisting. After a send, a poll with no wait every kWritesPerAckLook writes takes
        // acknowledgements during a long burst; channel_ is checked because send_next may have
        // disconnected.
        if (!send_next())
            collect_acks(unwritten() ? 0 : kAckSliceMs); // events to write first: no wait
        else if (channel_ != nullptr && ++writes % kWritesPerAckLook == 0)
            collect_acks(0);
    }
    // Reached once stopping_ is set: what is queued gets kStopGrace on the open connection.
    deliver_before_stop();
}

} // namespace quorixd
