/*
 * Runs a loopback TCP listener on IPv4 or IPv6, served by a background thread that treats every
 * accepted connection the same way. The constructor binds, listens and starts the thread. The
 * destructor writes one byte to a self-pipe to wake the thread's poll, joins the thread and closes
 * every descriptor. Held connections live in the thread's own list and are closed when it exits.
 * NeverAccept starts no thread, so clients stay queued in the backlog.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace qxtest {

namespace {

// Binds to loopback on wanted, where 0 lets the kernel choose, and reads the actual port back
// through getsockname; returns -1 on any failure.
int bound_socket(bool ipv6, int wanted, int* port)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // SO_REUSEADDR lets a fixed port be bound again while an earlier socket on it lingers in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(wanted));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(wanted));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

} // namespace

LoopbackServer::LoopbackServer(Behaviour behaviour, int delay_ms, bool ipv6, int port)
    : behaviour_(behaviour), delay_ms_(delay_ms)
{
    listener_ = bound_socket(ipv6, port, &port_);
    if (listener_ < 0)
        return;
    // A backlog of 0 asks for the smallest queue the kernel allows, so further connects stall
    // unanswered.
    if (listen(listener_, behaviour == Behaviour::NeverAccept ? 0 : 16) != 0 || pipe(stop_pipe_) != 0) {
        close(listener_);
        listener_ = -1;
        return;
    }
    if (behaviour != Behaviour::NeverAccept)
        running_ = pthread_create(&thread_, nullptr, serve, this) == 0;
}

LoopbackServer::~LoopbackServer()
{
    if (running_) {
        char c = 'x';
        (void)!write(stop_pipe_[1], &c, 1);
        pthread_join(thread_, nullptr);
    }
    for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

void* LoopbackServer::serve(void* arg)
{
    auto* self = static_cast<LoopbackServer*>(arg);
    std::vector<int> held;
    for (;;) {
        pollfd fds[2] = {{self->listener_, POLLIN, 0}, {self->stop_pipe_[0], POLLIN, 0}};
        // A stop byte ends the loop even when a connection is waiting at the same time.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
            break;
        int conn = accept(self->listener_, nullptr, nullptr);
        if (conn < 0)
            continue;
        if (self->behaviour_ == Behaviour::GreetAfter) {
            pollfd stop{self->stop_pipe_[0], POLLIN, 0};
            // Waits delay_ms on the stop pipe instead of sleeping, so shutdown need not outlast
            // the delay; the 11-byte greeting is sent only on timeout.
            if (poll(&stop, 1, self->delay_ms_) == 0)
                (void)!write(conn, "220 ready\r\n", 11);
        }
        if (self->behaviour_ == Behaviour::Close)
            close(conn);
        else
            held.push_back(conn);
    }
    for (int fd : held)
        close(fd);
    return nullptr;
}

// Lets the kernel pick a free IPv4 loopback port, then releases it; returns 0 if binding fails.
int LoopbackServer::closed_port()
{
    int port = 0;
    int fd = bound_socket(false, 0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

} // namespace qxtest
