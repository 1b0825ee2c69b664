#include "recording_host.h"

#include "deadline.h"
#include "mutex_lock.h"

namespace qxtest {

namespace {

RecordingHost* host_of(ModuleInfo* mi)
{
    return static_cast<RecordingHost*>(mi->vector->context);
}


} // namespace

RecordingHost::RecordingHost()
{
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&arrived_, nullptr);
    vector_ = ModuleVector{this, on_log, on_event, on_batch};
    info_ = ModuleInfo{nullptr, nullptr, &vector_, nullptr};
}

RecordingHost::~RecordingHost()
{
    pthread_cond_destroy(&arrived_);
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
    const int chain = ++self->chains_;
    for (uint32_t i = 0; i < count; ++i)
        self->record(events[i], chain);
    return 0;
}

void RecordingHost::record(const EventData* event, int carrier)
{
    EventView v;
    if (eventdata_get(event, &v) != 0)
        return;
    RecordedEvent e{v.flags, v.rc, std::nullopt, std::string(v.text, v.textlen), v.textlen, carrier};
    if (v.object != nullptr)
        e.object = v.object;
    events_.push_back(std::move(e));
    pthread_cond_signal(&arrived_); // one waiter: the test's thread (the Windows layer has no broadcast)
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

bool RecordingHost::wait_for_events(size_t n, int timeout_ms)
{
    const timespec deadline = realtime_deadline(timeout_ms);
    qx::MutexLock lock(mutex_);
    while (events_.size() < n) {
        if (pthread_cond_timedwait(&arrived_, &mutex_, &deadline) != 0)
            break;
    }
    return events_.size() >= n;
}

void RecordingHost::clear()
{
    qx::MutexLock lock(mutex_);
    logs_.clear();
    events_.clear();
}

} // namespace qxtest
