#include "forwarder.h"

#include "module_loader.h"
#include "mutex_lock.h"
#include "time_source.h"

namespace quorixd {

namespace {

constexpr uint64_t kRetryMs = 2000;
constexpr uint64_t kIdleMs = 1000;

} // namespace

Forwarder::Forwarder(ForwardConfig config, LogFn log)
    : config_(std::move(config)), log_(std::move(log)), hostname_(qxhost::local_host_name())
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
            if (dropped_++ % 1000 == 0)
                log_("event queue full (" + std::to_string(config_.queue_bound) + "): dropped the oldest event, " +
                     std::to_string(dropped_) + " dropped so far");
        }
        queue_.push_back(Queued{next_sequence_++, std::vector<unsigned char>(bytes, bytes + size)});
    }
    wake_.set();
}

void Forwarder::stop()
{
    if (!running_)
        return;
    stopping_.store(true);
    stop_.set();
    wake_.set();
    pthread_join(thread_, nullptr);
    running_ = false;
    if (channel_ != nullptr)
        comm_close(&channel_, 0);
    comm_plugin_unload(&module_);
    qx::MutexLock lock(mutex_);
    if (!queue_.empty())
        log_(std::to_string(queue_.size()) + " events were not forwarded: the sink could not be reached");
}

void* Forwarder::run(void* self)
{
    static_cast<Forwarder*>(self)->loop();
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
    const int rc = comm_connect(module_, &channel_, config_.sinkhost.c_str(), COMM_EVENTSINK_PORT);
    if (rc == 0)
        log_("forwarding events to " + config_.sinkhost + ":5011");
    return rc == 0;
}

// Writes the oldest queued event; it leaves the queue only once written.
bool Forwarder::send_front()
{
    Queued front;
    {
        qx::MutexLock lock(mutex_);
        front = queue_.front();
    }
    uint32_t size = static_cast<uint32_t>(front.image.size());
    if (comm_write(channel_, front.image.data(), &size) != 0) {
        comm_close(&channel_, 0);
        log_("writing to the event sink failed; events are kept until it is back");
        return false;
    }
    qx::MutexLock lock(mutex_);
    if (!queue_.empty() && queue_.front().sequence == front.sequence) // not dropped meanwhile
        queue_.pop_front();
    return true;
}

void Forwarder::loop()
{
    bool reported = false; // an unreachable sink is logged once per outage
    while (!stopping_.load()) {
        if (!pending()) {
            wake_.wait_ms(kIdleMs);
            continue;
        }
        if (channel_ == nullptr && !connect_once()) {
            if (!reported)
                log_("cannot reach the event sink " + config_.sinkhost + ":5011; keeping events");
            reported = true;
            stop_.wait_ms(qx::scaled_ms(kRetryMs));
            continue;
        }
        reported = false;
        send_front();
    }
    flush();
}

void Forwarder::flush()
{
    while (channel_ != nullptr && pending() && send_front()) {
    }
}

} // namespace quorixd
