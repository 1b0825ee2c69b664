// The event sink: accepts TLS connections from clients with a certificate of
// its CA, reads back-to-back event wire images and prints each event as one
// JSON line.
#ifndef QUORIXEVT_SINK_H
#define QUORIXEVT_SINK_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "quorix/quorix_portable.h"

namespace quorixevt {

class Sink {
public:
    Sink(SSL_CTX* ctx, int listener);
    ~Sink();
    // Serves until stop() is called; then ends every connection.
    void serve();
    void stop();

private:
    struct Connection {
        Sink* sink;
        int fd;
        std::string peer;
    };
    static void* connection_thread(void* arg);
    void handle(Connection& c);
    // Prints the complete images at the start of buf; the bytes they used,
    // or -1 for a malformed image (what is wrong in why).
    long print_events(const unsigned char* buf, size_t len, unsigned long* count, std::string* why);
    void log(const std::string& line);
    // Joins the connection threads that have ended.
    void reap_finished();

    SSL_CTX* ctx_;
    int listener_;
    std::atomic<bool> stopping_{false};
    pthread_mutex_t mutex_;
    std::set<int> open_fds_;
    std::vector<pthread_t> threads_;  // running or not yet joined
    std::vector<pthread_t> finished_; // ended, to be joined
};

} // namespace quorixevt

#endif
