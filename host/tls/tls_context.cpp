/*
 * Builds the OpenSSL contexts for both sides. make_context makes a client or server context for
 * TLS 1.2 and later, requires peer verification, and loads the certificate, key and CA through
 * load_credentials. Each file is first opened with fopen, so the failure text tells a missing file
 * from one OpenSSL refuses. Each kind of file fails with its own COMM_ERR code.
 */
#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quorix/comm.h"
#include "tcp_socket.h"

namespace qxtls {

namespace {

// Whether the file can be opened; if not, the failure names it and says
// the system's reason.
bool readable(const std::string& path, const char* what)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        set_failure(std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno));
        return false;
    }
    std::fclose(f);
    return true;
}

// A file that opens but that OpenSSL refuses: the failure says why.
int refused(int rc, const std::string& why)
{
    set_failure(why + ": " + last_error_text());
    return rc;
}

int load_credentials(SSL_CTX* ctx, const Credentials& c)
{
    // Empties OpenSSL's error queue so that the mismatch test and last_error_text see only errors
    // from these calls.
    ERR_clear_error();
    if (!readable(c.certificate, "certificate"))
        return COMM_ERR_CERTIFICATE;
    if (SSL_CTX_use_certificate_chain_file(ctx, c.certificate.c_str()) != 1)
        return refused(COMM_ERR_CERTIFICATE, "the certificate " + c.certificate + " is not a PEM certificate");
    if (!readable(c.key, "private key"))
        return COMM_ERR_KEY;
    if (SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return refused(COMM_ERR_KEY, "the private key " + c.key +
                                         (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
                                              ? " is not the key of " + c.certificate
                                              : std::string(" is not an unencrypted PEM key")));
    // Also catches a key that loaded but does not match the certificate.
    if (SSL_CTX_check_private_key(ctx) != 1)
        return refused(COMM_ERR_KEY, "the private key " + c.key + " is not the key of " + c.certificate);
    if (!readable(c.ca, "CA certificates"))
        return COMM_ERR_CA;
    if (SSL_CTX_load_verify_locations(ctx, c.ca.c_str(), nullptr) != 1)
        return refused(COMM_ERR_CA, "the CA file " + c.ca + " holds no PEM certificate");
    return 0;
}

} // namespace

SSL_CTX* make_context(const Credentials& c, bool server, int* rc)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (ctx == nullptr) {
        *rc = COMM_ERR_MEMORY;
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The server also fails a client that sends no certificate, and the client always verifies the
    // server.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    *rc = load_credentials(ctx, c);
    if (*rc != 0) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

std::string last_error_text()
{
    char buf[256];
    // Takes the oldest queued error and removes it from the queue; the text is cut at 256 bytes.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

} // namespace qxtls
