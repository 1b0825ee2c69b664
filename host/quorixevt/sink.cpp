#include "sink.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json_line.h"
#include "mutex_lock.h"
#include "quorix/event.h"
#include "tcp_socket.h"
#include "tls_context.h"

namespace quorixevt {

namespace {

// Room for two of the largest images, so that one whole image always fits
// after what is left of the previous read.
constexpr size_t kBufferSize = 2 * QUORIX_EVENT_MAX_IMAGE;

constexpr const char* kMalformed = "bad magic, oversized field or a name without its NUL";

} // namespace

Sink::Sink(SSL_CTX* ctx, int listener) : ctx_(ctx), listener_(listener)
{
    pthread_mutex_init(&mutex_, nullptr);
}

Sink::~Sink()
{
    pthread_mutex_destroy(&mutex_);
}

void Sink::log(const std::string& line)
{
    qx::MutexLock lock(mutex_);
    std::fprintf(stderr, "%s quorixevt: %s\n", qxhost::utc_timestamp().c_str(), line.c_str());
    std::fflush(stderr);
}

void Sink::serve()
{
    while (!stopping_.load()) {
        reap_finished();
        std::string peer;
        const int fd = qxtls::tcp_accept(listener_, 200, &peer);
        if (fd < 0)
            continue;
        auto* c = new Connection{this, fd, peer};
        qx::MutexLock lock(mutex_);
        open_fds_.insert(fd);
        pthread_t t;
        if (pthread_create(&t, nullptr, connection_thread, c) == 0) {
            threads_.push_back(t);
        } else {
            open_fds_.erase(fd);
            qxtls::tcp_close(fd);
            delete c;
        }
    }
    {
        qx::MutexLock lock(mutex_);
        for (int fd : open_fds_)
            shutdown(fd, SHUT_RDWR); // ends the reads the connection threads wait in
    }
    for (pthread_t t : threads_)
        pthread_join(t, nullptr);
}

void Sink::reap_finished()
{
    std::vector<pthread_t> ended;
    {
        qx::MutexLock lock(mutex_);
        ended.swap(finished_);
    }
    for (pthread_t t : ended) {
        pthread_join(t, nullptr);
        qx::MutexLock lock(mutex_);
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (pthread_equal(*it, t)) {
                threads_.erase(it);
                break;
            }
        }
    }
}

void Sink::stop()
{
    stopping_.store(true);
}

void* Sink::connection_thread(void* arg)
{
    std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
    c->sink->handle(*c);
    qx::MutexLock lock(c->sink->mutex_);
    c->sink->open_fds_.erase(c->fd);
    qxtls::tcp_close(c->fd);
    c->sink->finished_.push_back(pthread_self());
    return nullptr;
}

long Sink::print_events(const unsigned char* buf, size_t len, unsigned long* count, std::string* why)
{
    size_t used = 0;
    std::string lines;
    for (;;) {
        EventView v;
        const int rc = eventdata_view(buf + used, static_cast<uint32_t>(len - used), 1, &v);
        if (rc == EAGAIN)
            break;
        if (rc != 0) {
            *why = kMalformed;
            used = static_cast<size_t>(-1);
            break;
        }
        lines += qxhost::received_event_json(v);
        lines += '\n';
        used += v.size;
        ++*count;
    }
    if (!lines.empty()) {
        qx::MutexLock lock(mutex_);
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        std::fflush(stdout);
    }
    return used == static_cast<size_t>(-1) ? -1 : static_cast<long>(used);
}

void Sink::handle(Connection& c)
{
    constexpr int kHandshakeMs = 30000; // a client that never completes it does not hold a thread
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c.fd);
    qxtls::set_receive_timeout(c.fd, kHandshakeMs);
    const int accepted = SSL_accept(ssl);
    qxtls::set_receive_timeout(c.fd, 0);
    if (accepted != 1) {
        log("handshake with " + c.peer + " failed: " + qxtls::last_error_text());
        SSL_free(ssl);
        return;
    }
    std::vector<unsigned char> buf(kBufferSize);
    size_t filled = 0;
    unsigned long count = 0;
    std::string why;
    for (;;) {
        size_t got = 0;
        if (SSL_read_ex(ssl, buf.data() + filled, buf.size() - filled, &got) != 1)
            break; // closed by the client or the sink's shutdown
        filled += got;
        const long used = print_events(buf.data(), filled, &count, &why);
        if (used < 0) {
            log("malformed event image from " + c.peer + " (" + why + "), closing the connection");
            break;
        }
        std::memmove(buf.data(), buf.data() + used, filled - static_cast<size_t>(used));
        filled -= static_cast<size_t>(used);
    }
    if (why.empty() && filled != 0)
        log("connection from " + c.peer + " ended inside an event image (" + std::to_string(filled) + " bytes)");
    log("connection from " + c.peer + " closed after " + std::to_string(count) + " events");
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

} // namespace quorixevt
