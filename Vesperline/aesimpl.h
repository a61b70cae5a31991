// AES engine: six AES variants (128/192/256-bit keys, CBC or ECB) with PKCS#7 padding over
// OpenSSL's EVP cipher interface. Byte strings in, byte strings out; failures are thrown as
// std::runtime_error with fixed messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "bytesink.h"

enum AlgmType : std::uint32_t {
    evp_aes_128_cbc = 0,
    evp_aes_192_cbc = 1,
    evp_aes_256_cbc = 2,
    evp_aes_128_ecb = 3,
    evp_aes_192_ecb = 4,
    evp_aes_256_ecb = 5,
};

// How many AlgmType values name a cipher: 0 to kAesVariantCount - 1.
inline constexpr std::size_t kAesVariantCount = 6;

// OpenSSL's cipher for `type`, fetched once per process; throws "Unsupported algorithm type."
// for any value outside 0..5.
const EVP_CIPHER* type_to_algmptr(AlgmType type);

class AesImpl {
public:
    // For the engine tests and fuzzers only: the module uses the _into forms below.
    std::string aes_encrypt(const std::string& plaintext, AlgmType type, const std::string& key,
                            const std::string& iv);
    std::string aes_decrypt(const std::string& ciphertext, AlgmType type, const std::string& key,
                            const std::string& iv);

    // The same operations writing the result straight into caller-owned storage.
    void aes_encrypt_into(std::string_view plaintext, AlgmType type, std::string_view key,
                          std::string_view iv, vesperline::ByteSink& out);
    void aes_decrypt_into(std::string_view ciphertext, AlgmType type, std::string_view key,
                          std::string_view iv, vesperline::ByteSink& out);
};
