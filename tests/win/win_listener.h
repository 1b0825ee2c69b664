// A listening socket on 127.0.0.1 for the Winsock tests under Wine.
#ifndef QX_WIN_LISTENER_H
#define QX_WIN_LISTENER_H

#include <winsock2.h>

// Listens on an ephemeral port of 127.0.0.1; the port in *port.
inline SOCKET loopback_listener(int* port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), len);
    listen(s, 4);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

#endif
