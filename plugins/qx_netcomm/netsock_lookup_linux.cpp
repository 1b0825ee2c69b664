// Name lookups with the C library's asynchronous resolver: the poll thread
// waits in slices, so that a resolver that does not answer never holds the
// stop.  A lookup given up while the resolver still works on it is kept
// until it ends (the resolver writes into its record), then freed.
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mutex_lock.h"
#include "netsock.h"
#include "netsock_lookup.h"

namespace qxnet {

namespace {

struct Request {
    std::string host;
    addrinfo hints{};
    gaicb cb{};
};

void release(Request* r)
{
    if (r->cb.ar_result != nullptr)
        freeaddrinfo(r->cb.ar_result);
    delete r;
}

// Lookups given up on while the resolver went on with them.
class Abandoned {
public:
    Abandoned() { pthread_mutex_init(&mutex_, nullptr); }
    ~Abandoned() { pthread_mutex_destroy(&mutex_); }
    Abandoned(const Abandoned&) = delete;
    Abandoned& operator=(const Abandoned&) = delete;

    void keep(Request* r)
    {
        qx::MutexLock lock(mutex_);
        requests_.push_back(r);
    }
    // Frees those the resolver has finished with.
    void reap()
    {
        qx::MutexLock lock(mutex_);
        std::vector<Request*> running;
        for (Request* r : requests_) {
            if (gai_error(&r->cb) == EAI_INPROGRESS)
                running.push_back(r);
            else
                release(r);
        }
        requests_.swap(running);
    }

private:
    pthread_mutex_t mutex_;
    std::vector<Request*> requests_;
};

Abandoned& abandoned()
{
    static Abandoned list;
    return list;
}

// Gives r up: freed now when the resolver is done with it, else kept.
void give_up(Request* r)
{
    const int rc = gai_cancel(&r->cb);
    if (rc == EAI_CANCELED || rc == EAI_ALLDONE)
        release(r);
    else
        abandoned().keep(r);
}

} // namespace

int lookup(const char* host, int64_t timeout_ms, const qx::StopSignal* stop,
           const std::function<void(const addrinfo*)>& answer)
{
    abandoned().reap();
    auto* r = new Request;
    r->host = host;
    r->hints.ai_family = AF_UNSPEC;
    r->hints.ai_socktype = SOCK_STREAM;
    r->cb.ar_name = r->host.c_str();
    r->cb.ar_request = &r->hints;
    gaicb* list[1] = {&r->cb};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete r;
        return kNoAddress;
    }
    const qx::WaitOutcome outcome = qx::wait_in_slices(stop, timeout_ms, [&](int slice_ms) {
        const timespec slice{slice_ms / 1000, (slice_ms % 1000) * 1000000L};
        const gaicb* waiting[1] = {&r->cb};
        gai_suspend(waiting, 1, &slice);
        return gai_error(&r->cb) != EAI_INPROGRESS;
    });
    if (outcome != qx::WaitOutcome::Ready) {
        give_up(r);
        return outcome == qx::WaitOutcome::Stopped ? kStopped : kNoAddress;
    }
    const int rc = gai_error(&r->cb);
    if (rc == 0)
        answer(r->cb.ar_result);
    release(r);
    return rc == 0 ? 0 : kNoAddress;
}

} // namespace qxnet
