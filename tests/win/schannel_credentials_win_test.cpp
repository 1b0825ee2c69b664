// The Schannel transport's credentials and its check of the sink's
// certificate, on the files tests/win/make_win_certs.sh makes; runs under
// Wine with that folder as its argument.
#include <string>

#include "credentials_win32.h"
#include "quorix/comm.h"
#include "win_check.h"

namespace {

std::string dir;

int load(const char* cert, const char* key, const char* ca, qxtls::Identity* id)
{
    const qxtls::Credentials c{dir + cert, dir + key, dir + ca};
    return qxtls::load_identity(c, id);
}

bool container_exists(const std::wstring& name, const std::wstring& provider, DWORD type)
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, name.c_str(), provider.c_str(), type, 0))
        return false;
    CryptReleaseContext(prov, 0);
    return true;
}

void check_loading()
{
    const struct {
        const char* cert;
        const char* key;
        const char* ca;
        int rc;
    } cases[] = {
        {"client.pem", "client.key", "ca.pem", 0},           // PKCS#8 key, as make-certs.sh writes it
        {"client.pem", "client-rsa.key", "ca.pem", 0},       // traditional RSA key
        {"client.p12", "unused", "ca.pem", 0},               // the key comes with the certificate
        {"missing.pem", "client.key", "ca.pem", COMM_ERR_CERTIFICATE},
        {"garbage.pem", "client.key", "ca.pem", COMM_ERR_CERTIFICATE},
        {"ca.key", "client.key", "ca.pem", COMM_ERR_CERTIFICATE}, // PEM, but no certificate in it
        {"client.pem", "missing.key", "ca.pem", COMM_ERR_KEY},
        {"client.pem", "other/client.key", "ca.pem", COMM_ERR_KEY}, // not the certificate's key
        {"client.pem", "client-sealed.key", "ca.pem", COMM_ERR_KEY},
        {"client.pem", "client.pem", "ca.pem", COMM_ERR_KEY},
        {"client.pem", "client-huge.key", "ca.pem", COMM_ERR_KEY}, // not read beyond 1 MiB
        {"client.pem", "client.key", "missing.pem", COMM_ERR_CA},
        {"client.pem", "client.key", "garbage.pem", COMM_ERR_CA},
    };
    for (const auto& c : cases) {
        qxtls::Identity id;
        const int rc = load(c.cert, c.key, c.ca, &id);
        if (rc != c.rc)
            std::printf("%s %s %s:\n", c.cert, c.key, c.ca);
        CHECK_EQ(rc, c.rc);
        CHECK_EQ(id.certificate != nullptr, rc == 0);
        CHECK_EQ(id.roots != nullptr, rc == 0);
        const qxtls::Identity held = id;
        if (rc == 0) {
            CHECK_EQ(container_exists(held.container, held.provider, held.provider_type), 1);
            qxtls::release_identity(&id);
        }
        // Nothing of the key is left behind, loaded or not.
        CHECK_EQ(held.container.empty() || !container_exists(held.container, held.provider, held.provider_type), 1);
    }
}

PCCERT_CONTEXT certificate_from(const std::string& name)
{
    qxtls::Identity id;
    if (load(name.c_str(), (name.substr(0, name.size() - 3) + "key").c_str(), "ca.pem", &id) != 0)
        return nullptr;
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(id.certificate);
    qxtls::release_identity(&id);
    return copy;
}

void check_peer_trust()
{
    qxtls::Identity ours;
    CHECK_EQ(load("client.pem", "client.key", "ca.pem", &ours), 0);
    PCCERT_CONTEXT sink = certificate_from("sink.pem");
    PCCERT_CONTEXT other_sink = certificate_from("other/sink.pem");
    PCCERT_CONTEXT client = certificate_from("client.pem");
    CHECK_EQ(sink != nullptr && other_sink != nullptr && client != nullptr, 1);
    if (sink == nullptr || other_sink == nullptr || client == nullptr)
        return;
    CHECK_EQ(qxtls::peer_trusted(sink, ours.roots, "localhost"), 1);
    CHECK_EQ(qxtls::peer_trusted(sink, ours.roots, "elsewhere.example"), 0); // another name
    CHECK_EQ(qxtls::peer_trusted(other_sink, ours.roots, "localhost"), 0);   // another CA: a partial chain
    CHECK_EQ(qxtls::peer_trusted(client, ours.roots, "localhost"), 0);       // not a server's certificate
    for (PCCERT_CONTEXT c : {sink, other_sink, client})
        CertFreeCertificateContext(c);
    qxtls::release_identity(&ours);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: schannel_credentials_win_test CERT-DIR\n");
        return 2;
    }
    dir = std::string(argv[1]) + "/";
    check_loading();
    check_peer_trust();
    return report();
}
