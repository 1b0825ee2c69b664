// The thread that serves the control endpoint: one client at a time, each
// with a bounded time to send its request and take its reply, so a stuck or
// slow client holds the others up for seconds at most and never holds the
// agent.
#ifndef QUORIXD_CONTROL_SERVER_H
#define QUORIXD_CONTROL_SERVER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control_endpoint.h"
#include "control_frame.h"
#include "quorix/quorix_portable.h"

namespace quorixd {

struct ControlReply {
    uint32_t outcome = 0;
    std::string body;
};

class ControlServer {
public:
    using Handler = std::function<ControlReply(ControlKind kind, std::string_view payload)>;
    using LogFn = std::function<void(const std::string&)>;

    ControlServer(Handler handler, LogFn log);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Opens the endpoint at address and starts the thread; false with a log
    // line.
    bool start(const std::string& address);
    // Ends the thread (a request in progress is cut short, a handler running
    // finishes) and removes the endpoint.  Safe to call twice.
    void stop();

private:
    static void* run(void* self);
    void loop();
    void serve_client();
    // The request's frame, read within the request's time; false when none
    // came whole (logged when it was malformed).
    bool read_request(std::string& buffer, ControlFrame& frame, const std::string& who);
    void reply(uint32_t outcome, std::string_view body);

    Handler handler_;
    LogFn log_;
    ControlListener listener_;
    std::atomic<bool> stopping_{false};
    pthread_t thread_{};
    bool running_ = false;
};

// Sends one request to the agent at address and waits for its reply.
enum class RequestResult { Answered, NoAgent, Failed };
RequestResult control_request(const std::string& address, ControlKind kind, std::string_view payload,
                              uint32_t& outcome, std::string& body, std::string& why);

} // namespace quorixd

#endif
