// Poll thread start and stop.
#include "poll_loop.h"

#include <cstdint>

#include "thread_id.h"

namespace qx {

PollThread::~PollThread()
{
    // Joins the thread before stop_ and started_ are destroyed.
    stop_and_join();
}

void* PollThread::launch(void* self)
{
    auto* t = static_cast<PollThread*>(self);
    // The id is stored by the new thread itself before started_ is set, so start reads it only
    // after the wait.
    t->system_id_ = current_thread_id();
    t->started_->set();
    return t->routine_(nullptr);
}

int PollThread::start(pthread_t* tid, void* (*routine)(void*))
{
    if (running_)
        return 16; // EBUSY: one poll thread per plug-in
    // Both events are made anew on each start, since stop_and_join frees them.
    stop_ = std::make_unique<EventObject>(true);
    started_ = std::make_unique<EventObject>(true);
    if (!stop_->valid() || !started_->valid())
        return 12;
    stopping_.store(false, std::memory_order_release);
    routine_ = routine;
    if (int rc = pthread_create(tid, nullptr, launch, this); rc != 0)
        return rc;
    constexpr uint64_t kStartWaitMs = 10000;
    // The wait's result is not checked; start goes on after at most 10 s either way.
    started_->wait_ms(kStartWaitMs); // the thread has published its id
    tid_ = *tid;
    running_ = true;
    return 0;
}

void PollThread::stop_and_join()
{
    if (!running_)
        return;
    // stopping_ is set before the events fire, so a woken thread already sees requested() true.
    stopping_.store(true, std::memory_order_release);
    stop_->set();
    if (also_wake_ != nullptr)
        also_wake_->set();
    // The time source is woken too, since wait sleeps through it.
    time_source().wake();
    pthread_join(tid_, nullptr);
    running_ = false;
    // The events are freed only after the join, when no thread can still use them.
    stop_.reset();
    started_.reset();
}

bool PollThread::wait(uint64_t ms)
{
    return !time_source().wait(*stop_, ms);
}

int start_poll_thread(PollThread& thread, ModuleInfo* mi, pthread_t* tid, void* (*routine)(void*),
                      uint32_t pollinterval)
{
    // start's own code is dropped; the caller always gets 5 on failure.
    if (thread.start(tid, routine) != 0) {
        vector_log_entry(mi, "Failed to start poll thread.\n");
        return kStartFailed;
    }
    vector_log_entry(mi, "Started poll thread (tid=%d) interval=%d\n", static_cast<int>(thread.system_id()),
                     static_cast<int>(pollinterval));
    return 0;
}

} // namespace qx
