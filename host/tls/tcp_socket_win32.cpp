// Winsock under the Schannel transport: the connecting side only (the sink
// runs on POSIX).  A SOCKET is carried as an int, as Winsock's handles fit.
#include "quorix/comm.h"
#include "tcp_lookup.h"

namespace qxtls {

namespace {

SOCKET socket_of(int fd)
{
    return static_cast<SOCKET>(static_cast<unsigned>(fd));
}

} // namespace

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

// A failed connect shows as an exception, not as writable: both end the wait.
Ready wait_ready(int fd, bool for_write, const Deadline& d)
{
    for (;;) {
        int slice_ms = 0;
        if (const Ready r = d.next_slice(&slice_ms); r != Ready::Yes)
            return r;
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket_of(fd), &ready);
        FD_SET(socket_of(fd), &failed);
        timeval tv{0, slice_ms * 1000};
        const int n = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
        if (n != 0)
            return Ready::Yes; // also on an error: the caller's next call reports it
    }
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
