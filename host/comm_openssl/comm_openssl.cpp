// The TLS transport: client certificate and key from the attributes
// "SSLCertificateFile" and "SSLPrivateKeyFile", the peer verified against
// the CA of "SSLCACertificateFile" (default: ca.pem beside the certificate).
// Relative paths are taken from QUORIX_HOME.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <new>
#include <string>

#include "quorix/comm.h"
#include "tcp_socket.h"
#include "tls_context.h"

namespace {

struct Channel {
    SSL* ssl;
    int fd;
};

const char* attribute(Attribute* list, const char* name)
{
    for (Attribute* a = list; a != nullptr; a = a->next) {
        if (a->name != nullptr && std::strcmp(a->name, name) == 0)
            return a->value;
    }
    return nullptr;
}

int init(Attribute* attribs, void** state)
{
    const char* cert = attribute(attribs, "SSLCertificateFile");
    const char* key = attribute(attribs, "SSLPrivateKeyFile");
    const char* ca = attribute(attribs, "SSLCACertificateFile");
    if (cert == nullptr)
        return COMM_ERR_CERTIFICATE;
    if (key == nullptr)
        return COMM_ERR_KEY;
    qxtls::Credentials c;
    c.certificate = qxtls::resolve_path(cert);
    c.key = qxtls::resolve_path(key);
    c.ca = ca != nullptr ? qxtls::resolve_path(ca) : qxtls::default_ca_for(c.certificate);
    qxtls::ignore_broken_pipes();
    int rc = 0;
    *state = qxtls::make_context(c, false, &rc);
    return rc;
}

// The peer must present a certificate for the name (or address) dialled.
void expect_peer(SSL* ssl, const char* host)
{
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1) {
        SSL_set1_host(ssl, host);
        SSL_set_tlsext_host_name(ssl, host);
    }
}

// With TLS 1.3 the client's handshake ends before the server has checked the
// client certificate; a rejection arrives afterwards as an alert.  Waits
// briefly for the server's first post-handshake records (its session
// tickets, sent once it accepted us) so that a rejected certificate is a
// failed connection and not a silent loss of the events written next.
bool server_accepted(SSL* ssl, int fd)
{
    constexpr int kWaitMs = 2000;
    if (SSL_version(ssl) < TLS1_3_VERSION)
        return true;
    if (!qxtls::wait_readable(fd, kWaitMs))
        return true; // nothing said: no rejection
    char byte;
    size_t got = 0;
    qxtls::set_nonblocking(fd, true);
    const int ok = SSL_peek_ex(ssl, &byte, 1, &got);
    const int error = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ok);
    qxtls::set_nonblocking(fd, false);
    return error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ;
}

int connect(void* state, const char* host, int port, void** channel)
{
    int fd = -1;
    if (int rc = qxtls::tcp_connect(host, port, &fd); rc != 0)
        return rc;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(state));
    if (ssl == nullptr) {
        qxtls::tcp_close(fd);
        return COMM_ERR_MEMORY;
    }
    SSL_set_fd(ssl, fd);
    expect_peer(ssl, host);
    auto* ch = new (std::nothrow) Channel{ssl, fd};
    if (ch == nullptr || SSL_connect(ssl) != 1 || !server_accepted(ssl, fd)) {
        SSL_free(ssl);
        qxtls::tcp_close(fd);
        delete ch;
        return ch == nullptr ? COMM_ERR_MEMORY : COMM_ERR_HANDSHAKE;
    }
    *channel = ch;
    return 0;
}

int write(void* channel, const void* data, uint32_t size)
{
    auto* ch = static_cast<Channel*>(channel);
    size_t written = 0;
    return SSL_write_ex(ch->ssl, data, size, &written) == 1 && written == size ? 0 : COMM_ERR_WRITE;
}

// Sends close_notify and waits (bounded) for the peer's: the peer answers
// only after reading everything before it, so the events written are
// delivered and not lost to a reset by a close with unread data (such as
// session tickets) in the socket.
void close(void* channel)
{
    constexpr int kLingerMs = 5000;
    auto* ch = static_cast<Channel*>(channel);
    SSL_shutdown(ch->ssl);
    char drain[256];
    size_t got = 0;
    while (qxtls::wait_readable(ch->fd, kLingerMs) && SSL_read_ex(ch->ssl, drain, sizeof drain, &got) == 1) {
    }
    SSL_free(ch->ssl);
    qxtls::tcp_close(ch->fd);
    delete ch;
}

void release(void* state)
{
    SSL_CTX_free(static_cast<SSL_CTX*>(state));
}

const CommTransport kTransport{COMM_TRANSPORT_VERSION, init, connect, write, close, release};

} // namespace

extern "C" const CommTransport* comm_transport(void)
{
    return &kTransport;
}
