// Plain TCP sockets under the TLS transport and the event sink.
#ifndef QX_TCP_SOCKET_H
#define QX_TCP_SOCKET_H

#include <string>

namespace qxtls {

// Connects to host:port (every address of the name in turn): 0 and the
// descriptor in *fd, or COMM_ERR_RESOLVE / COMM_ERR_CONNECT.
int tcp_connect(const char* host, int port, int* fd);
// A listening socket on every address at port (0: any free port); -1 on
// failure.  *bound receives the port.
int tcp_listen(int port, int* bound);
// Waits up to timeout_ms for a connection: its descriptor, -1 when none came.
int tcp_accept(int listener, int timeout_ms, std::string* peer);
void tcp_close(int fd);
void set_nonblocking(int fd, bool on);
// Bounds every blocking read on fd to ms milliseconds (0: no bound).
void set_receive_timeout(int fd, int ms);
// Waits up to timeout_ms for fd to become readable.
bool wait_readable(int fd, int timeout_ms);
// Keeps writes to a closed peer from ending the process.
void ignore_broken_pipes();

} // namespace qxtls

#endif
