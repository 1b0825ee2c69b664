/*
 * Provides the POSIX half of the TCP layer. wait_ready polls in slices of at most 100 ms taken
 * from the Deadline, so a cancel is seen between slices. connect_address uses it to finish a
 * non-blocking connect for tcp_connect, trying one address at a time. tcp_listen, tcp_listen_at
 * and tcp_accept give the sink its listening sockets and its accepted sockets, which are
 * non-blocking with no delay. Connect failures are recorded through the thread-local set_failure.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "quorix/comm.h"
#include "tcp_lookup.h"

namespace qxtls {

Ready wait_ready(int fd, bool for_write, const Deadline& d)
{
    for (;;) {
        int slice_ms = 0;
        // The deadline is asked first, so a cancel or an end already past returns without polling.
        if (const Ready r = d.next_slice(&slice_ms); r != Ready::Yes)
            return r;
        pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        // A return of 0 means the slice ran out, and the loop asks the deadline again.
        const int n = poll(&p, 1, slice_ms);
        if (n > 0)
            return Ready::Yes;
        if (n < 0 && errno != EINTR)
            return Ready::Yes; // let the caller's next call report the failure
    }
}

int connect_address(const addrinfo* a, int* fd, const Deadline& d)
{
    int s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s < 0)
        return COMM_ERR_CONNECT;
    // Non-blocking, so connect returns EINPROGRESS at once and the wait can be bounded by d and
    // cancelled.
    set_nonblocking(s, true);
    int rc = 0;
    if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
        rc = COMM_ERR_CONNECT;
        // errno is saved before the wait can change it. EINPROGRESS means the connect is still
        // pending, and its outcome comes later from SO_ERROR.
        int error = errno;
        if (errno == EINPROGRESS) {
            const Ready r = wait_ready(s, true, d);
            socklen_t len = sizeof error;
            if (r == Ready::Cancelled)
                rc = COMM_ERR_CANCELLED;
            else if (r == Ready::TimedOut)
                set_failure("the connection was not answered in time");
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
                rc = 0;
        }
        // After a time-out, error is still EINPROGRESS, so the time-out reason stays. A refused
        // pending connect leaves SO_ERROR's value in error, which is then described.
        if (rc == COMM_ERR_CONNECT && error != EINPROGRESS)
            set_failure(std::string("the connection failed: ") + std::strerror(error));
    }
    if (rc != 0) {
        close(s);
        return rc;
    }
    int one = 1;
    // Disables Nagle's algorithm so that small frames go out without delay.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *fd = s;
    return 0;
}

int tcp_listen(int port, int* bound)
{
    // An IPv6 socket with IPV6_V6ONLY off also accepts IPv4. If no IPv6 socket can be made, it
    // falls back to IPv4.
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
    // Lets a restarted listener bind the port while old connections are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname rewrites addr with the bound address, so with port 0 *bound receives the port
    // the kernel chose.
    if (bind(s, addr, len) != 0 || listen(s, SOMAXCONN) != 0 || getsockname(s, addr, &len) != 0) {
        close(s);
        return -1;
    }
    *bound = ntohs(addr->sa_family == AF_INET6 ? a6.sin6_port : a4.sin_port);
    return s;
}

int tcp_listen_at(const std::string& address, int port, int* bound)
{
    if (address.empty())
        return tcp_listen(port, bound);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        // A name that does not resolve is reported through errno as EADDRNOTAVAIL.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int s = -1;
    // The first address that binds and listens wins. errno is restored after close, so a caller
    // sees why the last address tried failed.
    for (addrinfo* ai = found; ai != nullptr && s < 0; ai = ai->ai_next) {
        s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s < 0)
            continue;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (bind(s, ai->ai_addr, ai->ai_addrlen) != 0 || listen(s, SOMAXCONN) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            const int saved = errno;
            close(s);
            s = -1;
            errno = saved;
            continue;
        }
        *bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    freeaddrinfo(found);
    return s;
}

int tcp_accept(int listener, std::string* peer)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept(listener, reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd < 0)
        return -1;
    set_nonblocking(fd, true);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[NI_MAXHOST], service[NI_MAXSERV];
    // *peer is set to "address port service" only when the numeric lookup succeeds; otherwise it
    // is left unchanged.
    if (peer != nullptr && getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, service,
                                       sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        *peer = std::string(host) + " port " + service;
    return fd;
}

void tcp_close(int fd)
{
    close(fd);
}

void set_nonblocking(int fd, bool on)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void ignore_broken_pipes()
{
    // With SIGPIPE ignored, a write to a closed peer fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

long raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return -1;
    // Raises the soft limit to the hard limit and rereads it. If setrlimit fails, the old soft
    // limit is returned.
    if (r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
    }
    return static_cast<long>(r.rlim_cur);
}

} // namespace qxtls
