// Name lookups with the resolver's blocking call.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "netsock.h"
#include "netsock_lookup.h"

namespace qxnet {

// The blocking call ends on the resolver's own time-out; the stop is
// looked at before and after it.
int lookup(const char* host, int64_t, const qx::StopSignal* stop, const std::function<void(const addrinfo*)>& answer)
{
    if (stop != nullptr && stop->requested())
        return kStopped;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return kNoAddress;
    if (stop != nullptr && stop->requested()) {
        freeaddrinfo(list);
        return kStopped;
    }
    answer(list);
    freeaddrinfo(list);
    return 0;
}

} // namespace qxnet
