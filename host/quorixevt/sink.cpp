#include "sink.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "delivery_frame.h"
#include "json_line.h"
#include "quorix/comm.h"
#include "quorix/event.h"
#include "stream_names.h"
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
constexpr auto kPauseLogAfter = std::chrono::seconds(1);
// A sender's queue this long stops the reading of its connections; half
// of it starts it again.
constexpr size_t kQueueHoldAt = 256;
// Events of one sender waiting for the stream's confirmation at once.  One:
// when a stream's leader changes, an event in flight can be lost while the
// next one of the same sender goes in, and sent again it lands after it.
// With more (32 was tried), the kill tests found such events out of order.
constexpr size_t kSenderWindow = 1;
// Confirmed events of a sender recorded and acknowledged together.
constexpr uint64_t kSettleEvery = 16;

constexpr const char* kMalformed = "bad magic, oversized field or a name without its NUL";
// A sequence this far beyond what the sender's key has written, or this
// near the end of the range, is no sender's queue: a corrupt or hostile
// number, refused rather than taken as written.
constexpr uint64_t kMostAhead = uint64_t{1} << 40;
constexpr uint64_t kHighestSequence = uint64_t{1} << 62;

// "192.0.2.1 port 4433" -> "192.0.2.1"
std::string address_of(const std::string& peer)
{
    return peer.substr(0, peer.rfind(" port "));
}

// SHA-256 of the client's certificate: its ledger key starts with it.
std::string fingerprint_of(SSL* ssl)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509* cert = SSL_get0_peer_certificate(ssl);
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1)
        return std::string();
    return std::string(reinterpret_cast<char*>(md), len);
}

// The limits are whole seconds.
std::string seconds(int ms)
{
    return std::to_string(ms / 1000) + " s";
}

// Random hexadecimal, to tell this sink's names from another's.
std::string random_name()
{
    unsigned char bytes[8] = {};
    RAND_bytes(bytes, sizeof bytes);
    std::string out;
    for (unsigned char b : bytes)
        out += "0123456789abcdef"[b >> 4], out += "0123456789abcdef"[b & 15];
    return out;
}

} // namespace

Sink::Sink(SSL_CTX* ctx, int listener, Ledger& ledger, Output& output, Limits limits, Stream* stream)
    : ctx_(ctx), listener_(listener), ledger_(ledger), output_(output), limits_(limits), scratch_(kScratchSize),
      today_(Ledger::day_now()), stream_(stream), instance_(random_name())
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
    if (stream_ != nullptr && !poller_.add(stream_->wake_descriptor(), false)) {
        log("cannot watch the stream's confirmations: " + std::string(std::strerror(errno)));
        return;
    }
    std::vector<int> ready;
    auto swept = Clock::now();
    figures_.turned_ms.store(SinkFigures::now_ms());
    figures_.serving.store(true);
    while (!stopping_.load()) {
        figures_.turned_ms.store(SinkFigures::now_ms());
        figures_.paused.store(paused_);
        if (stream_ != nullptr && !stream_ready()) {
            wait_for_stream();
        } else {
            poller_.wait(kTickMs, ready);
            for (int fd : ready) {
                if (fd == listener_) {
                    accept_waiting();
                    continue;
                }
                if (stream_ != nullptr && fd == stream_->wake_descriptor()) {
                    take_stream_done();
                    continue;
                }
                if (stream_ != nullptr && !stream_ready())
                    break; // the rest stays ready for after the pause
                if (auto it = connections_.find(fd); it != connections_.end())
                    progress(*it->second);
            }
        }
        if (const auto now = Clock::now(); now - swept >= std::chrono::milliseconds(kTickMs)) {
            sweep(now);
            swept = now;
            today_ = Ledger::day_now();
            keep_ledger_files();
        }
    }
    figures_.serving.store(false);
    close_all();
    poller_.remove(listener_);
    if (stream_ != nullptr)
        poller_.remove(stream_->wake_descriptor());
}

// The ledger's files deleted, replaced or cut under the sink are written anew
// (at most a line a second while that fails).
void Sink::keep_ledger_files()
{
    std::string why;
    bool rewritten = false;
    const bool kept = ledger_.keep_files(today_, &why, &rewritten);
    if (!rewritten || (!kept && Clock::now() - ledger_failure_logged_at_ < kRefusalLogInterval))
        return;
    if (kept) {
        log("the sequence ledger's files were deleted, replaced or cut: wrote them anew");
        return;
    }
    log("the sequence ledger's files were deleted, replaced or cut and cannot be written anew: " + why);
    ledger_failure_logged_at_ = Clock::now();
}

void Sink::accept_waiting()
{
    for (;;) {
        std::string peer;
        const int fd = qxtls::tcp_accept(listener_, &peer);
        if (fd < 0)
            return;
        const std::string address = address_of(peer);
        make_handshake_room(address);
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
        c->address = address;
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.handshake_ms);
        c->serial = ++serials_;
        handshake_order_.emplace_back(fd, c->serial);
        connections_.emplace(fd, std::move(c));
        ++handshaking_;
        ++handshaking_from_[address];
        figures_.connections.fetch_add(1, std::memory_order_relaxed);
        count_open();
    }
}

void Sink::count_open()
{
    figures_.open.store(open_, std::memory_order_relaxed);
    figures_.handshaking.store(handshaking_, std::memory_order_relaxed);
}

void Sink::refuse(int fd, const std::string& peer, size_t most, const char* what)
{
    figures_.refused(Refusal::connection_limit);
    qxtls::tcp_close(fd);
    log_crowding("refused the connection from " + peer, most, what);
}

// At most one log line a second, with the count as it stands.
void Sink::log_crowding(const std::string& done, size_t most, const char* what)
{
    ++refused_;
    const auto now = Clock::now();
    if (now - refusal_logged_at_ < kRefusalLogInterval)
        return;
    log(done + ": " + std::to_string(most) + " " + what + " are open, the most allowed (" +
        std::to_string(refused_ - refused_logged_) + " refused or ended since the last such line)");
    refused_logged_ = refused_;
    refusal_logged_at_ = now;
}

bool Sink::in_handshake(int fd, uint64_t serial) const
{
    const auto it = connections_.find(fd);
    return it != connections_.end() && it->second->serial == serial && !it->second->open;
}

// When the room for handshakes is full, in all or for this address, the
// oldest handshake in it is ended: silent or dripping connections are
// pushed out by newcomers instead of keeping agents out until their
// deadline.
void Sink::make_handshake_room(const std::string& address)
{
    while (!handshake_order_.empty() && !in_handshake(handshake_order_.front().first, handshake_order_.front().second))
        handshake_order_.pop_front();
    const auto from = handshaking_from_.find(address);
    const bool address_full = from != handshaking_from_.end() && from->second >= limits_.max_handshakes_per_address;
    if (!address_full && handshaking_ < limits_.max_handshakes)
        return;
    for (const auto& [fd, serial] : handshake_order_) {
        if (!in_handshake(fd, serial) || (address_full && connections_.at(fd)->address != address))
            continue;
        const std::string peer = connections_.at(fd)->peer;
        figures_.refused(Refusal::handshake_room);
        close_connection(fd, "");
        log_crowding("ended the handshake with " + peer + " to make room",
                     address_full ? limits_.max_handshakes_per_address : limits_.max_handshakes,
                     address_full ? "connections from this address in their handshake" : "connections in their handshake");
        return;
    }
}

// A connection whose handshake is done takes a place among the open ones,
// or is refused when none is left.  false when it was closed.
bool Sink::admit_open(Connection& c)
{
    --handshaking_;
    if (auto it = handshaking_from_.find(c.address); it != handshaking_from_.end() && --it->second == 0)
        handshaking_from_.erase(it);
    if (open_ >= limits_.max_connections) {
        const int fd = c.fd;
        const std::string peer = c.peer;
        SSL_free(c.ssl);
        ERR_clear_error();
        poller_.remove(fd);
        connections_.erase(fd); // c is gone
        refuse(fd, peer, limits_.max_connections, "connections");
        count_open();
        return false;
    }
    ++open_;
    count_open();
    c.open = true;
    c.fingerprint = fingerprint_of(c.ssl);
    return true;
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
    hold_if_full(c);
    if (std::string why; !commit(c, &why)) {
        close_unacknowledged(c, why);
        return;
    }
    acknowledge(c);
}

// The batch is not whole in the output and the ledger: the client gets no
// acknowledgement for it and sends it again.
void Sink::close_unacknowledged(Connection& c, const std::string& why)
{
    close_connection(c.fd, why + ", closing the connection from " + c.peer + " without acknowledging its events");
}

// false when the connection was closed.
bool Sink::handshake(Connection& c)
{
    const int ret = SSL_accept(c.ssl);
    if (ret == 1) {
        if (!admit_open(c))
            return false;
        c.deadline = Clock::now() + std::chrono::milliseconds(limits_.idle_ms);
        wait_for(c, SSL_ERROR_WANT_READ);
        return true;
    }
    const int error = SSL_get_error(c.ssl, ret);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wait_for(c, error);
        return true;
    }
    figures_.refused(Refusal::handshake_failed);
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
        Verdict verdict = Verdict::ok;
        const long used = take_frames(c, scratch_.data(), carried + got, &verdict, &why);
        if (used < 0) {
            std::string unwritten;
            if (!commit(c, &unwritten)) {
                close_unacknowledged(c, unwritten);
                return false;
            }
            if (verdict == Verdict::unwritten) {
                close_unacknowledged(c, why);
                return false;
            }
            acknowledge(c); // what came before the bad frame is written
            if (connections_.count(c.fd) == 0)
                return false;
            figures_.refused(verdict == Verdict::refused ? Refusal::sequence : Refusal::malformed);
            close_connection(c.fd, verdict == Verdict::refused
                                       ? "refused " + c.peer + ": " + why + ", closing the connection"
                                       : "malformed event image from " + c.peer + " (" + why + "), closing the connection");
            return false;
        }
        keep_unfinished(c, scratch_.data() + used, carried + got - static_cast<size_t>(used));
        if (out_.size() >= kOutputFlushAt) {
            if (std::string unwritten; !commit(c, &unwritten)) {
                close_unacknowledged(c, unwritten);
                return false;
            }
        }
    }
    return true;
}

// The start of an unfinished frame, in a buffer of its own size: an idle
// or slow connection holds no more than what it sent.
void Sink::keep_unfinished(Connection& c, const unsigned char* data, size_t size)
{
    if (c.carry.capacity() > 2 * size + kIdleCarry)
        std::vector<unsigned char>().swap(c.carry);
    c.carry.assign(data, data + size);
}

// The client closed the connection, or it failed.
void Sink::end_connection(Connection& c, size_t unfinished)
{
    if (std::string why; !commit(c, &why)) {
        close_unacknowledged(c, why);
        return;
    }
    if (unfinished != 0)
        log("connection from " + c.peer + " ended inside an event image (" + std::to_string(unfinished) + " bytes)");
    std::string line = "connection from " + c.peer + " closed after " + std::to_string(c.count) + " events";
    if (c.duplicates != 0)
        line += " (and " + std::to_string(c.duplicates) + " sent again, already written)";
    close_connection(c.fd, line);
}

long Sink::take_frames(Connection& c, const unsigned char* buf, size_t len, Verdict* verdict, std::string* why)
{
    size_t used = 0;
    for (;;) {
        const qxhost::Frame f = qxhost::read_frame(buf + used, len - used);
        if (f.kind == qxhost::FrameKind::Incomplete)
            return static_cast<long>(used);
        if (f.kind == qxhost::FrameKind::Event) {
            if (c.said_hello && (*verdict = take_sequence(c, c.next_sequence, why)) != Verdict::ok)
                return -1;
            if (!take_event(c, f.event, why)) {
                *verdict = Verdict::unwritten;
                return -1;
            }
        } else if ((*verdict = take_control(c, f, why)) != Verdict::ok) {
            return -1;
        }
        c.framed = true;
        used += f.size;
    }
}

// A hello or a sequence frame.
Sink::Verdict Sink::take_control(Connection& c, const qxhost::Frame& f, std::string* why)
{
    switch (f.kind) {
    case qxhost::FrameKind::Hello:
        if (c.framed) {
            *why = "a hello after the first frame";
            return Verdict::malformed;
        }
        return take_hello(c, f, why);
    case qxhost::FrameKind::Sequence:
        if (!c.said_hello || f.sequence == 0) {
            *why = "a sequence frame without a hello, or of 0";
            return Verdict::malformed;
        }
        return take_sequence(c, f.sequence, why);
    default:
        *why = kMalformed;
        return Verdict::malformed;
    }
}

// A resending sender's ledger key holds its certificate's fingerprint:
// another client that says the same identity has a key of its own.
Sink::Verdict Sink::take_hello(Connection& c, const qxhost::Frame& f, std::string* why)
{
    c.said_hello = true;
    if ((f.flags & COMM_ACK_RESEND) == 0)
        return name_sender(c, std::string(), why);
    if (c.fingerprint.empty()) {
        *why = "its certificate has no fingerprint";
        return Verdict::refused;
    }
    const std::string key = Ledger::key_of(c.fingerprint, f.identity);
    c.entry = ledger_.find(key, today_, why);
    if (c.entry == nullptr)
        return Verdict::refused;
    ++c.entry->users;
    return name_sender(c, key, why);
}

// The sequence of the next event, if it is one a sender could have.
Sink::Verdict Sink::take_sequence(Connection& c, uint64_t sequence, std::string* why)
{
    const uint64_t known = c.entry != nullptr ? c.entry->written : 0;
    if (sequence >= kHighestSequence || sequence - std::min(sequence, known) > kMostAhead) {
        *why = "a sequence of " + std::to_string(sequence) + " where " + std::to_string(known) +
               " is written: not one a sender's queue could hold";
        return Verdict::refused;
    }
    c.next_sequence = sequence;
    return Verdict::ok;
}

// An event of a sender that said hello has the next sequence; one at or
// below what is known written is a resend and is not written again.
bool Sink::take_event(Connection& c, const EventView& ev, std::string* why)
{
    uint64_t sequence = 0;
    if (c.said_hello) {
        sequence = c.next_sequence++;
        const uint64_t known = c.entry != nullptr && c.entry->written > c.written ? c.entry->written : c.written;
        if (sequence <= known) {
            c.written = std::max(c.written, sequence);
            ++c.duplicates;
            figures_.events_resent.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    }
    if (stream_ == nullptr) {
        out_ += qxhost::received_event_json(ev);
        out_ += '\n';
        ++out_events_;
    } else if (c.sender.empty()) {
        if (!stream_->publish(ev.host != nullptr ? ev.host : "", qxhost::received_event_json(ev), "", 0, why))
            return false;
        figures_.events_published.fetch_add(1, std::memory_order_relaxed);
    } else {
        Sender& s = senders_[c.sender];
        s.queue.push_back(Queued{sequence, ev.host != nullptr ? ev.host : "", qxhost::received_event_json(ev)});
        if (!publish_window(c.sender, s, why))
            return false;
    }
    c.written = std::max(c.written, sequence);
    ++c.count;
    return true;
}

bool Sink::commit(Connection& c, std::string* why)
{
    if (stream_ != nullptr)
        return true; // the ledger follows the stream's confirmations
    const bool recorded = c.entry == nullptr || c.written <= c.entry->written;
    if (out_.empty() && recorded)
        return true;
    if (!out_.empty() && !follow_output(why)) {
        drop_batch();
        return false;
    }
    if (!out_.empty() && !output_.append(out_)) {
        *why = "cannot write events to the output (" + std::string(std::strerror(errno)) + ")";
        drop_batch();
        return false;
    }
    const size_t written = out_.size();
    const uint64_t lines = out_events_;
    out_.clear();
    out_events_ = 0;
    // An owned output's every batch is recorded with its length: a restart
    // keeps exactly what was recorded.  Standard output records only the
    // sequences of resending senders.
    if (!output_.owned() && recorded) {
        count_written(lines, written);
        return true;
    }
    const uint64_t after = output_.length();
    std::string refused;
    if (ledger_.record(recorded ? nullptr : c.entry, c.written, output_.owned() && written != 0 ? &after : nullptr,
                       today_, &refused)) {
        count_written(lines, written);
        return true;
    }
    if (output_.owned())
        output_.cut_to(after - written); // not recorded: not kept
    count_output_error();

    *why = "cannot record what was written in the sequence ledger (" + refused + ")";
    return false;
}

// A batch the output did not take: not written, not acknowledged.
void Sink::drop_batch()
{
    out_.clear();
    out_events_ = 0;
    count_output_error();
}

void Sink::count_output_error()
{
    figures_.output_errors.fetch_add(1, std::memory_order_relaxed);
    figures_.output_failing.store(true);
}

void Sink::count_written(uint64_t lines, uint64_t bytes)
{
    figures_.events_written.fetch_add(lines, std::memory_order_relaxed);
    figures_.output_bytes.fetch_add(bytes, std::memory_order_relaxed);
    figures_.output_failing.store(false);
}

// The owned output under its name, and known to the ledger, before a batch
// goes in: a batch is never written into a file renamed or deleted under the
// sink, nor into one whose length the ledger does not follow.
bool Sink::follow_output(std::string* why)
{
    if (!output_.owned())
        return true;
    std::string failed;
    if (!output_.follow_name(&failed)) {
        *why = "cannot open the output again after it was moved (" + failed + ")";
        return false;
    }
    const OutputMark& mark = ledger_.output();
    if (mark.known && mark.id == output_.id())
        return true;
    if (!ledger_.record_output(output_.id(), output_.length(), &failed)) {
        *why = "cannot record the new output in the sequence ledger (" + failed + ")";
        return false;
    }
    log("the output was moved or deleted: writing into a new file under its name");
    return true;
}

// Acknowledges what is committed; false when the connection was closed.
bool Sink::acknowledge(Connection& c)
{
    const uint64_t through = acknowledgeable(c);
    if (!c.said_hello || through <= c.acked || c.ack_blocked)
        return true;
    qxhost::put_ack(c.ack, through);
    c.ack_sequence = through;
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
        figures_.acknowledgements.fetch_add(1, std::memory_order_relaxed);
        if (c.ack_blocked) {
            c.ack_blocked = false;
            wait_for(c, SSL_ERROR_WANT_READ);
        }
        return acknowledgeable(c) > c.acked ? acknowledge(c) : true;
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
    if (stream_ != nullptr)
        settle_all();
    std::vector<int> late;
    for (const auto& [fd, c] : connections_) {
        // A connection not read while the stream is away, or while its
        // sender's queue is full, is not idle.
        if (now >= c->deadline && !(c->open && (paused_ || c->held)))
            late.push_back(fd);
    }
    for (int fd : late) {
        const Connection& c = *connections_.at(fd);
        figures_.refused(c.open ? Refusal::idle : Refusal::handshake_timeout);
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
    if (c.open) {
        SSL_shutdown(c.ssl); // one try: the socket does not block
        --open_;
    } else if (auto from = handshaking_from_.find(c.address); from != handshaking_from_.end()) {
        --handshaking_;
        if (--from->second == 0)
            handshaking_from_.erase(from);
    }
    if (c.entry != nullptr)
        --c.entry->users;
    drop_sender(c);
    SSL_free(c.ssl);
    ERR_clear_error();
    poller_.remove(fd);
    qxtls::tcp_close(fd);
    connections_.erase(it);
    count_open();
    if (!why.empty())
        log(why);
}

uint64_t Sink::acknowledgeable(const Connection& c) const
{
    if (stream_ == nullptr)
        return c.written;
    // What the stream holds of what this connection sent.
    return c.sender.empty() ? 0 : std::min(c.written, progress_.confirmed(c.sender));
}

// A sender's name in the stream: for one that resends, from its ledger key,
// with what the shared ledger says it has in the stream; for another, one
// of this connection's own.
Sink::Verdict Sink::name_sender(Connection& c, const std::string& key, std::string* why)
{
    if (stream_ == nullptr)
        return Verdict::ok;
    if (key.empty()) {
        c.sender = "s" + instance_ + "-" + std::to_string(++serial_);
    } else {
        c.sender = sender_name(key);
        uint64_t shared = 0;
        if (!stream_->written(c.sender, &shared, why))
            return Verdict::refused;
        if (shared > c.entry->written && !ledger_.record(c.entry, shared, nullptr, today_, why))
            return Verdict::refused;
        progress_.start(c.sender, c.entry->written);
    }
    Sender& s = senders_[c.sender];
    s.key = key;
    s.fds.push_back(c.fd);
    return Verdict::ok;
}

bool Sink::publish_window(const std::string& name, Sender& s, std::string* why)
{
    // What the stream confirmed meanwhile (through another connection of
    // the sender) is not sent again.
    const uint64_t known = s.key.empty() ? 0 : progress_.confirmed(name);
    while (!s.queue.empty() && s.queue.front().sequence <= known)
        s.queue.pop_front();
    bool taken = true;
    while (!s.queue.empty() && progress_.waiting(name) < kSenderWindow) {
        const Queued& q = s.queue.front();
        if (!(taken = stream_->publish(q.host, q.line, name, q.sequence, why)))
            break;
        progress_.published(name, q.sequence);
        figures_.events_published.fetch_add(1, std::memory_order_relaxed);
        s.queue.pop_front();
    }
    if (s.queue.size() <= kQueueHoldAt / 2)
        release_held(s);
    return taken;
}

void Sink::hold_if_full(Connection& c)
{
    if (stream_ == nullptr || c.held || c.sender.empty())
        return;
    auto it = senders_.find(c.sender);
    if (it == senders_.end() || it->second.queue.size() < kQueueHoldAt)
        return;
    poller_.remove(c.fd);
    c.held = true;
}

void Sink::release_held(Sender& s)
{
    for (int fd : s.fds) {
        auto it = connections_.find(fd);
        if (it == connections_.end() || !it->second->held)
            continue;
        it->second->held = false;
        poller_.add(fd, it->second->waits_to_write);
    }
}

void Sink::drop_sender(Connection& c)
{
    auto it = senders_.find(c.sender);
    if (it == senders_.end())
        return;
    std::vector<int>& fds = it->second.fds;
    fds.erase(std::remove(fds.begin(), fds.end(), c.fd), fds.end());
    if (fds.empty())
        it->second.queue.clear(); // not acknowledged: sent again
    if (fds.empty() && progress_.waiting(c.sender) == 0) {
        record_confirmed(c.sender, it->second);
        progress_.forget(c.sender);
        senders_.erase(it);
    }
}

bool Sink::stream_ready()
{
    if (stream_->ready(&pause_why_)) {
        if (paused_) {
            const auto now = Clock::now();
            if (now - paused_since_ >= kPauseLogAfter) {
                log("reading from senders again after " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - paused_since_).count()) +
                    " ms");
                // Connections waited on us, not the other way round.
                for (auto& [fd, c] : connections_) {
                    if (c->open)
                        c->deadline = std::max(c->deadline, now + std::chrono::milliseconds(limits_.idle_ms));
                }
            }
            paused_ = false;
        }
        return true;
    }
    return false;
}

// Reads from no sender until the stream can take events; says why once a
// second at most, when it lasts.
void Sink::wait_for_stream()
{
    const auto now = Clock::now();
    if (!paused_) {
        paused_ = true;
        paused_since_ = now;
    }
    if (now - paused_since_ >= kPauseLogAfter && now - pause_logged_at_ >= kPauseLogAfter) {
        log("not reading from senders: " + pause_why_);
        pause_logged_at_ = now;
    }
    pollfd p{stream_->wake_descriptor(), POLLIN, 0};
    poll(&p, 1, kTickMs);
    take_stream_done();
}

void Sink::take_stream_done()
{
    if (std::vector<StreamDone> refused; stream_->take_lost(refused)) {
        log("connected to NATS again: what waited for the stream's confirmation is published again");
        for (const StreamDone& d : refused) {
            if (!d.sender.empty())
                stream_failed(d.sender, d.why);
            else
                ++unnamed_failures_;
        }
    }
    std::vector<StreamDone> done;
    stream_->take_done(done);
    std::unordered_map<std::string, uint64_t> moved;
    for (const StreamDone& d : done) {
        if (d.ok && !d.sender.empty()) {
            note_order(d);
            if (uint64_t through = 0; progress_.confirm(d.sender, d.sequence, &through))
                moved[d.sender] = through;
            if (auto it = senders_.find(d.sender); it != senders_.end()) {
                if (std::string why; !publish_window(d.sender, it->second, &why))
                    stream_failed(d.sender, why);
            }
        } else if (!d.ok && !d.sender.empty()) {
            stream_failed(d.sender, d.why);
        } else if (!d.ok && !d.why.empty()) { // not a mere wake-up
            ++unnamed_failures_;
        }
    }
    for (const auto& [sender, through] : moved)
        confirmed(sender, through);
    const auto now = Clock::now();
    if ((stream_closed_ != 0 || unnamed_failures_ != 0) && now - stream_failure_logged_at_ >= kRefusalLogInterval) {
        log("the stream did not confirm events: closed " + std::to_string(stream_closed_) +
            " connections without acknowledging them (their senders send them again), lost " +
            std::to_string(unnamed_failures_) + " of senders that do not resend (" + stream_failure_why_ + ")");
        stream_closed_ = unnamed_failures_ = 0;
        stream_failure_logged_at_ = now;
    }
    if (out_of_order_ != 0 && now - order_logged_at_ >= kRefusalLogInterval) {
        log("the stream took " + std::to_string(out_of_order_) +
            " events after a later event of the same sender (an earlier one was lost by the stream while a later "
            "one went in, then sent again): their order in the stream is not their sender's");
        out_of_order_ = 0;
        order_logged_at_ = now;
    }
}

// An event the stream stored (not a duplicate) after a later event of the
// same sender is counted, and said: the order of the stream is not the
// sender's there.
void Sink::note_order(const StreamDone& d)
{
    if (!d.duplicate && !progress_.stored_in_order(d.sender, d.sequence, d.stream_sequence))
        ++out_of_order_;
}

// An event the stream refused or did not confirm in time: its sender's
// connections close unacknowledged beyond what is confirmed, and it sends
// the rest again (the message ids keep what is already in once).
void Sink::stream_failed(const std::string& sender, const std::string& why)
{
    auto it = senders_.find(sender);
    if (it != senders_.end())
        record_confirmed(sender, it->second);
    progress_.abandon(sender);
    if (it == senders_.end())
        return;
    it->second.queue.clear();
    const std::vector<int> fds = it->second.fds;
    for (int fd : fds) {
        if (auto c = connections_.find(fd); c != connections_.end()) {
            acknowledge(*c->second);
            if (connections_.count(fd) != 0) {
                ++stream_closed_;
                close_connection(fd, "");
            }
        }
    }
    if (auto again = senders_.find(sender); again != senders_.end() && again->second.fds.empty()) {
        progress_.forget(sender);
        senders_.erase(again);
    }
    stream_failure_why_ = why;
}

// Everything up to sequence is in the stream: the ledgers learn it, the
// sender's connections acknowledge it -- every kSettleEvery events, and at
// once when the sender has nothing more on its way; the sweep settles the
// rest.  Acknowledgements are cumulative: one stands for many.
void Sink::confirmed(const std::string& sender, uint64_t sequence)
{
    auto it = senders_.find(sender);
    if (it == senders_.end())
        return;
    const Sender& s = it->second;
    if (sequence < s.settled + kSettleEvery && !(s.queue.empty() && progress_.waiting(sender) == 0)) {
        unsettled_.insert(sender);
        return;
    }
    settle(sender);
}

void Sink::settle_all()
{
    std::set<std::string> senders;
    senders.swap(unsettled_);
    for (const std::string& sender : senders)
        settle(sender);
}

// The ledgers learn what the stream holds of the sender, beyond what they
// were told.
void Sink::record_confirmed(const std::string& sender, Sender& s)
{
    const uint64_t sequence = progress_.confirmed(sender);
    if (sequence <= s.settled)
        return;
    s.settled = sequence;
    if (s.key.empty())
        return;
    std::string why;
    Ledger::Entry* entry = ledger_.find(s.key, today_, &why);
    if (entry != nullptr && sequence > entry->written)
        ledger_.record(entry, sequence, nullptr, today_, &why);
    stream_->record_written(sender, sequence);
}

void Sink::settle(const std::string& sender)
{
    auto it = senders_.find(sender);
    if (it == senders_.end())
        return;
    record_confirmed(sender, it->second);
    const std::vector<int> fds = it->second.fds;
    for (int fd : fds) {
        if (auto c = connections_.find(fd); c != connections_.end())
            acknowledge(*c->second);
    }
    if (auto again = senders_.find(sender); again != senders_.end() && again->second.fds.empty() &&
                                           progress_.waiting(sender) == 0) {
        progress_.forget(sender);
        senders_.erase(again);
    }
}

} // namespace quorixevt
