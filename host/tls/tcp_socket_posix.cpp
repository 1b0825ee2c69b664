#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "quorix/comm.h"
#include "tcp_socket.h"

namespace qxtls {

int tcp_connect(const char* host, int port, int* fd)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0)
        return COMM_ERR_RESOLVE;
    int rc = COMM_ERR_CONNECT;
    for (const addrinfo* a = list; a != nullptr && rc != 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0)
            continue;
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            *fd = s;
            rc = 0;
        } else {
            close(s);
        }
    }
    freeaddrinfo(list);
    return rc;
}

int tcp_listen(int port, int* bound)
{
    int s = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    sockaddr* addr = nullptr;
    socklen_t len = 0;
    if (s >= 0) {
        int zero = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero); // IPv4 too
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_any;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        addr = reinterpret_cast<sockaddr*>(&a6);
        len = sizeof a6;
    } else {
        s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0)
            return -1;
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a4.sin_port = htons(static_cast<uint16_t>(port));
        addr = reinterpret_cast<sockaddr*>(&a4);
        len = sizeof a4;
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, addr, len) != 0 || listen(s, 64) != 0 || getsockname(s, addr, &len) != 0) {
        close(s);
        return -1;
    }
    *bound = ntohs(addr->sa_family == AF_INET6 ? a6.sin6_port : a4.sin_port);
    return s;
}

int tcp_accept(int listener, int timeout_ms, std::string* peer)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd >= 0 && peer != nullptr) {
        char host[NI_MAXHOST], service[NI_MAXSERV];
        if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, service, sizeof service,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            *peer = std::string(host) + " port " + service;
    }
    return fd;
}

void tcp_close(int fd)
{
    close(fd);
}

void set_nonblocking(int fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void set_receive_timeout(int fd, int ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

void ignore_broken_pipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace qxtls
