// Name resolution: the resolver's answer as addresses, the same on both
// platforms; the lookup itself is the platform's (netsock_posix.cpp,
// netsock_win32.cpp).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "netsock.h"
#include "netsock_lookup.h"

namespace qxnet {

namespace {

void append_addresses(const addrinfo* list, uint16_t port, std::vector<Address>& out)
{
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(Address::storage))
            continue;
        Address addr;
        std::memcpy(addr.storage, a->ai_addr, a->ai_addrlen);
        addr.length = static_cast<int>(a->ai_addrlen);
        addr.family = a->ai_family;
        // sin_port and sin6_port lie at the same offset.
        reinterpret_cast<sockaddr_in*>(addr.storage)->sin_port = htons(port);
        out.push_back(addr);
    }
}

} // namespace

int resolve(const char* host, uint16_t port, std::vector<Address>& out, int64_t timeout_ms,
            const qx::StopSignal* stop)
{
    out.clear();
    const int rc = lookup(host, timeout_ms, stop, [&](const addrinfo* list) { append_addresses(list, port, out); });
    if (rc != 0)
        return rc;
    return out.empty() ? kNoAddress : 0;
}

} // namespace qxnet
