/*
 * Winsock backend of the connection check. Session brackets Winsock use with WSAStartup and
 * WSACleanup, and open_tcp makes a TCP socket for the address's family. connect_within and
 * receive_within bound a connect and one receive by a time-out and a stop signal, both waiting
 * through wait_for. connect_within makes the socket non-blocking only for the connect, so recv in
 * receive_within runs on a blocking socket, and only after select reported it readable. Results
 * are Winsock error codes, or kStopped when the stop signal ended a wait.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "netsock.h"

namespace qxnet {

Session::Session()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data); // its result is not needed: a failure shows in the calls
}

Session::~Session()
{
    WSACleanup();
}

int last_error()
{
    return WSAGetLastError();
}

Socket open_tcp(const Address& addr)
{
    SOCKET s = socket(addr.family, SOCK_STREAM, IPPROTO_TCP);
    return s != INVALID_SOCKET ? static_cast<Socket>(s) : kNoSocket;
}

namespace {

// Waits until sock is readable (or writable, with a failure set): 0, or the
// error code.
int wait_for(SOCKET sock, bool for_write, int64_t timeout_ms, const qx::StopSignal* stop)
{
    int error = 0;
    const qx::WaitOutcome outcome = qx::wait_in_slices(stop, timeout_ms, [&](int slice_ms) {
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(sock, &ready);
        FD_SET(sock, &failed);
        // Splits the slice into seconds and microseconds, e.g. 2500 ms gives {2, 500000}.
        timeval tv{slice_ms / 1000, (slice_ms % 1000) * 1000};
        // Winsock ignores select's first argument. A failed non-blocking connect is reported in
        // the except set, so a write wait watches both sets.
        const int n = for_write ? select(0, nullptr, &ready, &failed, &tv) : select(0, &ready, nullptr, nullptr, &tv);
        if (n < 0)
            error = WSAGetLastError();
        // True for a ready socket or a select failure ends the wait; false means this slice passed
        // empty.
        return n != 0;
    });
    if (outcome == qx::WaitOutcome::Stopped)
        return kStopped;
    if (outcome == qx::WaitOutcome::TimedOut)
        return WSAETIMEDOUT;
    return error;
}

} // namespace

int connect_within(Socket s, const Address& addr, int64_t timeout_ms, const qx::StopSignal* stop)
{
    const SOCKET sock = static_cast<SOCKET>(s);
    u_long nonblocking = 1;
    ioctlsocket(sock, FIONBIO, &nonblocking);
    int rc = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(addr.storage), addr.length) != 0) {
        rc = WSAGetLastError();
        // WSAEWOULDBLOCK means the connect is under way; after a successful wait, SO_ERROR
        // overwrites rc with the connect's own outcome, 0 on success.
        if (rc == WSAEWOULDBLOCK && (rc = wait_for(sock, true, timeout_ms, stop)) == 0) {
            int len = sizeof rc;
            getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&rc), &len);
        }
    }
    // Blocking mode is restored on every path, failures included.
    nonblocking = 0;
    ioctlsocket(sock, FIONBIO, &nonblocking);
    return rc;
}

int receive_within(Socket s, char* buf, int size, int64_t timeout_ms, int* got, const qx::StopSignal* stop)
{
    const SOCKET sock = static_cast<SOCKET>(s);
    if (int rc = wait_for(sock, false, timeout_ms, stop); rc != 0)
        return rc;
    int n = recv(sock, buf, size, 0);
    if (n < 0)
        return WSAGetLastError();
    *got = n;
    return 0;
}

void close_socket(Socket s)
{
    closesocket(static_cast<SOCKET>(s));
}

} // namespace qxnet
