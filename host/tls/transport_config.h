// What both TLS transports take from their attributes: the credential files
// and the bound of every wait.
#ifndef QX_TRANSPORT_CONFIG_H
#define QX_TRANSPORT_CONFIG_H

#include <string>

#include "quorix/dorun.h"

namespace qxtls {

// path when absolute; a relative path is taken from QUORIX_HOME (or the
// installed configuration directory when it is unset).
std::string resolve_path(const std::string& path);

// The CA file used when none is named: "ca.pem" beside the certificate.
std::string default_ca_for(const std::string& certificate);

struct Credentials {
    std::string certificate;
    std::string key;
    std::string ca;
};

// The files of "SSLCertificateFile", "SSLPrivateKeyFile" and
// "SSLCACertificateFile" (default: ca.pem beside the certificate), resolved:
// 0, or COMM_ERR_CERTIFICATE / COMM_ERR_KEY when one is not named.
int credentials_of(Attribute* attribs, Credentials* c);

// The "Timeout" attribute: a positive number of milliseconds up to a day,
// else COMM_DEFAULT_TIMEOUT_MS.
int timeout_of(Attribute* attribs);

} // namespace qxtls

#endif
