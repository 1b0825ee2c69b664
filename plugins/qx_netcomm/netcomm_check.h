// The pure parts of the connection check: the state a latency gives and the
// event text.
#ifndef QX_NETCOMM_CHECK_H
#define QX_NETCOMM_CHECK_H

#include <cstddef>
#include <cstdint>

#include <vector>

#include "netsock.h"
#include "qx_netcomm.h"
#include "stop_signal.h"

namespace qxnet {

// What check_connection_until returns when stop was requested mid-check.
constexpr int kCheckStopped = -1;

// check_connection, with its socket waits also ended by stop (may be null).
int check_connection_until(NetCommData* nc, char* message, int messagelen, double* connecttime,
                           const qx::StopSignal* stop);

// Connects to the addresses in turn (the resolver's order), all within
// timeout_ms: 0 with *s set, kStopped, or the error of the last address
// tried (*no_socket tells that no socket could be made for any of them).
int connect_any(const std::vector<Address>& addrs, int64_t timeout_ms, const qx::StopSignal* stop, Socket* s,
                bool* no_socket);

// The bound of each socket wait of nc's check, in milliseconds.
int64_t timeout_ms(const NetCommData& nc);

// The check's state from check_connection's result and the measured time:
// a failed check keeps its own state; a successful one is 1 from warntime
// and 2 from crittime on (0 disables either; the critical test wins).
uint32_t connection_state(int checkrc, double connecttime, double warntime, double crittime);

// message|latency=...;warn;crit\n into text; returns the text's length.
int format_connection_text(char* text, size_t size, int checkrc, const char* message, double connecttime,
                           double warntime, double crittime);

} // namespace qxnet

#endif
