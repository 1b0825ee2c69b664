// The platform's sockets, as the connection check uses them.
#ifndef QX_NETCOMM_NETSOCK_H
#define QX_NETCOMM_NETSOCK_H

#include <cstdint>
#include <vector>

#include "stop_signal.h"

namespace qxnet {

// Holds the socket library open for its lifetime (Winsock needs it).
class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

struct Address {
    unsigned char storage[128]; // a sockaddr of either family
    int length = 0;
    int family = 0;
};

// What the waits below return when stop was requested before they ended.
constexpr int kStopped = -1;
// What resolve returns for a name that gives no address.
constexpr int kNoAddress = -2;

// Resolves host: every address of the name (either family) in the
// resolver's order, each with port in network order.  0, kNoAddress (also
// when the lookup does not answer within timeout_ms), or kStopped when stop
// (may be null) was requested first: a lookup never holds the stop.
int resolve(const char* host, uint16_t port, std::vector<Address>& out, int64_t timeout_ms,
            const qx::StopSignal* stop = nullptr);

// The platform's last socket error code (errno, WSAGetLastError()).
int last_error();

using Socket = intptr_t;
constexpr Socket kNoSocket = -1;

// A TCP socket of the address's family; kNoSocket on failure.
Socket open_tcp(const Address& addr);

// 0, or the error code: the platform's time-out code when the connection
// was not made within timeout_ms, kStopped when stop (may be null) was
// requested first.
int connect_within(Socket s, const Address& addr, int64_t timeout_ms, const qx::StopSignal* stop = nullptr);
// Reads once (up to size bytes) within timeout_ms: 0 with *got set, or the
// error code (the time-out code when nothing came, kStopped as above).
int receive_within(Socket s, char* buf, int size, int64_t timeout_ms, int* got,
                   const qx::StopSignal* stop = nullptr);
void close_socket(Socket s);

} // namespace qxnet

#endif
