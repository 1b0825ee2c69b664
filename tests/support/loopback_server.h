// A TCP server on the loopback interface for tests, with one behaviour for
// every connection it accepts.
#ifndef QX_TEST_LOOPBACK_SERVER_H
#define QX_TEST_LOOPBACK_SERVER_H

#include <string>

#include "quorix/quorix_portable.h"

namespace qxtest {

class LoopbackServer {
public:
    enum class Behaviour {
        Hold,          // accept and keep the connection open, silent
        Close,         // accept and close at once
        GreetAfter,    // accept, wait delay_ms, send a greeting
        NeverAccept,   // listen with the smallest backlog and never accept
    };

    // ipv6: listen on ::1 instead of 127.0.0.1; port 0: any free port.
    explicit LoopbackServer(Behaviour behaviour, int delay_ms = 0, bool ipv6 = false, int port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    bool ok() const { return listener_ >= 0; }

    // A port on which nothing listens (bound once, then released).
    static int closed_port();

private:
    static void* serve(void* self);

    Behaviour behaviour_;
    int delay_ms_;
    int listener_ = -1;
    int port_ = 0;
    int stop_pipe_[2] = {-1, -1};
    pthread_t thread_{};
    bool running_ = false;
};

} // namespace qxtest

#endif
