// The AES engine on arbitrary data, keys and IVs under every cipher code, both directions.
// Each result is compared with the same operation on a fresh EVP context, so state that the
// engine carries from one call to the next (it keeps contexts per thread) cannot change what a
// call returns; refusals must carry their fixed messages, and nothing else may be thrown.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "aesimpl.h"
#include "aespieces.h"
#include "exact_sink.h"

namespace {

constexpr std::size_t kKeyLength[6] = {16, 24, 32, 16, 24, 32};

const EVP_CIPHER* reference_cipher(std::uint32_t code) {
    switch (code) {
        case 0: return EVP_aes_128_cbc();
        case 1: return EVP_aes_192_cbc();
        case 2: return EVP_aes_256_cbc();
        case 3: return EVP_aes_128_ecb();
        case 4: return EVP_aes_192_ecb();
        default: return EVP_aes_256_ecb();
    }
}

// The operation on a context made for this call alone; false when OpenSSL refuses the data.
bool reference(bool encrypt, std::uint32_t code, const std::string& key, const std::string& iv,
               const std::string& data, std::string& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(ctx != nullptr);
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv_bytes = code < 3 ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr;
    FUZZ_CHECK(EVP_CipherInit_ex(ctx, reference_cipher(code), nullptr, key_bytes, iv_bytes,
                                 encrypt ? 1 : 0) == 1);
    out.assign(data.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(&out[0]);
    int first = 0;
    int last = 0;
    const bool ok =
        EVP_CipherUpdate(ctx, buffer, &first, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, buffer + first, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<std::size_t>(first + last) : 0);
    return ok;
}

// The one message a refused call must carry, or null when the engine must run the cipher.
const char* expected_refusal(std::uint32_t code, const std::string& key, const std::string& iv) {
    if (code > 5) return "Unsupported algorithm type.";
    if (key.size() < kKeyLength[code]) return "key loading failed, please check the key length";
    if (code < 3 && iv.size() < 16) return "iv loading failed, please check the iv length";
    return nullptr;
}

// Runs one engine call; returns true with `out` set, or false with `message` set.
template <typename Call>
bool run(Call&& call, std::string& out, std::string& message) {
    try {
        out = call();
        return true;
    } catch (const std::runtime_error& error) {
        message = error.what();
        return false;
    }
    // Anything else escapes and ends the run: the engines throw nothing but runtime_error here.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    FuzzedDataProvider provider(input, size);
    const std::uint8_t selector = provider.ConsumeIntegral<std::uint8_t>();
    const bool encrypt = selector & 1;
    const int api = (selector >> 1) & 3;  // string form, sink form, or the piece loop
    std::uint32_t code = (selector >> 3) % 6;
    if (selector >= 0xF0) code = provider.ConsumeIntegral<std::uint32_t>();
    const std::string key = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange(0, 40));
    const std::string iv = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange(0, 24));
    const std::size_t piece = provider.ConsumeIntegralInRange<std::size_t>(1, 80);
    const std::string data = provider.ConsumeRemainingBytesAsString();

    AesImpl engine;
    const auto type = static_cast<AlgmType>(code);
    std::string out;
    std::string message;
    bool ok;
    if (api == 0) {
        ok = run([&] { return encrypt ? engine.aes_encrypt(data, type, key, iv)
                                      : engine.aes_decrypt(data, type, key, iv); },
                 out, message);
    } else {
        ok = run(
            [&] {
                ExactSink sink;
                if (api == 1 && encrypt) engine.aes_encrypt_into(data, type, key, iv, sink);
                if (api == 1 && !encrypt) engine.aes_decrypt_into(data, type, key, iv, sink);
                if (api > 1 && encrypt)
                    vesperline::detail::aes_encrypt_in_pieces(data, type, key, iv, sink, piece);
                if (api > 1 && !encrypt)
                    vesperline::detail::aes_decrypt_in_pieces(data, type, key, iv, sink, piece);
                FUZZ_CHECK(sink.done());
                return sink.result();
            },
            out, message);
    }

    if (const char* refusal = expected_refusal(code, key, iv)) {
        FUZZ_CHECK(!ok && message == refusal);
        return 0;
    }
    std::string expected;
    if (!reference(encrypt, code, key, iv, data, expected)) {
        FUZZ_CHECK(!encrypt && !ok && message == "decryption failed");
        return 0;
    }
    FUZZ_CHECK(ok && out == expected);
    if (encrypt) {
        FUZZ_CHECK(out.size() == 16 * (data.size() / 16 + 1));
        FUZZ_CHECK(engine.aes_decrypt(out, type, key, iv) == data);
    }
    return 0;
}
