// Plain TCP sockets under the TLS transports and the event sink.
#ifndef QX_TCP_SOCKET_H
#define QX_TCP_SOCKET_H

#include <atomic>
#include <chrono>
#include <string>

namespace qxtls {

using Clock = std::chrono::steady_clock;

enum class Ready { Yes, TimedOut, Cancelled };

// Where a wait must end: at a point in time, or at once when *cancelled
// becomes true (looked at every tenth of a second).
struct Deadline {
    Clock::time_point end;
    const std::atomic<bool>* cancelled;
    static Deadline in_ms(int ms, const std::atomic<bool>* cancelled)
    {
        return Deadline{Clock::now() + std::chrono::milliseconds(ms), cancelled};
    }
    // The next slice of the wait in *ms (Ready::Yes), or why it is over.
    Ready next_slice(int* ms) const
    {
        if (cancelled != nullptr && cancelled->load())
            return Ready::Cancelled;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        *ms = static_cast<int>(left < 100 ? left : 100);
        return left > 0 ? Ready::Yes : Ready::TimedOut;
    }
};

// How a transport's step ended.
enum class Io { Done, Failed, Closed, TimedOut, Cancelled };

// The code of a step: 0 when done, COMM_ERR_CANCELLED when cancelled, else
// failure.
int code_of(Io io, int failure);

// Waits for fd to become readable (or writable) within d.
Ready wait_ready(int fd, bool for_write, const Deadline& d);
// The same as the end of a step: Io::Done when ready.
Io wait_io(int fd, bool for_write, const Deadline& d);

// Where a sink named in the configuration listens: "name:port" and
// "[address]:port" give the port beside the host (a sink that does not
// listen on the default one); any other text is a host reached on port.
struct Endpoint {
    std::string host;
    int port;
};
Endpoint endpoint_of(const char* host, int port);

// Connects to host:port within d, trying every address of the name in
// turn: 0 and a non-blocking descriptor in *fd; COMM_ERR_RESOLVE,
// COMM_ERR_CONNECT (also for a time-out) or COMM_ERR_CANCELLED.
int tcp_connect(const char* host, int port, int* fd, const Deadline& d);

// Why the calling thread's last connect failed, in words ("" after one
// that worked): set by tcp_connect and by the transport's handshake.
void set_failure(std::string why);
const char* failure();
void tcp_close(int fd);
void set_nonblocking(int fd, bool on);
// Keeps writes to a closed peer from ending the process.
void ignore_broken_pipes();

// The listening side, for the sink (POSIX only).
// A listening socket on every address at port (0: any free port); -1 on
// failure.  *bound receives the port.
int tcp_listen(int port, int* bound);
// The same on one address (a name or a numeric address; empty: every
// address).
int tcp_listen_at(const std::string& address, int port, int* bound);
// Accepts a waiting connection, non-blocking: its descriptor, -1 when none
// is waiting.
int tcp_accept(int listener, std::string* peer);
// Raises the limit of open descriptors to what the system allows; the limit.
long raise_descriptor_limit();

} // namespace qxtls

#endif
