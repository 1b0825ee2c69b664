#include "credentials_win32.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pem.h"
#include "quorix/comm.h"
#include "tcp_socket.h"
#include "win32_file.h"

namespace qxtls {

namespace {

template <typename Bytes> void wipe(Bytes& secret)
{
    SecureZeroMemory(secret.data(), secret.size());
}

// The whole file, when it is no larger than credentials ever are (so that
// a device or a huge file named by mistake is refused, not read for ever).
// The path is UTF-8, as every name of the configuration.
// The file whole (at most 1 MiB); false, with a failure that names it and
// says the system's reason, when it cannot be read.
bool read_file(const std::string& path, std::string* out, const char* what)
{
    constexpr size_t kMaxSize = 1 << 20;
    FILE* f = _wfopen(qx::win32::wide(path.c_str()).c_str(), L"rb");
    if (f == nullptr) {
        set_failure(std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno));
        return false;
    }
    out->resize(kMaxSize + 1);
    const size_t n = std::fread(out->data(), 1, kMaxSize + 1, f);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    out->resize(n);
    if (!failed && n <= kMaxSize)
        return true;
    wipe(*out);
    out->clear();
    set_failure(std::string("cannot read the ") + what + " " + path + ": " +
                (failed ? "a read failed" : "larger than 1 MiB"));
    return false;
}

// The RSAPrivateKey of the first key block that is not sealed; empty when
// there is none.
Der rsa_key_of(const std::string& text)
{
    for (PemBlock& block : pem_blocks(text)) {
        Der der;
        if (!block.has_headers && block.label == "RSA PRIVATE KEY")
            der = block.der;
        else if (!block.has_headers && block.label == "PRIVATE KEY")
            der = rsa_key_of_pkcs8(block.der.data(), block.der.size());
        wipe(block.der);
        if (!der.empty())
            return der;
    }
    return {};
}

// A certificate context of X509 encoding alone: Schannel refuses one that
// also names PKCS#7.
PCCERT_CONTEXT certificate_of(const BYTE* der, size_t size)
{
    return CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(size));
}

// A container name no other transport of this or another process uses.
std::wstring new_container_name()
{
    static std::atomic<unsigned> counter{0};
    return L"quorix-transport-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
           L"-" + std::to_wstring(++counter);
}

// Names the key container as the holder of cert's private key.
bool attach_container(PCCERT_CONTEXT cert, Identity* id)
{
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = id->container.data();
    info.pwszProvName = id->provider.data();
    info.dwProvType = id->provider_type;
    info.dwKeySpec = AT_KEYEXCHANGE;
    return CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
}

bool key_matches(HCRYPTPROV prov, PCCERT_CONTEXT cert)
{
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size))
        return false;
    std::vector<BYTE> buffer(size);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    return CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING, info, &size) &&
           CertComparePublicKeyInfo(X509_ASN_ENCODING, info, &cert->pCertInfo->SubjectPublicKeyInfo);
}

// Imports the RSA key into a new container of this transport and attaches
// it to the certificate: 0 or COMM_ERR_KEY.  The key is exportable because
// Wine's Schannel reads it out of the container.
int attach_key(const Der& rsa, Identity* id)
{
    BYTE* blob = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, PKCS_RSA_PRIVATE_KEY, rsa.data(), static_cast<DWORD>(rsa.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &blob, &size))
        return COMM_ERR_KEY;
    int rc = COMM_ERR_KEY;
    HCRYPTPROV prov = 0;
    const std::wstring name = new_container_name();
    if (CryptAcquireContextW(&prov, name.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
        id->container = name;
        id->provider = MS_ENH_RSA_AES_PROV_W;
        id->provider_type = PROV_RSA_AES;
        HCRYPTKEY key = 0;
        if (CryptImportKey(prov, blob, size, 0, CRYPT_EXPORTABLE, &key)) {
            CryptDestroyKey(key);
            if (key_matches(prov, id->certificate) && attach_container(id->certificate, id))
                rc = 0;
        }
        CryptReleaseContext(prov, 0);
    }
    SecureZeroMemory(blob, size);
    LocalFree(blob);
    return rc;
}

int load_pem(const std::string& cert_text, const std::string& key_path, Identity* id)
{
    for (const PemBlock& block : pem_blocks(cert_text)) {
        if (block.label == "CERTIFICATE") {
            id->certificate = certificate_of(block.der.data(), block.der.size());
            break;
        }
    }
    if (id->certificate == nullptr)
        return COMM_ERR_CERTIFICATE;
    std::string key_text;
    if (!read_file(key_path, &key_text, "private key"))
        return COMM_ERR_KEY;
    Der rsa = rsa_key_of(key_text);
    wipe(key_text);
    const int rc = rsa.empty() ? COMM_ERR_KEY : attach_key(rsa, id);
    wipe(rsa);
    return rc;
}

// The key container that the import made for cert, if it holds a key.
bool take_container(PCCERT_CONTEXT cert, Identity* id)
{
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return false;
    std::vector<BYTE> buffer(size);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size) ||
        info->pwszContainerName == nullptr)
        return false;
    id->container = info->pwszContainerName;
    id->provider = info->pwszProvName != nullptr ? info->pwszProvName : L"";
    id->provider_type = info->dwProvType;
    return true;
}

// A PKCS#12 file without a password: the certificate that comes with its
// key.  Its container is this transport's, deleted at release like that of
// a PEM key.
int load_pkcs12(std::string& bytes, Identity* id)
{
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    constexpr DWORD kFlags = CRYPT_EXPORTABLE | CRYPT_USER_KEYSET;
    HCERTSTORE store = PFXImportCertStore(&blob, L"", kFlags);
    if (store == nullptr)
        store = PFXImportCertStore(&blob, nullptr, kFlags); // written with no password at all
    if (store == nullptr)
        return COMM_ERR_CERTIFICATE;
    for (PCCERT_CONTEXT c = nullptr; id->certificate == nullptr && (c = CertEnumCertificatesInStore(store, c));) {
        if (!take_container(c, id))
            continue;
        id->certificate = certificate_of(c->pbCertEncoded, c->cbCertEncoded);
        if (id->certificate != nullptr && !attach_container(id->certificate, id)) {
            CertFreeCertificateContext(id->certificate);
            id->certificate = nullptr;
        }
        CertFreeCertificateContext(c);
    }
    CertCloseStore(store, 0);
    return id->certificate != nullptr ? 0 : COMM_ERR_KEY;
}

int load_roots(const std::string& path, HCERTSTORE* roots)
{
    std::string text;
    if (!read_file(path, &text, "CA certificates"))
        return COMM_ERR_CA;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    int added = 0;
    for (const PemBlock& block : pem_blocks(text)) {
        added += block.label == "CERTIFICATE" &&
                 CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, block.der.data(),
                                                  static_cast<DWORD>(block.der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
    }
    if (store == nullptr || added == 0) {
        if (store != nullptr)
            CertCloseStore(store, 0);
        return COMM_ERR_CA;
    }
    *roots = store;
    return 0;
}

bool is_pem(const std::string& text)
{
    return text.find("-----BEGIN ") != std::string::npos;
}

} // namespace

int load_identity(const Credentials& c, Identity* id)
{
    std::string cert_bytes;
    set_failure({});
    int rc = read_file(c.certificate, &cert_bytes, "certificate") ? 0 : COMM_ERR_CERTIFICATE;
    if (rc == 0)
        rc = is_pem(cert_bytes) ? load_pem(cert_bytes, c.key, id) : load_pkcs12(cert_bytes, id);
    wipe(cert_bytes); // a PKCS#12 file holds the key
    if (rc == 0)
        rc = load_roots(c.ca, &id->roots);
    if (rc != 0 && *failure() == '\0')
        set_failure(rc == COMM_ERR_CERTIFICATE ? "the certificate " + c.certificate +
                                                     " is neither a PEM certificate nor a PKCS#12 file with its key"
                    : rc == COMM_ERR_KEY ? "the private key " + c.key + " is not an unencrypted RSA key of " +
                                               c.certificate
                                         : "the CA file " + c.ca + " holds no PEM certificate");
    if (rc != 0)
        release_identity(id);
    return rc;
}

void release_identity(Identity* id)
{
    if (id->certificate != nullptr)
        CertFreeCertificateContext(id->certificate);
    if (!id->container.empty()) {
        HCRYPTPROV unused = 0;
        CryptAcquireContextW(&unused, id->container.c_str(), id->provider.empty() ? nullptr : id->provider.c_str(),
                             id->provider_type, CRYPT_DELETEKEYSET);
    }
    if (id->roots != nullptr)
        CertCloseStore(id->roots, 0);
    *id = Identity{};
}

} // namespace qxtls
