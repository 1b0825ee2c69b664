// Name lookups on a thread of their own, so that a resolver that does not
// answer never holds the stop: the poll thread waits in slices and may give
// the lookup up.  The lookup thread holds a reference on this library and
// ends with FreeLibraryAndExitThread, so that a plug-in unloaded meanwhile
// stays mapped until the thread is gone; it is a plain Windows thread for
// that reason (a thread of the portable layer returns into its library).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "netsock.h"
#include "netsock_lookup.h"

namespace qxnet {

namespace {

// Shared by the waiting poll thread and the lookup thread; the last of the
// two to let go frees it.
struct Job {
    std::string host;
    HANDLE done = nullptr; // set when the lookup ended
    addrinfo* list = nullptr;
    int rc = 0;
    LONG holders = 2;
    HMODULE module = nullptr;
};

void let_go(Job* job)
{
    if (InterlockedDecrement(&job->holders) != 0)
        return;
    if (job->list != nullptr)
        freeaddrinfo(job->list);
    CloseHandle(job->done);
    delete job;
}

DWORD WINAPI lookup_thread(LPVOID arg)
{
    auto* job = static_cast<Job*>(arg);
    HMODULE module = job->module;
    WSADATA wsa;
    const bool session = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    job->rc = getaddrinfo(job->host.c_str(), nullptr, &hints, &job->list);
    if (session)
        WSACleanup();
    SetEvent(job->done);
    let_go(job);
    FreeLibraryAndExitThread(module, 0);
}

// Starts the lookup of job on its thread; false when it could not start
// (job is then still the caller's alone).
bool start(Job* job)
{
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&lookup_thread),
                            &job->module))
        return false;
    HANDLE thread = CreateThread(nullptr, 0, lookup_thread, job, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(job->module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

} // namespace

int lookup(const char* host, int64_t timeout_ms, const qx::StopSignal* stop,
           const std::function<void(const addrinfo*)>& answer)
{
    auto* job = new Job;
    job->host = host;
    job->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (job->done == nullptr || !start(job)) {
        if (job->done != nullptr)
            CloseHandle(job->done);
        delete job;
        return kNoAddress;
    }
    const qx::WaitOutcome outcome = qx::wait_in_slices(stop, timeout_ms, [job](int slice_ms) {
        return WaitForSingleObject(job->done, static_cast<DWORD>(slice_ms)) == WAIT_OBJECT_0;
    });
    int rc = outcome == qx::WaitOutcome::Stopped ? kStopped : kNoAddress;
    if (outcome == qx::WaitOutcome::Ready && job->rc == 0) {
        answer(job->list);
        rc = 0;
    }
    let_go(job);
    return rc;
}

} // namespace qxnet
