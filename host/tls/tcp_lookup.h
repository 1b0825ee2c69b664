// The platform's name lookup, and the connect to one address that each
// platform's socket file supplies to tcp_connect.
#ifndef QX_TCP_LOOKUP_H
#define QX_TCP_LOOKUP_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include "tcp_socket.h"

namespace qxtls {

// One address within d: 0 and a non-blocking descriptor in *fd, or
// COMM_ERR_CONNECT (also for a time-out) or COMM_ERR_CANCELLED.
int connect_address(const addrinfo* a, int* fd, const Deadline& d);

} // namespace qxtls

#endif
