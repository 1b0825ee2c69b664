// The TLS transport: client certificate and key from the attributes
// "SSLCertificateFile" and "SSLPrivateKeyFile", the peer verified against
// the CA of "SSLCACertificateFile" (default: ca.pem beside the certificate).
// Relative paths are taken from QUORIX_HOME.  Every wait -- connect,
// handshake, read, write -- is bounded by the attribute "Timeout"
// (milliseconds) and ends at once when the module is cancelled.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "quorix/comm.h"
#include "tcp_socket.h"
#include "tls_context.h"

namespace {

using qxtls::code_of;
using qxtls::Io;

struct State {
    SSL_CTX* ctx;
    int timeout_ms;
    std::atomic<bool> cancelled{false};
};

struct Channel {
    SSL* ssl;
    int fd;
    State* state;
    qxtls::Deadline deadline(int ms) const { return qxtls::Deadline::in_ms(ms, &state->cancelled); }
};

int init(Attribute* attribs, void** state)
{
    qxtls::Credentials c;
    qxtls::set_failure({});
    if (int rc = qxtls::credentials_of(attribs, &c); rc != 0) {
        qxtls::set_failure(rc == COMM_ERR_CERTIFICATE ? "no certificate given (SSLCertificateFile)"
                                                      : "no private key given (SSLPrivateKeyFile)");
        return rc;
    }
    qxtls::ignore_broken_pipes();
    int rc = 0;
    SSL_CTX* ctx = qxtls::make_context(c, false, &rc);
    if (ctx == nullptr)
        return rc;
    auto* s = new (std::nothrow) State{ctx, qxtls::timeout_of(attribs)};
    if (s == nullptr) {
        SSL_CTX_free(ctx);
        return COMM_ERR_MEMORY;
    }
    *state = s;
    return 0;
}

// The peer must present a certificate for the name (or address) dialled.
void expect_peer(SSL* ssl, const char* host)
{
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1) {
        SSL_set1_host(ssl, host);
        SSL_set_tlsext_host_name(ssl, host);
    }
}

// Repeats op (one non-blocking OpenSSL call, returning its result) until it
// succeeds, fails, or the deadline ends the wait OpenSSL asks for.
template <typename Op> Io run_io(const Channel& ch, const qxtls::Deadline& d, Op op)
{
    for (;;) {
        const int ret = op();
        if (ret > 0)
            return Io::Done;
        const int error = SSL_get_error(ch.ssl, ret);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return Io::Failed;
        if (const Io io = qxtls::wait_io(ch.fd, error == SSL_ERROR_WANT_WRITE, d); io != Io::Done)
            return io;
    }
}

// With TLS 1.3 the client's handshake ends before the server has checked the
// client certificate; a rejection arrives afterwards as an alert.  Waits
// briefly for the server's first post-handshake records (its session
// tickets, sent once it accepted us) so that a rejected certificate is a
// failed connection and not a silent loss of the events written next.
bool server_accepted(const Channel& ch)
{
    constexpr int kWaitMs = 2000;
    if (SSL_version(ch.ssl) < TLS1_3_VERSION)
        return true;
    if (qxtls::wait_ready(ch.fd, false, ch.deadline(std::min(kWaitMs, ch.state->timeout_ms))) != qxtls::Ready::Yes)
        return true; // nothing said: no rejection
    char byte;
    size_t got = 0;
    const int ok = SSL_peek_ex(ch.ssl, &byte, 1, &got);
    const int error = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ch.ssl, ok);
    return error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ;
}

// Why a handshake that did not time out failed: the sink's certificate
// refused here (not signed by the CA, another name, expired), or an alert
// from the sink (this agent's certificate refused, among others).
std::string handshake_failure(SSL* ssl)
{
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK)
        return std::string("the sink's certificate was refused: ") + X509_verify_cert_error_string(verify);
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return std::string("the TLS handshake failed: ") + (reason != nullptr ? reason : "the sink closed the connection");
}

void free_channel(Channel* ch)
{
    SSL_free(ch->ssl);
    qxtls::tcp_close(ch->fd);
    delete ch;
}

int connect(void* state, const char* host, int port, void** channel)
{
    auto* st = static_cast<State*>(state);
    const qxtls::Deadline d = qxtls::Deadline::in_ms(st->timeout_ms, &st->cancelled);
    const qxtls::Endpoint at = qxtls::endpoint_of(host, port);
    int fd = -1;
    if (int rc = qxtls::tcp_connect(at.host.c_str(), at.port, &fd, d); rc != 0)
        return rc;
    SSL* ssl = SSL_new(st->ctx);
    auto* ch = ssl != nullptr ? new (std::nothrow) Channel{ssl, fd, st} : nullptr;
    if (ch == nullptr) {
        SSL_free(ssl);
        qxtls::tcp_close(fd);
        return COMM_ERR_MEMORY;
    }
    SSL_set_fd(ssl, fd);
    expect_peer(ssl, at.host.c_str());
    ERR_clear_error();
    const Io io = run_io(*ch, d, [&] { return SSL_connect(ssl); });
    int rc = code_of(io, COMM_ERR_HANDSHAKE);
    if (io == Io::TimedOut)
        qxtls::set_failure("the TLS handshake was not answered within " + std::to_string(st->timeout_ms) + " ms");
    else if (rc == COMM_ERR_HANDSHAKE)
        qxtls::set_failure(handshake_failure(ssl));
    if (rc == 0 && !server_accepted(*ch)) {
        rc = COMM_ERR_HANDSHAKE;
        qxtls::set_failure("the sink refused this agent's certificate");
    }
    if (rc != 0) {
        free_channel(ch);
        return rc;
    }
    *channel = ch;
    return 0;
}

int write(void* channel, const void* data, uint32_t size)
{
    auto* ch = static_cast<Channel*>(channel);
    size_t written = 0;
    const Io io = run_io(*ch, ch->deadline(ch->state->timeout_ms),
                         [&] { return SSL_write_ex(ch->ssl, data, size, &written); });
    return io == Io::Done && written == size ? 0 : code_of(io == Io::Done ? Io::Failed : io, COMM_ERR_WRITE);
}

// Nothing within timeout_ms is not a failure: *got is 0.
int read(void* channel, void* data, uint32_t size, uint32_t* got, int timeout_ms)
{
    auto* ch = static_cast<Channel*>(channel);
    size_t n = 0;
    const Io io = run_io(*ch, ch->deadline(std::max(timeout_ms, 0)),
                         [&] { return SSL_read_ex(ch->ssl, data, size, &n); });
    *got = static_cast<uint32_t>(n);
    return io == Io::TimedOut ? 0 : code_of(io, COMM_ERR_READ);
}

// Sends close_notify and waits (bounded) for the peer's: the peer answers
// only after reading everything before it, so the events written are
// delivered and not lost to a reset by a close with unread data (such as
// session tickets) in the socket.
void close(void* channel)
{
    constexpr int kLingerMs = 5000;
    auto* ch = static_cast<Channel*>(channel);
    const qxtls::Deadline d = ch->deadline(std::min(kLingerMs, ch->state->timeout_ms));
    run_io(*ch, d, [&] { return SSL_shutdown(ch->ssl) >= 0 ? 1 : -1; });
    char drain[256];
    size_t got = 0;
    while (run_io(*ch, d, [&] { return SSL_read_ex(ch->ssl, drain, sizeof drain, &got); }) == Io::Done) {
    }
    free_channel(ch);
}

void release(void* state)
{
    auto* st = static_cast<State*>(state);
    SSL_CTX_free(st->ctx);
    delete st;
}

void cancel(void* state)
{
    static_cast<State*>(state)->cancelled.store(true);
}

const CommTransport kTransport{COMM_TRANSPORT_VERSION, init, connect, write, close, release, read, cancel,
                               qxtls::failure};

} // namespace

extern "C" const CommTransport* comm_transport(void)
{
    return &kTransport;
}
