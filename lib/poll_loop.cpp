// Poll thread start and stop.
#include "poll_loop.h"

#include <cstdint>

namespace qx {

int PollThread::start(pthread_t* tid, void* (*routine)(void*))
{
    if (running_)
        return 16; // EBUSY: one poll thread per plug-in
    stop_ = std::make_unique<EventObject>(true);
    if (!stop_->valid())
        return 12;
    if (int rc = pthread_create(tid, nullptr, routine, nullptr); rc != 0)
        return rc;
    tid_ = *tid;
    running_ = true;
    return 0;
}

void PollThread::stop_and_join()
{
    if (!running_)
        return;
    stop_->set();
    time_source().wake();
    pthread_join(tid_, nullptr);
    running_ = false;
    stop_.reset();
}

bool PollThread::wait(uint64_t ms)
{
    return !time_source().wait(*stop_, ms);
}

int thread_id_for_log(pthread_t tid)
{
    return static_cast<int>(reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(tid)));
}

int start_poll_thread(PollThread& thread, ModuleInfo* mi, pthread_t* tid, void* (*routine)(void*),
                      uint32_t pollinterval)
{
    if (thread.start(tid, routine) != 0) {
        vector_log_entry(mi, "Failed to start poll thread.\n");
        return kStartFailed;
    }
    vector_log_entry(mi, "Started poll thread (tid=%d) interval=%d\n", thread_id_for_log(*tid),
                     static_cast<int>(pollinterval));
    return 0;
}

} // namespace qx
