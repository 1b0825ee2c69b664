// Name lookups on a thread of their own, so that a resolver that does not
// answer never holds the stop: the poll thread waits in slices and may give
// the lookup up.  A lookup that ended is joined; one given up is left to
// finish on its own, and the library is then kept mapped to the process's
// end (RTLD_NODELETE), since that thread still runs its code after the
// plug-in may have been closed and unloaded.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "event_object.h"
#include "quorix/quorix_portable.h"
#include "netsock.h"
#include "netsock_lookup.h"

namespace qxnet {

namespace {

// Shared by the waiting poll thread and the lookup thread; the last of the
// two to let go frees it.
struct Job {
    std::string host;
    qx::EventObject done{true}; // set when the lookup ended
    addrinfo* list = nullptr;
    int rc = 0;
    std::atomic<int> holders{2};
};

void let_go(Job* job)
{
    if (job->holders.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (job->list != nullptr)
        freeaddrinfo(job->list);
    delete job;
}

void* lookup_thread(void* arg)
{
    auto* job = static_cast<Job*>(arg);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    job->rc = getaddrinfo(job->host.c_str(), nullptr, &hints, &job->list);
    job->done.set();
    let_go(job);
    return nullptr;
}

// Keeps this library mapped until the process ends.
void keep_library_mapped()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&lookup_thread), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

int lookup(const char* host, int64_t timeout_ms, const qx::StopSignal* stop,
           const std::function<void(const addrinfo*)>& answer)
{
    auto* job = new Job;
    job->host = host;
    pthread_t thread;
    if (!job->done.valid() || pthread_create(&thread, nullptr, lookup_thread, job) != 0) {
        delete job;
        return kNoAddress;
    }
    const qx::WaitOutcome outcome =
        qx::wait_in_slices(stop, timeout_ms, [job](int slice_ms) { return job->done.wait_ms(slice_ms); });
    if (outcome != qx::WaitOutcome::Ready) {
        keep_library_mapped();
        pthread_detach(thread);
        let_go(job);
        return outcome == qx::WaitOutcome::Stopped ? kStopped : kNoAddress;
    }
    pthread_join(thread, nullptr);
    const int rc = job->rc == 0 ? 0 : kNoAddress;
    if (rc == 0)
        answer(job->list);
    let_go(job);
    return rc;
}

} // namespace qxnet
