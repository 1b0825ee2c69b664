// PEM blocks and PKCS#8 keys read from the files the configuration names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (const qxtls::PemBlock& block : qxtls::pem_blocks(std::string_view(reinterpret_cast<const char*>(data), size)))
        qxtls::rsa_key_of_pkcs8(block.der.data(), block.der.size());
    qxtls::rsa_key_of_pkcs8(data, size);
    return 0;
}
