// TLS set-up shared by the transport module and the event sink: both sides
// present a certificate and require the peer's, signed by a common CA.
#ifndef QX_TLS_CONTEXT_H
#define QX_TLS_CONTEXT_H

#include <openssl/ssl.h>

#include <string>

#include "transport_config.h"

namespace qxtls {

// A context for TLS 1.2 and later that presents the credentials and
// requires a peer certificate signed by the CA.  Null with a COMM_ERR_*
// code in rc (certificate, key or CA unreadable or invalid).
SSL_CTX* make_context(const Credentials& c, bool server, int* rc);

// OpenSSL's last error as text, for log lines.
std::string last_error_text();

} // namespace qxtls

#endif
