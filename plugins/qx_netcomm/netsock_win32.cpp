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

int connect_within(Socket s, const Address& addr, int timeout_ms)
{
    const SOCKET sock = static_cast<SOCKET>(s);
    u_long nonblocking = 1;
    ioctlsocket(sock, FIONBIO, &nonblocking);
    int rc = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(addr.storage), addr.length) != 0) {
        rc = WSAGetLastError();
        if (rc == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(sock, &writable);
            FD_SET(sock, &failed);
            timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
            int ready = select(0, nullptr, &writable, &failed, &tv);
            if (ready == 0) {
                rc = WSAETIMEDOUT;
            } else if (ready < 0) {
                rc = WSAGetLastError();
            } else {
                int len = sizeof rc;
                rc = 0;
                getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&rc), &len);
            }
        }
    }
    nonblocking = 0;
    ioctlsocket(sock, FIONBIO, &nonblocking);
    return rc;
}

int receive_within(Socket s, char* buf, int size, int timeout_ms, int* got)
{
    const SOCKET sock = static_cast<SOCKET>(s);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int ready = select(0, &readable, nullptr, nullptr, &tv);
    if (ready == 0)
        return WSAETIMEDOUT;
    if (ready < 0)
        return WSAGetLastError();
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
