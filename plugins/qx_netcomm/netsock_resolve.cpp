// Name resolution: the same resolver call on both platforms.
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

namespace qxnet {

bool resolve(const char* host, uint16_t port, Address& out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0)
        return false;
    // The first IPv4 address; a host with none is reached over IPv6.
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
        if (a->ai_family == AF_INET6 && pick == nullptr)
            pick = a;
    }
    const bool found = pick != nullptr && pick->ai_addrlen <= sizeof out.storage;
    if (found) {
        std::memcpy(out.storage, pick->ai_addr, pick->ai_addrlen);
        out.length = static_cast<int>(pick->ai_addrlen);
        out.family = pick->ai_family;
        // sin_port and sin6_port lie at the same offset.
        reinterpret_cast<sockaddr_in*>(out.storage)->sin_port = htons(port);
    }
    freeaddrinfo(list);
    return found;
}

} // namespace qxnet
