// The PEM files the configuration names, read without a TLS library: the
// blocks of a file, and the RSA key inside a PKCS#8 key.
#ifndef QX_PEM_H
#define QX_PEM_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qxtls {

using Der = std::vector<unsigned char>;

struct PemBlock {
    std::string label; // "CERTIFICATE", "PRIVATE KEY", "RSA PRIVATE KEY", ...
    Der der;
    bool has_headers;  // "Proc-Type: 4,ENCRYPTED" and the like: a key sealed with a password
};

// The blocks of text between "-----BEGIN label-----" and "-----END
// label-----", in order; a block whose end is missing or whose base64 is
// broken is left out.
std::vector<PemBlock> pem_blocks(std::string_view text);

// The RSAPrivateKey of a PKCS#8 PrivateKeyInfo holding an RSA key; empty
// when der is anything else (another algorithm, truncated, malformed).
Der rsa_key_of_pkcs8(const unsigned char* der, size_t size);

} // namespace qxtls

#endif
