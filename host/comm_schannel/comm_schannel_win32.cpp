// The TLS transport on Windows, on Schannel: the same operations, attributes
// and bounds as the OpenSSL transport of the other platforms, under the same
// module name "comm_openssl".  The client certificate and key come from
// "SSLCertificateFile" and "SSLPrivateKeyFile" (or a PKCS#12 file as the
// certificate), the sink's certificate is checked by hand against the CA of
// "SSLCACertificateFile" (default: ca.pem beside the certificate) and the
// name dialled.  Every wait -- connect, handshake, read, write -- is bounded
// by the attribute "Timeout" (milliseconds) and ends at once when the
// module is cancelled.
#include <winsock2.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "credentials_win32.h"
#include "quorix/comm.h"
#include "tcp_socket.h"
#include "transport_config.h"

namespace {

using qxtls::code_of;
using qxtls::Io;
using qxtls::wait_io;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
// Bytes received and not yet decrypted: beyond one record and a bit, the
// peer is not speaking TLS.
constexpr size_t kMaxPending = 64 * 1024;

struct State {
    qxtls::Identity identity;
    CredHandle credentials;
    int timeout_ms;
    std::atomic<bool> cancelled{false};
};

struct Channel {
    Channel(State* s, int socket, const char* name) : state(s), fd(socket), host(name) {}
    State* state;
    int fd;
    std::string host;
    CtxtHandle context{};
    bool has_context = false;
    SecPkgContext_StreamSizes sizes{};
    std::vector<char> received; // from the socket, not yet decrypted
    std::vector<char> plain;    // decrypted, not yet read
    size_t plain_read = 0;
    std::vector<char> record; // an encrypted record being written
    qxtls::Deadline deadline(int ms) const { return qxtls::Deadline::in_ms(ms, &state->cancelled); }
};

SOCKET socket_of(const Channel& ch)
{
    return static_cast<SOCKET>(static_cast<unsigned>(ch.fd));
}

Io send_all(const Channel& ch, const char* data, size_t size, const qxtls::Deadline& d)
{
    while (size > 0) {
        const int n = send(socket_of(ch), data, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
            return Io::Failed;
        } else if (Io io = wait_io(ch.fd, true, d); io != Io::Done) {
            return io;
        }
    }
    return Io::Done;
}

// Appends what the socket has to ch.received, waiting within d when it has
// nothing yet.
Io receive_some(Channel& ch, const qxtls::Deadline& d)
{
    if (ch.received.size() >= kMaxPending)
        return Io::Failed;
    char buffer[16 * 1024];
    for (;;) {
        const int n = recv(socket_of(ch), buffer, sizeof buffer, 0);
        if (n > 0) {
            ch.received.insert(ch.received.end(), buffer, buffer + n);
            return Io::Done;
        }
        if (n == 0)
            return Io::Closed;
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            return Io::Failed;
        if (Io io = wait_io(ch.fd, false, d); io != Io::Done)
            return io;
    }
}

// Sends a token Schannel produced and frees it.
Io send_token(const Channel& ch, SecBuffer& token, const qxtls::Deadline& d)
{
    Io io = Io::Done;
    if (token.pvBuffer != nullptr) {
        io = send_all(ch, static_cast<const char*>(token.pvBuffer), token.cbBuffer, d);
        FreeContextBuffer(token.pvBuffer);
        token.pvBuffer = nullptr;
    }
    return io;
}

// Keeps the bytes Schannel did not consume (an EXTRA buffer) at the front
// of ch.received, or nothing.
void keep_extra(Channel& ch, const SecBuffer& extra)
{
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer <= ch.received.size())
        ch.received.erase(ch.received.begin(), ch.received.end() - extra.cbBuffer);
    else
        ch.received.clear();
}

// One call of the handshake with what has been received; SEC_E_OK when it
// is complete.
SECURITY_STATUS handshake_step(Channel& ch, const qxtls::Deadline& d, Io* io)
{
    SecBuffer in[2] = {{static_cast<unsigned long>(ch.received.size()), SECBUFFER_TOKEN, ch.received.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in}, out_desc{SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextA(&ch.state->credentials, &ch.context, ch.host.data(), kContextFlags, 0, 0, &in_desc,
                                   0, nullptr, &out_desc, &attributes, nullptr);
    if (status != SEC_E_INCOMPLETE_MESSAGE) {
        *io = send_token(ch, out[0], d); // also an alert that tells the peer why
        keep_extra(ch, in[1]);
    }
    return status;
}

// Drives the handshake to its end within d, starting from what has been
// received.
int continue_handshake(Channel& ch, const qxtls::Deadline& d)
{
    bool need_more = ch.received.empty();
    for (;;) {
        if (need_more) {
            if (Io io = receive_some(ch, d); io != Io::Done)
                return code_of(io, COMM_ERR_HANDSHAKE);
        }
        Io sent = Io::Done;
        const SECURITY_STATUS status = handshake_step(ch, d, &sent);
        if (sent != Io::Done)
            return code_of(sent, COMM_ERR_HANDSHAKE);
        if (status == SEC_E_OK)
            return 0;
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            need_more = true;
        else if (status == SEC_I_CONTINUE_NEEDED)
            need_more = ch.received.empty();
        else
            return COMM_ERR_HANDSHAKE; // refused, or the sink asked for credentials we lack
    }
}

int start_handshake(Channel& ch, const qxtls::Deadline& d)
{
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    const SECURITY_STATUS status =
        InitializeSecurityContextA(&ch.state->credentials, nullptr, ch.host.data(), kContextFlags, 0, 0, nullptr, 0,
                                   &ch.context, &out_desc, &attributes, nullptr);
    if (status != SEC_I_CONTINUE_NEEDED) {
        if (out[0].pvBuffer != nullptr)
            FreeContextBuffer(out[0].pvBuffer);
        return COMM_ERR_HANDSHAKE;
    }
    ch.has_context = true;
    if (Io io = send_token(ch, out[0], d); io != Io::Done)
        return code_of(io, COMM_ERR_HANDSHAKE);
    return continue_handshake(ch, d);
}

bool sink_trusted(Channel& ch)
{
    PCCERT_CONTEXT peer = nullptr;
    if (QueryContextAttributesA(&ch.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer) != SEC_E_OK || peer == nullptr)
        return false;
    const bool trusted = qxtls::peer_trusted(peer, ch.state->identity.roots, ch.host.c_str());
    CertFreeCertificateContext(peer);
    return trusted;
}

void free_channel(Channel* ch)
{
    if (ch->has_context)
        DeleteSecurityContext(&ch->context);
    qxtls::tcp_close(ch->fd);
    delete ch;
}

// Decrypts the records received so far into ch.plain; Io::Done when a
// record was decrypted, Io::TimedOut when a record is still incomplete,
// Io::Closed when the peer ended the session.
Io decrypt(Channel& ch)
{
    SecBuffer b[4] = {{static_cast<unsigned long>(ch.received.size()), SECBUFFER_DATA, ch.received.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS status = DecryptMessage(&ch.context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return Io::TimedOut;
    if (status == SEC_I_CONTEXT_EXPIRED)
        return Io::Closed;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE)
        return Io::Failed;
    SecBuffer extra{0, SECBUFFER_EMPTY, nullptr};
    for (const SecBuffer& buffer : b) {
        if (buffer.BufferType == SECBUFFER_DATA) {
            const char* data = static_cast<const char*>(buffer.pvBuffer);
            ch.plain.insert(ch.plain.end(), data, data + buffer.cbBuffer);
        } else if (buffer.BufferType == SECBUFFER_EXTRA) {
            extra = buffer;
        }
    }
    keep_extra(ch, extra);
    // Handshake messages after the handshake (TLS 1.3 session tickets, a
    // renegotiation) go back to the handshake, with the bound of a handshake
    // however short the read's wait.
    if (status == SEC_I_RENEGOTIATE && continue_handshake(ch, ch.deadline(ch.state->timeout_ms)) != 0)
        return Io::Failed;
    return Io::Done;
}

int connect(void* state, const char* host, int port, void** channel)
{
    auto* st = static_cast<State*>(state);
    const qxtls::Deadline d = qxtls::Deadline::in_ms(st->timeout_ms, &st->cancelled);
    const qxtls::Endpoint at = qxtls::endpoint_of(host, port);
    int fd = -1;
    if (int rc = qxtls::tcp_connect(at.host.c_str(), at.port, &fd, d); rc != 0)
        return rc;
    auto* ch = new (std::nothrow) Channel(st, fd, at.host.c_str());
    if (ch == nullptr) {
        qxtls::tcp_close(fd);
        return COMM_ERR_MEMORY;
    }
    int rc = start_handshake(*ch, d);
    if (rc == COMM_ERR_HANDSHAKE)
        qxtls::set_failure("the TLS handshake failed: the sink refused it, or it did not answer in time");
    if (rc == 0 && !sink_trusted(*ch)) {
        rc = COMM_ERR_HANDSHAKE;
        qxtls::set_failure("the sink's certificate was refused: not signed by the CA, or not for this name");
    }
    if (rc == 0 && QueryContextAttributesA(&ch->context, SECPKG_ATTR_STREAM_SIZES, &ch->sizes) != SEC_E_OK)
        rc = COMM_ERR_HANDSHAKE;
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
    const qxtls::Deadline d = ch->deadline(ch->state->timeout_ms);
    const char* next = static_cast<const char*>(data);
    for (uint32_t left = size; left > 0;) {
        const unsigned long chunk = std::min<unsigned long>(left, ch->sizes.cbMaximumMessage);
        const unsigned long header = ch->sizes.cbHeader, trailer = ch->sizes.cbTrailer;
        ch->record.resize(header + chunk + trailer);
        char* r = ch->record.data();
        std::memcpy(r + header, next, chunk);
        SecBuffer b[4] = {{header, SECBUFFER_STREAM_HEADER, r},
                          {chunk, SECBUFFER_DATA, r + header},
                          {trailer, SECBUFFER_STREAM_TRAILER, r + header + chunk},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
        if (EncryptMessage(&ch->context, 0, &desc, 0) != SEC_E_OK)
            return COMM_ERR_WRITE;
        if (Io io = send_all(*ch, r, b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer, d); io != Io::Done)
            return code_of(io, COMM_ERR_WRITE);
        next += chunk;
        left -= chunk;
    }
    return 0;
}

// Decrypts the next record into ch.plain, or receives more within d when
// the record is incomplete: Io::TimedOut when nothing more came.
Io next_record(Channel& ch, const qxtls::Deadline& d)
{
    const Io io = ch.received.empty() ? Io::TimedOut : decrypt(ch);
    return io == Io::TimedOut ? receive_some(ch, d) : io;
}

// Nothing within timeout_ms is not a failure: *got is 0.
int read(void* channel, void* data, uint32_t size, uint32_t* got, int timeout_ms)
{
    auto* ch = static_cast<Channel*>(channel);
    const qxtls::Deadline d = ch->deadline(std::max(timeout_ms, 0));
    *got = 0;
    for (;;) {
        if (ch->plain_read < ch->plain.size()) {
            const size_t n = std::min<size_t>(size, ch->plain.size() - ch->plain_read);
            std::memcpy(data, ch->plain.data() + ch->plain_read, n);
            ch->plain_read += n;
            if (ch->plain_read == ch->plain.size()) {
                ch->plain.clear();
                ch->plain_read = 0;
            }
            *got = static_cast<uint32_t>(n);
            return 0;
        }
        const Io io = next_record(*ch, d);
        if (io == Io::TimedOut)
            return 0;
        if (io != Io::Done)
            return code_of(io, COMM_ERR_READ);
    }
}

// Sends close_notify and waits (bounded) for the peer's, as the OpenSSL
// transport does: the peer answers after reading everything before it.
void close(void* channel)
{
    constexpr int kLingerMs = 5000;
    auto* ch = static_cast<Channel*>(channel);
    const qxtls::Deadline d = ch->deadline(std::min(kLingerMs, ch->state->timeout_ms));
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, out};
    unsigned long attributes = 0;
    if (ApplyControlToken(&ch->context, &control_desc) == SEC_E_OK &&
        InitializeSecurityContextA(&ch->state->credentials, &ch->context, ch->host.data(), kContextFlags, 0, 0,
                                   nullptr, 0, nullptr, &out_desc, &attributes, nullptr) == SEC_E_OK &&
        send_token(*ch, out[0], d) == Io::Done) {
        while (next_record(*ch, d) == Io::Done)
            ch->plain.clear();
    } else if (out[0].pvBuffer != nullptr) {
        FreeContextBuffer(out[0].pvBuffer);
    }
    free_channel(ch);
}

// TLS 1.2.  The key sits in a CryptoAPI container (which Wine's Schannel
// can read), and Windows cannot sign a TLS 1.3 handshake with such a key
// (1.3 needs RSA-PSS, which only CNG keys do), so offering 1.3 would fail
// the client authentication wherever the sink speaks it.
bool acquire_credentials(State* st)
{
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.cCreds = 1;
    cred.paCred = &st->identity.certificate;
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    return AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                     nullptr, nullptr, &st->credentials, nullptr) == SEC_E_OK;
}

int init(Attribute* attribs, void** state)
{
    qxtls::Credentials c;
    if (int rc = qxtls::credentials_of(attribs, &c); rc != 0)
        return rc;
    auto* st = new (std::nothrow) State{};
    if (st == nullptr)
        return COMM_ERR_MEMORY;
    st->timeout_ms = qxtls::timeout_of(attribs);
    int rc = qxtls::load_identity(c, &st->identity);
    if (rc == 0 && !acquire_credentials(st)) {
        qxtls::release_identity(&st->identity);
        rc = COMM_ERR_KEY; // Schannel cannot use the certificate's key
    }
    if (rc != 0) {
        delete st;
        return rc;
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data); // a failure shows in the connect
    *state = st;
    return 0;
}

void release(void* state)
{
    auto* st = static_cast<State*>(state);
    FreeCredentialsHandle(&st->credentials);
    qxtls::release_identity(&st->identity);
    WSACleanup();
    delete st;
}

void cancel(void* state)
{
    static_cast<State*>(state)->cancelled.store(true);
}

const CommTransport kTransport{COMM_TRANSPORT_VERSION, init, connect, write, close, release, read, cancel,
                               qxtls::failure};

} // namespace

extern "C" __declspec(dllexport) const CommTransport* comm_transport(void)
{
    return &kTransport;
}
