// Winsock under the Schannel transport: the connecting side only (the sink
// runs on POSIX).  A SOCKET is carried as an int, as Winsock's handles fit.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>

#include "quorix/comm.h"
#include "tcp_socket.h"

namespace qxtls {

namespace {

SOCKET socket_of(int fd)
{
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

// One address: 0 and the descriptor, or a COMM_ERR_* code.
int connect_address(const addrinfo* a, int* fd, const Deadline& d)
{
    SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET)
        return COMM_ERR_CONNECT;
    const int handle = static_cast<int>(s);
    set_nonblocking(handle, true);
    int rc = 0;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
        rc = COMM_ERR_CONNECT;
        if (WSAGetLastError() == WSAEWOULDBLOCK) {
            const Ready r = wait_ready(handle, true, d);
            int error = 0;
            int len = sizeof error;
            if (r == Ready::Cancelled)
                rc = COMM_ERR_CANCELLED;
            else if (r == Ready::Yes &&
                     getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0)
                rc = 0;
        }
    }
    if (rc != 0) {
        closesocket(s);
        return rc;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    *fd = handle;
    return 0;
}

} // namespace

// A failed connect shows as an exception, not as writable: both end the wait.
Ready wait_ready(int fd, bool for_write, const Deadline& d)
{
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
        if (d.cancelled != nullptr && d.cancelled->load())
            return Ready::Cancelled;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d.end - Clock::now());
        if (left.count() <= 0)
            return Ready::TimedOut;
        const auto slice = std::min(left, std::chrono::milliseconds(kSlice));
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket_of(fd), &ready);
        FD_SET(socket_of(fd), &failed);
        timeval tv{0, static_cast<long>(slice.count() * 1000)};
        const int n = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
        if (n != 0)
            return Ready::Yes; // also on an error: the caller's next call reports it
    }
}

int tcp_connect(const char* host, int port, int* fd, const Deadline& d)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0)
        return COMM_ERR_RESOLVE;
    int rc = COMM_ERR_CONNECT;
    for (const addrinfo* a = list; a != nullptr && rc != 0 && rc != COMM_ERR_CANCELLED; a = a->ai_next)
        rc = connect_address(a, fd, d);
    freeaddrinfo(list);
    return rc;
}

void tcp_close(int fd)
{
    closesocket(socket_of(fd));
}

void set_nonblocking(int fd, bool on)
{
    u_long mode = on ? 1 : 0;
    ioctlsocket(socket_of(fd), FIONBIO, &mode);
}

// Winsock raises no signal on a write to a closed peer.
void ignore_broken_pipes() {}

} // namespace qxtls
