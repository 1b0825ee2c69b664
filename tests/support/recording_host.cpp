/*
 * Records what a plug-in sends to its host so that tests can inspect it. The constructor fills a
 * ModuleVector whose context is this object and whose callbacks are the static on_log, on_event
 * and on_batch. Each callback recovers the RecordingHost from the ModuleInfo it is given, takes
 * mutex_ and appends to logs_ or events_. Readers take the same lock and return copies.
 * wait_for_events sleeps on arrived_, which record sets after each stored event.
 */
#include "recording_host.h"

#include <chrono>

#include "mutex_lock.h"

namespace qxtest {

namespace {

// Valid only for the ModuleInfo returned by info(), whose vector context the constructor sets to
// this object.
RecordingHost* host_of(ModuleInfo* mi)
{
    return static_cast<RecordingHost*>(mi->vector->context);
}


} // namespace

RecordingHost::RecordingHost()
{
    pthread_mutex_init(&mutex_, nullptr);
    vector_ = ModuleVector{this, on_log, on_event, on_batch, nullptr};
    // info_ points at this object's own vector_. Copying is deleted, so that pointer is never
    // shared between hosts.
    info_ = ModuleInfo{nullptr, nullptr, &vector_, nullptr};
}

RecordingHost::~RecordingHost()
{
    pthread_mutex_destroy(&mutex_);
}

void RecordingHost::on_log(ModuleInfo* mi, const char* line)
{
    RecordingHost* self = host_of(mi);
    qx::MutexLock lock(self->mutex_);
    self->logs_.emplace_back(line);
}

int RecordingHost::on_event(ModuleInfo* mi, const EventData* event)
{
    RecordingHost* self = host_of(mi);
    qx::MutexLock lock(self->mutex_);
    self->record(event, 0);
    return 0;
}

int RecordingHost::on_batch(ModuleInfo* mi, const EventData* const* events, uint32_t count)
{
    RecordingHost* self = host_of(mi);
    qx::MutexLock lock(self->mutex_);
    // Each batch takes the next chain number, starting at 1, and every event in it carries that
    // number. For example, the second batch's three events all have carrier 2. An empty batch
    // still advances the count.
    const int chain = ++self->chains_;
    for (uint32_t i = 0; i < count; ++i)
        self->record(events[i], chain);
    return 0;
}

void RecordingHost::record(const EventData* event, int carrier)
{
    EventView v;
    // An event that eventdata_get cannot read is dropped: it is not stored and waiters are not
    // woken.
    if (eventdata_get(event, &v) != 0)
        return;
    // text is built from textlen bytes, so embedded NULs are kept. object stays nullopt when the
    // event has none.
    RecordedEvent e{v.flags, v.rc, std::nullopt, std::string(v.text, v.textlen), v.textlen, carrier};
    if (v.object != nullptr)
        e.object = v.object;
    events_.push_back(std::move(e));
    // Set while the lock is still held, after the push. wait_for_events rechecks the count itself
    // after each wake.
    arrived_.set();
}

std::vector<std::string> RecordingHost::logs()
{
    qx::MutexLock lock(mutex_);
    return logs_;
}

std::vector<RecordedEvent> RecordingHost::events()
{
    qx::MutexLock lock(mutex_);
    return events_;
}

int RecordingHost::chains_closed()
{
    qx::MutexLock lock(mutex_);
    return chains_;
}

bool RecordingHost::has_log(const std::string& line)
{
    qx::MutexLock lock(mutex_);
    for (const std::string& l : logs_) {
        if (l == line)
            return true;
    }
    return false;
}

long RecordingHost::started_thread_id(int interval)
{
    qx::MutexLock lock(mutex_);
    const std::string prefix = "Started poll thread (tid=";
    const std::string suffix = ") interval=" + std::to_string(interval) + "\n";
    for (const std::string& l : logs_) {
        // For example, "Started poll thread (tid=1234) interval=30\n" asked with interval 30 gives
        // 1234. The size check requires at least one character between prefix and suffix, and the
        // first matching line wins.
        if (l.size() > prefix.size() + suffix.size() && l.starts_with(prefix) && l.ends_with(suffix))
            return std::stol(l.substr(prefix.size(), l.size() - prefix.size() - suffix.size()));
    }
    return -1;
}

bool RecordingHost::wait_for_events(size_t n, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        {
            qx::MutexLock lock(mutex_);
            // The count is checked before every wait, so events that arrived before the call or
            // between wakes are not missed.
            if (events_.size() >= n)
                return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return false;
        // Sleeps at most the remaining time. A wake with too few events loops back to check the
        // count again.
        arrived_.wait_ms(static_cast<uint64_t>(left));
    }
}

void RecordingHost::clear()
{
    qx::MutexLock lock(mutex_);
    // chains_ is not reset, so chain numbers keep rising across a clear and chains_closed still
    // counts earlier batches.
    logs_.clear();
    events_.clear();
}

} // namespace qxtest
