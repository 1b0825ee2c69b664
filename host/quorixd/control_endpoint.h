// The platform's side of the control endpoint: a Unix socket on Linux, a
// named pipe on Windows.  One client at a time; every wait is bounded and
// ends when wake() is called.
#ifndef QUORIXD_CONTROL_ENDPOINT_H
#define QUORIXD_CONTROL_ENDPOINT_H

#include <cstddef>
#include <memory>
#include <string>

namespace quorixd {

// The endpoint's address: var/quorixd.sock under QUORIX_HOME, else the
// installed runtime folder's quorixd.sock (/run/quorix); on Windows a pipe
// name, its own for each QUORIX_HOME.
std::string control_address();

class ControlListener {
public:
    ControlListener();
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    // Creates the endpoint, open to the agent's user and group (or
    // Administrators and the service's account) only; false with why, also
    // when another agent answers there.
    bool open(const std::string& address, std::string& why);
    // Waits up to wait_ms for a client; false when none came.
    bool accept(int wait_ms);
    // Whether the connected client may use the endpoint; who names it.
    bool peer_allowed(std::string& who);
    // Reads what the client sent, up to n bytes, within wait_ms: the count,
    // 0 at its end, -1 on an error, a time-out or wake().
    long read(void* buf, size_t n, int wait_ms);
    // Writes all of buf within wait_ms; false otherwise.
    bool write(const void* buf, size_t n, int wait_ms);
    // Ends the connection with the client.
    void hang_up();
    // Makes a waiting accept, read or write return at once (any thread).
    void wake();
    // Removes the endpoint.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// NoAgent: nothing listens at the address; Failed: something is there but
// cannot be reached (permissions, a time-out).
enum class ConnectOutcome { Connected, NoAgent, Failed };

class ControlClient {
public:
    ControlClient();
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // why: the system's reason when not connected.
    ConnectOutcome connect(const std::string& address, std::string& why);
    bool write(const void* buf, size_t n, int wait_ms);
    long read(void* buf, size_t n, int wait_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorixd

#endif
