#include "sink.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "delivery_frame.h"
#include "json_line.h"
#include "quorix/comm.h"
#include "quorix/event.h"
#include "tcp_socket.h"
#include "tls_context.h"

namespace quorixevt {

namespace {

// Room for an unfinished frame of the largest size and a good read after it.
constexpr size_t kScratchSize = 2 * QUORIX_EVENT_MAX_IMAGE + 16384;
constexpr size_t kOutputFlushAt = 1 << 20;
constexpr size_t kIdleCarry = 4096;
constexpr int kReadsPerTurn = 16;
constexpr int kTickMs = 200; // deadlines and stop are looked at this often
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);

constexpr const char* kMalformed = "bad magic, oversized field or a name without its NUL";

// The limits are whole seconds.
std::string seconds(int ms)
{
    return std::to_string(ms / 1000) + " s";
}

} // namespace

Sink::Sink(SSL_CTX* ctx, int listener, Ledger& ledger, Limits limits)
    : ctx_(ctx), listener_(listener), ledger_(ledger), limits_(limits), scratch_(kScratchSize)
{
}

Sink::~Sink()
{
    close_all();
}

void Sink::close_all()
{
    while (!connections_.empty())
        close_connection(connections_.begin()->first, "");
}

void Sink::log(const std::string& line)
{
    std::fprintf(stderr, "%s quorixevt: %s\n", qxhost::utc_timestamp().c_str(), line.c_str());
    std::fflush(stderr);
}

void Sink::stop()
{
    stopping_.store(true);
}

void Sink::serve()
{
    qxtls::set_nonblocking(listener_, true);
    if (!poller_.valid() || !poller_.add(listener_, false)) {
        log("cannot watch the listening socket: " + std::string(std::strerror(errno)));
        return;
    }
    std::vector<int> ready;
    auto swept = Clock::now();
    while (!stopping_.load()) {
        poller_.wait(kTickMs, ready);
        for (int fd : ready) {
            if (fd == listener_) {
                accept_waiting();
                continue;
            }
            if (auto it = connections_.find(fd); it != connections_.end())
                progress(*it->second);
        }
        if (const auto now = Clock::now(); now - swept >= std::chrono::milliseconds(kTickMs)) {
            sweep(now);
            swept = now;
        }
    }
    close_all();
    poller_.remove(listener_);
}

void Sink::accept_waiting()
{
    for (;;) {
        std::string peer;
        const int fd = qxtls::tcp_accept(listener_, &peer);
        if (fd < 0)
            return;
        if (connections_.size() >= limits_.max_connections) {
            refuse(fd, peer);
            continue;
        }
        SSL* ssl = SSL_new(ctx_);
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || !poller_.add(fd, false)) {
            log("cannot take the connection from " + peer + ": out of resources");
            SSL_free(ssl);
            qxtls::tcp_close(fd);
            continue;
        }
        SSL_set_accept_state(ssl);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->ssl = ssl;
        c->peer = peer;
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.handshake_ms);
        connections_.emplace(fd, std::move(c));
    }
}

// At most one log line a second, with the count as it stands.
void Sink::refuse(int fd, const std::string& peer)
{
    qxtls::tcp_close(fd);
    ++refused_;
    const auto now = Clock::now();
    if (now - refusal_logged_at_ < kRefusalLogInterval)
        return;
    log("refused the connection from " + peer + ": " + std::to_string(limits_.max_connections) +
        " connections are open, the most allowed (" + std::to_string(refused_ - refused_logged_) +
        " refused since the last such line)");
    refused_logged_ = refused_;
    refusal_logged_at_ = now;
}

void Sink::progress(Connection& c)
{
    if (!c.open && (!handshake(c) || !c.open))
        return;
    if (c.ack_blocked && !send_ack(c))
        return;
    if (c.ack_blocked)
        return; // no more reading until the client takes its acknowledgement
    if (!read_frames(c))
        return;
    if (!flush_output()) {
        close_unacknowledged(c);
        return;
    }
    acknowledge(c);
}

// The output refused the lines: the client gets no acknowledgement for them.
void Sink::close_unacknowledged(Connection& c)
{
    close_connection(c.fd, "cannot write events to the output (" + std::string(std::strerror(errno)) +
                               "), closing the connection from " + c.peer + " without acknowledging them");
}

// false when the connection was closed.
bool Sink::handshake(Connection& c)
{
    const int ret = SSL_accept(c.ssl);
    if (ret == 1) {
        c.open = true;
        c.deadline = Clock::now() + std::chrono::milliseconds(limits_.idle_ms);
        wait_for(c, SSL_ERROR_WANT_READ);
        return true;
    }
    const int error = SSL_get_error(c.ssl, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wait_for(c, error);
        return true;
    }
    close_connection(c.fd, "handshake with " + c.peer + " failed: " + qxtls::last_error_text());
    return false;
}

void Sink::wait_for(Connection& c, int ssl_error)
{
    const bool for_write = ssl_error == SSL_ERROR_WANT_WRITE;
    if (for_write != c.waits_to_write) {
        poller_.change(c.fd, for_write);
        c.waits_to_write = for_write;
    }
}

// Reads at most kReadsPerTurn records, so that one busy client does not
// starve the others; the rest waits in the socket, which stays ready.
bool Sink::read_frames(Connection& c)
{
    for (int reads = 0; reads < kReadsPerTurn || SSL_pending(c.ssl) > 0; ++reads) {
        const size_t carried = c.carry.size();
        if (carried != 0)
            std::memcpy(scratch_.data(), c.carry.data(), carried);
        size_t got = 0;
        const int ret = SSL_read_ex(c.ssl, scratch_.data() + carried, scratch_.size() - carried, &got);
        if (ret != 1) {
            const int error = SSL_get_error(c.ssl, ret);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                wait_for(c, error);
                return true;
            }
            ERR_clear_error();
            end_connection(c, carried);
            return false;
        }
        c.deadline = Clock::now() + std::chrono::milliseconds(limits_.idle_ms);
        std::string why;
        const long used = take_frames(c, scratch_.data(), carried + got, &why);
        if (used < 0) {
            if (flush_output())
                record_written(c);
            close_connection(c.fd, "malformed event image from " + c.peer + " (" + why + "), closing the connection");
            return false;
        }
        c.carry.assign(scratch_.begin() + used, scratch_.begin() + static_cast<long>(carried + got));
        if (c.carry.empty() && c.carry.capacity() > kIdleCarry)
            c.carry.shrink_to_fit(); // an idle connection holds no large buffer
        if (out_.size() >= kOutputFlushAt && !flush_output()) {
            close_unacknowledged(c);
            return false;
        }
    }
    return true;
}

// The client closed the connection, or it failed.
void Sink::end_connection(Connection& c, size_t unfinished)
{
    if (!flush_output()) {
        close_unacknowledged(c);
        return;
    }
    record_written(c);
    if (unfinished != 0)
        log("connection from " + c.peer + " ended inside an event image (" + std::to_string(unfinished) + " bytes)");
    std::string line = "connection from " + c.peer + " closed after " + std::to_string(c.count) + " events";
    if (c.duplicates != 0)
        line += " (and " + std::to_string(c.duplicates) + " sent again, already written)";
    close_connection(c.fd, line);
}

long Sink::take_frames(Connection& c, const unsigned char* buf, size_t len, std::string* why)
{
    size_t used = 0;
    for (;;) {
        const qxhost::Frame f = qxhost::read_frame(buf + used, len - used);
        if (f.kind == qxhost::FrameKind::Incomplete)
            return static_cast<long>(used);
        if (f.kind == qxhost::FrameKind::Event) {
            take_event(c, f.event);
        } else if (const char* wrong = take_control(c, f); wrong != nullptr) {
            *why = wrong;
            return -1;
        }
        c.framed = true;
        used += f.size;
    }
}

// A hello or a sequence frame: null, or what is wrong with the frame.
const char* Sink::take_control(Connection& c, const qxhost::Frame& f)
{
    switch (f.kind) {
    case qxhost::FrameKind::Hello:
        if (c.framed)
            return "a hello after the first frame";
        c.said_hello = true;
        if ((f.flags & COMM_ACK_RESEND) != 0 && (c.entry = ledger_.find(f.identity)) == nullptr)
            return "the sequence ledger cannot take a new sender";
        return nullptr;
    case qxhost::FrameKind::Sequence:
        if (!c.said_hello || f.sequence == 0)
            return "a sequence frame without a hello, or of 0";
        c.next_sequence = f.sequence;
        return nullptr;
    default:
        return kMalformed;
    }
}

// An event of a sender that said hello has the next sequence; one at or
// below what is known written is a resend and is not written again.
void Sink::take_event(Connection& c, const EventView& ev)
{
    if (c.said_hello) {
        const uint64_t sequence = c.next_sequence++;
        const uint64_t known = c.entry != nullptr && c.entry->written > c.written ? c.entry->written : c.written;
        if (sequence > c.written)
            c.written = sequence;
        if (sequence <= known) {
            ++c.duplicates;
            return;
        }
    }
    out_ += qxhost::received_event_json(ev);
    out_ += '\n';
    ++c.count;
}

bool Sink::flush_output()
{
    if (out_.empty())
        return true;
    const bool ok = std::fwrite(out_.data(), 1, out_.size(), stdout) == out_.size() && std::fflush(stdout) == 0;
    out_.clear();
    return ok;
}

// Runs once the output holds every event read, so that a restarted sink
// knows them.
void Sink::record_written(Connection& c)
{
    if (c.entry != nullptr && c.written > c.entry->written && !ledger_.record(c.entry, c.written))
        log("cannot record what was written for " + c.peer + " in the sequence ledger: " + std::strerror(errno));
}

// The ledger first, then the acknowledgement; false when the connection
// was closed.
bool Sink::acknowledge(Connection& c)
{
    record_written(c);
    if (!c.said_hello || c.written <= c.acked || c.ack_blocked)
        return true;
    qxhost::put_ack(c.ack, c.written);
    c.ack_sequence = c.written;
    return send_ack(c);
}

// Sends (or sends again) the acknowledgement in c.ack; false when the
// connection was closed.
bool Sink::send_ack(Connection& c)
{
    size_t sent = 0;
    const int ret = SSL_write_ex(c.ssl, c.ack, sizeof c.ack, &sent);
    if (ret == 1) {
        c.acked = c.ack_sequence;
        if (c.ack_blocked) {
            c.ack_blocked = false;
            wait_for(c, SSL_ERROR_WANT_READ);
        }
        return c.written > c.acked ? acknowledge(c) : true;
    }
    const int error = SSL_get_error(c.ssl, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        c.ack_blocked = true;
        wait_for(c, error);
        return true;
    }
    close_connection(c.fd, "cannot send the acknowledgement to " + c.peer + ": " + qxtls::last_error_text());
    return false;
}

void Sink::sweep(Clock::time_point now)
{
    std::vector<int> late;
    for (const auto& [fd, c] : connections_) {
        if (now >= c->deadline)
            late.push_back(fd);
    }
    for (int fd : late) {
        const Connection& c = *connections_.at(fd);
        close_connection(fd, c.open ? "connection from " + c.peer + " sent nothing for " +
                                          seconds(limits_.idle_ms) + ", closing it"
                                    : "handshake with " + c.peer + " not completed within " +
                                          seconds(limits_.handshake_ms) + ", closing the connection");
    }
}

void Sink::close_connection(int fd, const std::string& why)
{
    auto it = connections_.find(fd);
    if (it == connections_.end())
        return;
    Connection& c = *it->second;
    if (c.open)
        SSL_shutdown(c.ssl); // one try: the socket does not block
    SSL_free(c.ssl);
    ERR_clear_error();
    poller_.remove(fd);
    qxtls::tcp_close(fd);
    connections_.erase(it);
    if (!why.empty())
        log(why);
}

} // namespace quorixevt
