#include "forwarder.h"

#include <random>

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
constexpr uint64_t kStopWaitMs = 900; // then every wait is cut short
constexpr auto kDropLogInterval = std::chrono::seconds(1);

// This run of the agent: the host name, the start time and a random number,
// so that a restarted agent, whose sequence starts again at 1, is new to the
// sink.
std::string run_identity(const std::string& hostname)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::random_device random;
    return hostname.substr(0, 200) + "/" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) + "-" +
           std::to_string(random());
}

} // namespace

Forwarder::Forwarder(ForwardConfig config, LogFn log)
    : config_(std::move(config)), log_(std::move(log)), hostname_(qxhost::local_host_name()),
      identity_(run_identity(hostname_))
{
    pthread_mutex_init(&mutex_, nullptr);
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
    Attribute* attribs = attribute_add(nullptr, "SSLCertificateFile", config_.certificate.c_str());
    attribs = attribute_add(attribs, "SSLPrivateKeyFile", config_.key.c_str());
    attribs = attribute_add(attribs, "Timeout", std::to_string(config_.timeout_ms).c_str());
    const int rc = comm_plugin_load(&module_, "comm_openssl", attribs);
    attribute_freeall(&attribs);
    if (rc != 0) {
        log_("cannot forward events: the transport comm_openssl failed to start (rc=" + std::to_string(rc) + ")");
        return false;
    }
    running_ = pthread_create(&thread_, nullptr, run, this) == 0;
    if (!running_) {
        log_("cannot forward events: no thread");
        comm_plugin_unload(&module_);
    }
    return running_;
}

void Forwarder::enqueue(const EventView& ev)
{
    if (!running_)
        return;
    {
        qx::MutexLock lock(mutex_);
        if (eventdata_set_all(scratch_, hostname_.c_str(), ev.flags, ev.rc, ev.object, ev.text, ev.textlen) != 0)
            return;
        eventdata_to_networkorder(scratch_);
        uint32_t size = 0;
        eventdata_sizeof(scratch_, &size);
        const auto* bytes = reinterpret_cast<const unsigned char*>(scratch_);
        if (queue_.size() >= config_.queue_bound) {
            queue_.pop_front();
            ++dropped_;
            report_drops(Clock::now());
        }
        queue_.push_back(Queued{next_sequence_++, std::vector<unsigned char>(bytes, bytes + size)});
    }
    wake_.set();
}

// The count as it stands, at most once a second; the caller holds the mutex.
void Forwarder::report_drops(Clock::time_point now)
{
    if (dropped_ == dropped_logged_ || now - drops_logged_at_ < kDropLogInterval)
        return;
    log_("event queue full (" + std::to_string(config_.queue_bound) + "): dropped the oldest event, " +
         std::to_string(dropped_) + " dropped so far");
    dropped_logged_ = dropped_;
    drops_logged_at_ = now;
}

void Forwarder::stop()
{
    if (!running_)
        return;
    stopping_.store(true);
    stop_.set();
    wake_.set();
    finished_.wait_ms(kStopWaitMs);
    comm_cancel(module_); // from here a sink that does not answer holds nothing up
    pthread_join(thread_, nullptr);
    running_ = false;
    if (channel_ != nullptr)
        comm_close(&channel_, 0);
    comm_plugin_unload(&module_);
    qx::MutexLock lock(mutex_);
    if (dropped_ != dropped_logged_)
        log_(std::to_string(dropped_) + " events were dropped from the full event queue");
    if (!queue_.empty())
        log_(std::to_string(queue_.size()) + " events were not forwarded: the sink could not be reached");
}

void* Forwarder::run(void* self)
{
    auto* f = static_cast<Forwarder*>(self);
    f->loop();
    f->finished_.set();
    return nullptr;
}

bool Forwarder::pending()
{
    qx::MutexLock lock(mutex_);
    return !queue_.empty();
}

bool Forwarder::connect_once()
{
    static_assert(COMM_EVENTSINK_PORT == 5011);
    if (comm_connect(module_, &channel_, config_.sinkhost.c_str(), COMM_EVENTSINK_PORT) != 0)
        return false;
    if (comm_ack_begin(channel_, identity_.c_str(), COMM_ACK_RESEND) != 0) {
        comm_close(&channel_, 0);
        return false;
    }
    {
        qx::MutexLock lock(mutex_);
        next_to_send_ = queue_.empty() ? next_sequence_ : queue_.front().sequence;
        acked_ = 0;
        waiting_since_ = Clock::now();
    }
    log_("forwarding events to " + config_.sinkhost + ":5011");
    return true;
}

// Closes the connection and pauses before the next, so that a sink that
// fails every connection at once is not dialled in a tight loop.
void Forwarder::disconnect(const std::string& why)
{
    comm_close(&channel_, 0);
    if (stopping_.load())
        return;
    log_(why + "; events are kept until it is back");
    stop_.wait_ms(qx::scaled_ms(kRetryMs));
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
    if (comm_ack_poll(channel_, &acked, 0) != 0)
        comm_close(&channel_, 0);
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
        if (index >= queue_.size())
            return false;
        if (index == 0) // nothing else awaits an acknowledgement
            waiting_since_ = Clock::now();
        const std::vector<unsigned char>& image = queue_[index].image;
        sending_.assign(image.begin(), image.end());
        sequence = next_to_send_;
    }
    if (comm_ack_write(channel_, sequence, sending_.data(), static_cast<uint32_t>(sending_.size())) != 0) {
        disconnect("writing to the event sink failed");
        return true;
    }
    qx::MutexLock lock(mutex_);
    next_to_send_ = sequence + 1;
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
        while (!queue_.empty() && queue_.front().sequence <= acked)
            queue_.pop_front();
        if (acked > acked_) {
            acked_ = acked;
            waiting_since_ = now;
        }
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
        if (!send_next())
            collect_acks(kAckSliceMs);
    }
    if (channel_ != nullptr)
        collect_acks(0);
}

void Forwarder::loop()
{
    bool reported = false; // an unreachable sink is logged once per outage
    unsigned writes = 0;
    while (!stopping_.load()) {
        {
            qx::MutexLock lock(mutex_);
            report_drops(Clock::now());
        }
        if (!pending()) {
            wake_.wait_ms(kIdleMs);
            continue;
        }
        drop_if_closed_while_idle();
        if (channel_ == nullptr && !connect_once()) {
            if (!reported)
                log_("cannot reach the event sink " + config_.sinkhost + ":5011; keeping events");
            reported = true;
            stop_.wait_ms(qx::scaled_ms(kRetryMs));
            continue;
        }
        reported = false;
        if (!send_next())
            collect_acks(kAckSliceMs);
        else if (channel_ != nullptr && ++writes % kWritesPerAckLook == 0)
            collect_acks(0);
    }
    deliver_before_stop();
}

} // namespace quorixd
