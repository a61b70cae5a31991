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

// The six variants, said once: the enumerator (whose name is also the AesType attribute and the
// selector's source positions), OpenSSL's cipher name, the key length and whether an IV is read.
// The enumerators take their codes, 0 to 5, from their place here.
#define VESPERLINE_AES_VARIANTS(X)                  \
    X(evp_aes_128_cbc, "AES-128-CBC", 16, true)     \
    X(evp_aes_192_cbc, "AES-192-CBC", 24, true)     \
    X(evp_aes_256_cbc, "AES-256-CBC", 32, true)     \
    X(evp_aes_128_ecb, "AES-128-ECB", 16, false)    \
    X(evp_aes_192_ecb, "AES-192-ECB", 24, false)    \
    X(evp_aes_256_ecb, "AES-256-ECB", 32, false)

enum AlgmType : std::uint32_t {
#define VESPERLINE_AES_ENUMERATOR(name, cipher, key_length, uses_iv) name,
    VESPERLINE_AES_VARIANTS(VESPERLINE_AES_ENUMERATOR)
#undef VESPERLINE_AES_ENUMERATOR
};

struct AesVariant {
    AlgmType type;
    const char* name;         // "evp_aes_128_cbc"
    const char* cipher_name;  // OpenSSL's, "AES-128-CBC"
    std::size_t key_length;
    bool uses_iv;
};

// Indexed by AlgmType.
inline constexpr AesVariant kAesVariants[] = {
#define VESPERLINE_AES_VARIANT(name, cipher, key_length, uses_iv) \
    {name, #name, cipher, key_length, uses_iv},
    VESPERLINE_AES_VARIANTS(VESPERLINE_AES_VARIANT)
#undef VESPERLINE_AES_VARIANT
};

// How many AlgmType values name a cipher: 0 to kAesVariantCount - 1.
inline constexpr std::size_t kAesVariantCount = sizeof(kAesVariants) / sizeof(kAesVariants[0]);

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
