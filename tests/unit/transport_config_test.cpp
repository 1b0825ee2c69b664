// What both TLS transports take from their attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <initializer_list>
#include <utility>

#include "quorix/comm.h"
#include "tcp_socket.h"
#include "transport_config.h"

namespace {

// Owns an attribute list built with attribute_add and frees it with attribute_freeall. Copying is
// deleted because two owners would free the same list twice.
struct Attributes {
    Attribute* list = nullptr;
    Attributes(std::initializer_list<std::pair<const char*, const char*>> pairs)
    {
        for (const auto& [name, value] : pairs)
            list = attribute_add(list, name, value);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { attribute_freeall(&list); }
};

TEST(TransportConfig, TheTimeoutIsAPositiveWholeNumberOfMillisecondsUpToADay)
{
    const struct {
        const char* value; // null: no attribute
        int ms;
    } cases[] = {
        {nullptr, COMM_DEFAULT_TIMEOUT_MS}, {"1000", 1000},       {"86400000", 86400000},
        {"86400001", COMM_DEFAULT_TIMEOUT_MS}, {"0", COMM_DEFAULT_TIMEOUT_MS}, {"-5", COMM_DEFAULT_TIMEOUT_MS},
        {"12x", COMM_DEFAULT_TIMEOUT_MS},    {"", COMM_DEFAULT_TIMEOUT_MS},
    };
    // Only whole numbers from 1 to 86400000, one day in milliseconds, are taken. Zero, negatives,
    // trailing characters, an empty value and anything above a day all fall back to the default.
    for (const auto& c : cases) {
        // Empty braces call the initializer-list constructor with no pairs, so the list starts
        // null and holds a Timeout only when a value is given.
        Attributes a{};
        if (c.value != nullptr)
            a.list = attribute_add(a.list, "Timeout", c.value);
        EXPECT_EQ(qxtls::timeout_of(a.list), c.ms) << (c.value != nullptr ? c.value : "(none)");
    }
}

TEST(TransportConfig, CredentialsAreResolvedFromTheHomeWithTheCaBesideTheCertificate)
{
    // With QUORIX_HOME set, relative paths are joined to it and absolute ones are kept. When no CA
    // is named, it is ca.pem in the certificate's folder.
    setenv("QUORIX_HOME", "/opt/qx", 1);
    qxtls::Credentials c;
    Attributes relative({{"SSLCertificateFile", "certs/client.pem"}, {"SSLPrivateKeyFile", "/keys/client.key"}});
    ASSERT_EQ(qxtls::credentials_of(relative.list, &c), 0);
    EXPECT_EQ(c.certificate, "/opt/qx/certs/client.pem");
    EXPECT_EQ(c.key, "/keys/client.key");
    EXPECT_EQ(c.ca, "/opt/qx/certs/ca.pem");
    // A drive letter followed by either slash counts as absolute, while the bare key name k is
    // joined to the home.
    Attributes windows({{"SSLCertificateFile", "C:\\qx\\client.pem"}, {"SSLPrivateKeyFile", "k"},
                        {"SSLCACertificateFile", "Z:/roots.pem"}});
    ASSERT_EQ(qxtls::credentials_of(windows.list, &c), 0);
    EXPECT_EQ(c.certificate, "C:\\qx\\client.pem");
    EXPECT_EQ(c.key, "/opt/qx/k");
    EXPECT_EQ(c.ca, "Z:/roots.pem");
    unsetenv("QUORIX_HOME");
    // Without the home set, the default CA only replaces the certificate's file name and keeps any
    // folder.
    EXPECT_EQ(qxtls::default_ca_for("client.pem"), "ca.pem");
    EXPECT_EQ(qxtls::default_ca_for("C:\\qx\\client.pem"), "C:\\qx\\ca.pem");

    Attributes no_certificate({{"SSLPrivateKeyFile", "k"}});
    EXPECT_EQ(qxtls::credentials_of(no_certificate.list, &c), COMM_ERR_CERTIFICATE);
    Attributes no_key({{"SSLCertificateFile", "c"}});
    EXPECT_EQ(qxtls::credentials_of(no_key.list, &c), COMM_ERR_KEY);
}

TEST(TransportConfig, ASinkNamedWithItsPortIsReachedThere)
{
    const struct {
        const char* named;
        std::string host;
        int port;
    } cases[] = {
        {"localhost", "localhost", 5011},
        {"localhost:40001", "localhost", 40001},
        {"sink.example:65535", "sink.example", 65535},
        {"[::1]:6000", "::1", 6000},
        {"[::1]", "::1", 5011},
        {"::1", "::1", 5011},                 // a bare IPv6 address names no port
        {"fe80::1:2", "fe80::1:2", 5011},
        {"localhost:0", "localhost:0", 5011}, // not a port: the name as it is, which resolves to nothing
        {"localhost:65536", "localhost:65536", 5011},
        {"localhost:", "localhost:", 5011},
        {"localhost:12a", "localhost:12a", 5011},
        {"", "", 5011},
    };
    for (const auto& c : cases) {
        // A port is split off only after a bracketed address, whose brackets are dropped, or after
        // a name with a single colon, and only when it is 1 to 65535. Otherwise the name is the
        // host as written and the given default 5011 applies.
        const qxtls::Endpoint at = qxtls::endpoint_of(c.named, 5011);
        EXPECT_EQ(at.host, c.host) << c.named;
        EXPECT_EQ(at.port, c.port) << c.named;
    }
}

} // namespace
