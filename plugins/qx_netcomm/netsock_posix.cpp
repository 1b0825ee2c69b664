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

int connect_within(Socket s, const Address& addr, int timeout_ms)
{
    const int fd = static_cast<int>(s);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(addr.storage), static_cast<socklen_t>(addr.length)) != 0) {
        rc = errno;
        if (rc == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready = poll(&p, 1, timeout_ms);
            if (ready == 0) {
                rc = ETIMEDOUT;
            } else if (ready < 0) {
                rc = errno;
            } else {
                socklen_t len = sizeof rc;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &len);
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return rc;
}

int receive_within(Socket s, char* buf, int size, int timeout_ms, int* got)
{
    const int fd = static_cast<int>(s);
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready == 0)
        return ETIMEDOUT;
    if (ready < 0)
        return errno;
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
