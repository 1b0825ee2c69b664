// The connection check: resolve, connect, optionally read the banner, time it.
#include "netcomm_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "netsock.h"
#include "qx_netcomm.h"

namespace qxnet {

namespace {

// The check's non-normal states; connection_state passes a failed check's own value through
// unchanged, so these double as the check's return codes.
constexpr uint32_t kStateCheckFailed = 3;
constexpr uint32_t kStateCritical = 2;
constexpr uint32_t kStateWarning = 1;

double seconds_now()
{
    using namespace std::chrono;
    // A steady clock, so measured latencies and deadlines are not moved by changes to the wall
    // clock.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int64_t ms_left(double deadline)
{
    // Truncated to whole milliseconds, and a passed deadline gives 0 rather than a negative wait:
    // 2.7 ms left gives 2.
    const double left = (deadline - seconds_now()) * 1000.0;
    return left > 0 ? static_cast<int64_t>(left) : 0;
}

// The check proper, with the socket library open.
int check_open_session(const NetCommData& nc, char* message, int messagelen, double* connecttime,
                       const qx::StopSignal* stop)
{
    const char* host = nc.checkhost;
    const int port = static_cast<int>(nc.checkport);
    const size_t size = static_cast<size_t>(messagelen);
    std::vector<Address> addrs;
    // A name that gives no address becomes state 3, since nothing could be reached to measure.
    const int found = resolve(host, static_cast<uint16_t>(nc.checkport), addrs, timeout_ms(nc), stop);
    if (found == kStopped)
        return kCheckStopped;
    if (found != 0) {
        std::snprintf(message, size, "Error finding IP for '%s'. Check this.\n", host);
        return kStateCheckFailed;
    }
    // Timing starts after resolution, so the reported latency covers the connect and the optional
    // banner read but not the lookup.
    const double start = seconds_now();
    Socket s = kNoSocket;
    bool no_socket = false;
    // no_socket separates a local failure (no socket could be made for any address, state 3) from
    // a refused or unanswered connect (state 2).
    if (int rc = connect_any(addrs, timeout_ms(nc), stop, &s, &no_socket); rc != 0) {
        if (rc == kStopped)
            return kCheckStopped;
        if (no_socket) {
            std::snprintf(message, size, "Connection to %s:%d socket() rc=%d", host, port, rc);
            return kStateCheckFailed;
        }
        std::snprintf(message, size, "Connection to %s:%d connect() rc=%d", host, port, rc);
        return kStateCritical;
    }
    // With this flag, success also needs at least one byte from the server within the timeout; the
    // bytes themselves are discarded.
    if (nc.flags & NCFLAG_READBANNER) {
        char banner[256];
        int got = 0;
        if (int rc = receive_within(s, banner, sizeof banner, timeout_ms(nc), &got, stop); rc != 0) {
            close_socket(s);
            if (rc == kStopped)
                return kCheckStopped;
            std::snprintf(message, size, "Connection to %s:%d read() rc=%d", host, port, rc);
            return kStateCritical;
        }
        // The server accepted the connection but closed it without sending anything, which is only
        // a warning.
        if (got == 0) {
            std::snprintf(message, size, "Connection to %s:%d read() returned 0 bytes", host, port);
            close_socket(s);
            return kStateWarning;
        }
    }
    // Read before closing, so the close is not counted in the latency.
    const double stopped_at = seconds_now();
    close_socket(s);
    *connecttime = stopped_at - start;
    std::snprintf(message, size, "Connection to %s:%d took %2.6f seconds", host, port, *connecttime);
    return 0;
}

} // namespace

int connect_any(const std::vector<Address>& addrs, int64_t timeout_ms, const qx::StopSignal* stop, Socket* s,
                bool* no_socket)
{
    // One deadline covers every address: with 5000 ms and a first address failing after 4000 ms,
    // the second gets about 1000 ms.
    const double deadline = seconds_now() + static_cast<double>(timeout_ms) / 1000.0;
    int rc = 0;
    *no_socket = true;
    for (const Address& addr : addrs) {
        *s = open_tcp(addr);
        if (*s == kNoSocket) {
            // A socket() error is kept only until a connect has been tried; after that, the
            // connect error is what gets reported.
            if (*no_socket)
                rc = last_error();
            continue;
        }
        *no_socket = false;
        rc = connect_within(*s, addr, ms_left(deadline), stop);
        if (rc == 0)
            return 0;
        close_socket(*s);
        *s = kNoSocket;
        // A stop ends the loop at once instead of trying the remaining addresses.
        if (rc == kStopped)
            return kStopped;
    }
    return rc;
}

int64_t timeout_ms(const NetCommData& nc)
{
    // Example: a timeout of 0 takes the default, and a positive timeout is capped at the maximum;
    // with timeout 2 and crittime 5 the wait becomes 5 plus the margin, so a slow connection can
    // still finish and be measured.
    double seconds = nc.timeout > 0 ? std::min(nc.timeout, NETCOMM_MAX_TIMEOUT) : NETCOMM_DEFAULT_TIMEOUT;
    const double threshold = std::max(nc.warntime, nc.crittime);
    if (threshold > 0)
        seconds = std::max(seconds, threshold + NETCOMM_TIMEOUT_MARGIN);
    constexpr double kLongestMs = 1e15; // keeps the conversion defined; the wait bounds it further
    return static_cast<int64_t>(std::min(seconds * 1000.0, kLongestMs));
}

int check_connection_until(NetCommData* nc, char* message, int messagelen, double* connecttime,
                           const qx::StopSignal* stop)
{
    // Zeroed first, so the caller sees a latency of 0 even when the arguments are rejected.
    if (connecttime != nullptr)
        *connecttime = 0;
    if (nc == nullptr || connecttime == nullptr)
        return 22;
    char scratch[256];
    if (message == nullptr || messagelen <= 0) {
        message = scratch; // the caller wants the state only
        messagelen = sizeof scratch;
    }
    // Keeps the socket library open for the whole check and closes it when the function returns.
    Session session;
    return check_open_session(*nc, message, messagelen, connecttime, stop);
}

uint32_t connection_state(int checkrc, double connecttime, double warntime, double crittime)
{
    if (checkrc != 0)
        return static_cast<uint32_t>(checkrc);
    uint32_t state = 0;
    // Example: with warntime 1 and crittime 2, a time of 1.5 gives 1, and 2.5 gives 2.
    if (warntime != 0 && connecttime >= warntime)
        state = kStateWarning;
    if (crittime != 0 && connecttime >= crittime)
        state = kStateCritical;
    return state;
}

int format_connection_text(char* text, size_t size, int checkrc, const char* message, double connecttime,
                           double warntime, double crittime)
{
    // A failed check measured no time, so its latency is printed as 0.0.
    int n = checkrc != 0
                ? std::snprintf(text, size, "%s|latency=0.0;%2.3f;%2.3f\n", message, warntime, crittime)
                : std::snprintf(text, size, "%s|latency=%2.3f;%2.3f;%2.3f\n", message, connecttime, warntime, crittime);
    // snprintf returns the length it wanted, so this is clamped to what fit: size 10 and a
    // 40-character text give 9, and an encoding error gives 0.
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1);
}

} // namespace qxnet
