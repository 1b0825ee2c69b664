/*
 * Reads the TLS transports' settings from an attribute list. credentials_of takes the certificate
 * and key names, plus an optional CA name, and resolves each against the configuration directory.
 * timeout_of turns the Timeout attribute into a bounded number of milliseconds.
 */
#include "transport_config.h"

#include <cstdlib>
#include <cstring>

#include "install_paths.h"
#include "quorix/comm.h"

namespace qxtls {

namespace {

const char* attribute(Attribute* list, const char* name)
{
    // The first entry with the name wins, later duplicates are ignored, and entries without a name
    // are skipped.
    for (Attribute* a = list; a != nullptr; a = a->next) {
        if (a->name != nullptr && std::strcmp(a->name, name) == 0)
            return a->value;
    }
    return nullptr;
}

} // namespace

std::string resolve_path(const std::string& path)
{
    return qxhost::resolve_config_path(path);
}

std::string default_ca_for(const std::string& certificate)
{
    const size_t slash = certificate.find_last_of("/\\");
    // "/etc/q/host.pem" gives "/etc/q/ca.pem", while a bare "host.pem" gives just "ca.pem".
    return (slash == std::string::npos ? std::string() : certificate.substr(0, slash + 1)) + "ca.pem";
}

int credentials_of(Attribute* attribs, Credentials* c)
{
    const char* cert = attribute(attribs, "SSLCertificateFile");
    const char* key = attribute(attribs, "SSLPrivateKeyFile");
    const char* ca = attribute(attribs, "SSLCACertificateFile");
    if (cert == nullptr)
        return COMM_ERR_CERTIFICATE;
    if (key == nullptr)
        return COMM_ERR_KEY;
    c->certificate = resolve_path(cert);
    c->key = resolve_path(key);
    // The default CA is derived from the already resolved certificate path, so it is not resolved
    // again.
    c->ca = ca != nullptr ? resolve_path(ca) : default_ca_for(c->certificate);
    return 0;
}

int timeout_of(Attribute* attribs)
{
    const char* value = attribute(attribs, "Timeout");
    char* end = nullptr;
    const long ms = value != nullptr ? std::strtol(value, &end, 10) : 0;
    // The whole value must be a number. "5000ms", "0", negative values and values above 86400000
    // all fall back to the default.
    return value != nullptr && *end == '\0' && ms > 0 && ms <= 86400000 ? static_cast<int>(ms)
                                                                        : COMM_DEFAULT_TIMEOUT_MS;
}

} // namespace qxtls
