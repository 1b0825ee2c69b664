// The platform's name lookup, as the connection check needs it: bounded in
// time and ended by the stop signal.
#ifndef QX_NETCOMM_NETSOCK_LOOKUP_H
#define QX_NETCOMM_NETSOCK_LOOKUP_H

#include <cstdint>
#include <functional>

#include "stop_signal.h"

struct addrinfo;

namespace qxnet {

// Looks up host (either family, TCP).  0 after answer was called with the
// resolver's list; kNoAddress when the name gives none or the lookup did not
// answer within timeout_ms; kStopped when stop (may be null) was requested
// first.
int lookup(const char* host, int64_t timeout_ms, const qx::StopSignal* stop,
           const std::function<void(const addrinfo*)>& answer);

} // namespace qxnet

#endif
