// Reading PEM blocks and unwrapping a PKCS#8 RSA key, without a TLS library.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pem.h"

namespace {

using qxtls::Der;
using qxtls::pem_blocks;
using qxtls::rsa_key_of_pkcs8;

// "hello" and "0123456789" in base64.
const std::string kHello = "-----BEGIN CERTIFICATE-----\naGVs\r\nbG8=\n-----END CERTIFICATE-----\n";
const std::string kDigits = "-----BEGIN PRIVATE KEY-----\nMDEyMzQ1Njc4OQ==\n-----END PRIVATE KEY-----\n";

std::string text_of(const Der& der)
{
    return std::string(der.begin(), der.end());
}

TEST(Pem, ReadsEveryWellFormedBlockInOrder)
{
    const struct {
        std::string text;
        std::string labels; // of the blocks read, joined by '|'
        std::string bodies;
    } cases[] = {
        {kHello + "text between\n" + kDigits, "CERTIFICATE|PRIVATE KEY|", "hello|0123456789|"},
        {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n" + kDigits, "PRIVATE KEY|", "0123456789|"}, // no END
        {"-----BEGIN CERTIFICATE-----\naGV*bG8=\n-----END CERTIFICATE-----\n" + kDigits, "PRIVATE KEY|",
         "0123456789|"},                                                        // broken base64
        {"-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----\n", "", ""}, // nothing inside
        {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END PRIVATE KEY-----\n", "", ""}, // another END
        {"-----BEGIN ", "", ""},
        {"no PEM at all", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string labels, bodies;
        for (const qxtls::PemBlock& b : pem_blocks(c.text)) {
            labels += b.label + "|";
            bodies += text_of(b.der) + "|";
            EXPECT_FALSE(b.has_headers);
        }
        EXPECT_EQ(labels, c.labels) << c.text;
        EXPECT_EQ(bodies, c.bodies) << c.text;
    }
}

TEST(Pem, MarksABlockWithHeadersAsSealed)
{
    const std::string sealed = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
                               "aGVsbG8=\n-----END RSA PRIVATE KEY-----\n";
    const auto blocks = pem_blocks(sealed);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].has_headers);
    EXPECT_EQ(text_of(blocks[0].der), "hello");
}

// PrivateKeyInfo { version 0, { algorithm, NULL }, OCTET STRING key }.
Der private_key_info(const Der& algorithm, const Der& key)
{
    Der body = {0x02, 0x01, 0x00, 0x30, static_cast<unsigned char>(algorithm.size() + 4), 0x06,
                static_cast<unsigned char>(algorithm.size())};
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    body.insert(body.end(), {0x05, 0x00, 0x04, static_cast<unsigned char>(key.size())});
    body.insert(body.end(), key.begin(), key.end());
    Der info(3 + body.size());
    info[0] = 0x30;
    info[1] = 0x81; // a long-form length
    info[2] = static_cast<unsigned char>(body.size());
    std::copy(body.begin(), body.end(), info.begin() + 3);
    return info;
}

const Der kRsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
const Der kEcPublicKey = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const Der kInnerKey = {0x30, 0x03, 0x02, 0x01, 0x00};

TEST(Pem, UnwrapsTheRsaKeyOfPkcs8AndNothingElse)
{
    const Der rsa = private_key_info(kRsa, kInnerKey);
    EXPECT_EQ(rsa_key_of_pkcs8(rsa.data(), rsa.size()), kInnerKey);
    const Der ec = private_key_info(kEcPublicKey, kInnerKey);
    EXPECT_TRUE(rsa_key_of_pkcs8(ec.data(), ec.size()).empty());
    EXPECT_TRUE(rsa_key_of_pkcs8(kInnerKey.data(), kInnerKey.size()).empty()); // a traditional key
    EXPECT_TRUE(rsa_key_of_pkcs8(nullptr, 0).empty());
}

TEST(Pem, ATruncatedOrLyingKeyGivesNothing)
{
    const Der rsa = private_key_info(kRsa, kInnerKey);
    for (size_t size = 0; size < rsa.size(); ++size)
        EXPECT_TRUE(rsa_key_of_pkcs8(rsa.data(), size).empty()) << size;
    Der lying = rsa;
    lying[lying.size() - kInnerKey.size() - 1] = 0x7f; // the key's length beyond the end
    EXPECT_TRUE(rsa_key_of_pkcs8(lying.data(), lying.size()).empty());
    Der huge = rsa;
    huge[1] = 0x84; // a four-byte length follows: far beyond the end
    EXPECT_TRUE(rsa_key_of_pkcs8(huge.data(), huge.size()).empty());
}

} // namespace
