// The sink's certificate checked by hand: Schannel's own check trusts the
// machine's store, and Wine's accepts a certificate from any CA.
#include <cstddef>
#include <string>

#include "credentials_win32.h"

namespace qxtls {

namespace {

// An engine whose only root is roots.  The size stops before the field that
// Windows 8 added, so that older systems and Wine accept it.
HCERTCHAINENGINE engine_for(HCERTSTORE roots)
{
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    return CertCreateCertificateChainEngine(&config, &engine) ? engine : nullptr;
}

std::wstring wide(const char* s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring w(n > 0 ? n : 1, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
    return w;
}

bool names_host(PCCERT_CHAIN_CONTEXT chain, const char* host)
{
    std::wstring name = wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof para;
    para.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status) && status.dwError == 0;
}

} // namespace

bool peer_trusted(PCCERT_CONTEXT peer, HCERTSTORE roots, const char* host)
{
    HCERTCHAINENGINE engine = engine_for(roots);
    if (engine == nullptr)
        return false;
    LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool trusted = false;
    if (CertGetCertificateChain(engine, peer, nullptr, peer->hCertStore, &para, 0, nullptr, &chain)) {
        // The chain's own status as well: the SSL policy passes a partial
        // chain under Wine.
        trusted = chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR && names_host(chain, host);
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateChainEngine(engine);
    return trusted;
}

} // namespace qxtls
