// The Schannel transport's credentials from the files the configuration
// names: a PEM certificate with its PEM key (PKCS#8 or traditional RSA), or
// a PKCS#12 file in place of the certificate; and the CA that is the only
// root the sink's certificate may chain to.
#ifndef QX_CREDENTIALS_WIN32_H
#define QX_CREDENTIALS_WIN32_H

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "transport_config.h"

namespace qxtls {

struct Identity {
    PCCERT_CONTEXT certificate = nullptr; // with its private key attached
    // The key container made for the key, deleted at release.
    std::wstring container;
    std::wstring provider;
    DWORD provider_type = 0;
    HCERTSTORE roots = nullptr; // the CA's certificates
};

// Loads the credentials of c into *id: 0, or COMM_ERR_CERTIFICATE,
// COMM_ERR_KEY (missing, sealed with a password, not RSA, not the
// certificate's) or COMM_ERR_CA, with nothing left behind.
int load_identity(const Credentials& c, Identity* id);

// Frees what load_identity made and deletes the key container.
void release_identity(Identity* id);

// True when the sink's certificate chains to a certificate of roots alone
// (not the machine's trust store), every link of the chain present and
// sound, and names host.
bool peer_trusted(PCCERT_CONTEXT peer, HCERTSTORE roots, const char* host);

} // namespace qxtls

#endif
