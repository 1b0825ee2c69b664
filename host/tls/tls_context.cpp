#include "tls_context.h"

#include <openssl/err.h>

#include <cstdio>

#include "quorix/comm.h"

namespace qxtls {

namespace {

bool readable(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

int load_credentials(SSL_CTX* ctx, const Credentials& c)
{
    if (!readable(c.certificate) || SSL_CTX_use_certificate_chain_file(ctx, c.certificate.c_str()) != 1)
        return COMM_ERR_CERTIFICATE;
    if (!readable(c.key) || SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return COMM_ERR_KEY;
    if (!readable(c.ca) || SSL_CTX_load_verify_locations(ctx, c.ca.c_str(), nullptr) != 1)
        return COMM_ERR_CA;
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
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

} // namespace qxtls
