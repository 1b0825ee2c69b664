/*
 * The POSIX side of the socket layer. Sockets are plain file descriptors, errors are errno values,
 * and the session has nothing to open. Connecting and reading are bounded by poll waits run
 * through wait_in_slices, so that a stop request can end them between slices.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netsock.h"

namespace qxnet {

Session::Session() = default;
Session::~Session() = default;

int last_error()
{
    return errno;
}

Socket open_tcp(const Address& addr)
{
    int s = socket(addr.family, SOCK_STREAM, IPPROTO_TCP);
    return s >= 0 ? s : kNoSocket;
}

namespace {

// Waits for events on fd: 0 when they came, or the error code.
int wait_for(int fd, short events, int64_t timeout_ms, const qx::StopSignal* stop, int* revents)
{
    int error = 0;
    // Each slice polls for up to slice_ms. EINTR counts as nothing ready, so a signal only
    // shortens that slice, while any other poll error ends the wait with its errno.
    const qx::WaitOutcome outcome = qx::wait_in_slices(stop, timeout_ms, [&](int slice_ms) {
        pollfd p{fd, events, 0};
        const int ready = poll(&p, 1, slice_ms);
        if (ready < 0 && errno != EINTR)
            error = errno;
        *revents = p.revents;
        return ready > 0 || error != 0;
    });
    if (outcome == qx::WaitOutcome::Stopped)
        return kStopped;
    if (outcome == qx::WaitOutcome::TimedOut)
        return ETIMEDOUT;
    return error;
}

} // namespace

int connect_within(Socket s, const Address& addr, int64_t timeout_ms, const qx::StopSignal* stop)
{
    const int fd = static_cast<int>(s);
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking, so that connect returns EINPROGRESS at once and the wait can be bounded and
    // stopped.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(addr.storage), static_cast<socklen_t>(addr.length)) != 0) {
        rc = errno;
        int revents = 0;
        // Writability only says that the attempt ended; SO_ERROR then holds its result, 0 on
        // success.
        if (rc == EINPROGRESS && (rc = wait_for(fd, POLLOUT, timeout_ms, stop, &revents)) == 0) {
            socklen_t len = sizeof rc;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &len);
        }
    }
    // The original flags are restored, so the later recv is a normal blocking read after poll has
    // reported data.
    fcntl(fd, F_SETFL, flags);
    return rc;
}

int receive_within(Socket s, char* buf, int size, int64_t timeout_ms, int* got, const qx::StopSignal* stop)
{
    const int fd = static_cast<int>(s);
    int revents = 0;
    if (int rc = wait_for(fd, POLLIN, timeout_ms, stop, &revents); rc != 0)
        return rc;
    // One read only; 0 bytes means the peer closed, which the check rates as a warning.
    ssize_t n = recv(fd, buf, static_cast<size_t>(size), 0);
    if (n < 0)
        return errno;
    *got = static_cast<int>(n);
    return 0;
}

void close_socket(Socket s)
{
    close(static_cast<int>(s));
}

} // namespace qxnet
