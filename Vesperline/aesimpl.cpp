#include "aesimpl.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "aespieces.h"
#include "openssl_handles.h"

namespace {

constexpr std::size_t kBlockSize = 16;

// EVP takes lengths as int; larger inputs go through update in pieces of this size, a whole
// number of blocks so that no piece leaves a partial block behind.
constexpr std::size_t kPieceSize = std::size_t{1} << 30;

struct Variant {
    const char* name;
    std::size_t key_length;
    bool uses_iv;
};

constexpr std::array<Variant, kAesVariantCount> kVariants{{
    {"AES-128-CBC", 16, true},
    {"AES-192-CBC", 24, true},
    {"AES-256-CBC", 32, true},
    {"AES-128-ECB", 16, false},
    {"AES-192-ECB", 24, false},
    {"AES-256-ECB", 32, false},
}};

[[noreturn]] __attribute__((noinline, cold)) void fail(const char* message) {
    // OpenSSL's reason is not reported; leaving it queued would mislead the next reader of
    // this thread's error queue.
    ERR_clear_error();
    throw std::runtime_error(message);
}

bool is_known(AlgmType type) {
    return static_cast<std::uint32_t>(type) < kAesVariantCount;
}

// Fetched once: an implicit fetch inside every init costs more than a small operation itself.
const std::array<vesperline::CipherPtr, kAesVariantCount>& fetched_ciphers() {
    static const std::array<vesperline::CipherPtr, kAesVariantCount> ciphers = [] {
        std::array<vesperline::CipherPtr, kAesVariantCount> fetched;
        for (std::size_t i = 0; i < kAesVariantCount; ++i) {
            fetched[i].reset(EVP_CIPHER_fetch(nullptr, kVariants[i].name, nullptr));
        }
        return fetched;
    }();
    return ciphers;
}

struct Checked {
    const EVP_CIPHER* cipher;
    const unsigned char* key;
    const unsigned char* iv;  // null under ECB: the IV is never read there
};

// Argument checks in their fixed order: variant, key, then the IV of a CBC variant.
Checked check_arguments(AlgmType type, std::string_view key, std::string_view iv) {
    const EVP_CIPHER* cipher = type_to_algmptr(type);
    const Variant& variant = kVariants[type];
    if (key.size() < variant.key_length) {
        fail("key loading failed, please check the key length");
    }
    if (variant.uses_iv && iv.size() < kBlockSize) {
        fail("iv loading failed, please check the iv length");
    }
    return {cipher, reinterpret_cast<const unsigned char*>(key.data()),
            variant.uses_iv ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr};
}

constexpr std::size_t kMaxKeyLength = 32;

// A context kept between calls, with the key it holds the schedule of.
struct IdleContext {
    vesperline::CipherContextPtr ctx;
    std::array<unsigned char, kMaxKeyLength> key{};

    ~IdleContext() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Each thread keeps the context of its last successful call per variant and direction. Setting
// up a fresh context, and in OpenSSL 3.0 even re-keying one, costs several times a short
// operation; a context that already holds the call's key only needs its IV reset. A context is
// lent to one call and kept only when that call succeeds; after any failure it is freed, which
// wipes it, and so is everything a thread kept when the thread ends.
class LeasedContext {
public:
    LeasedContext(AlgmType type, const Checked& args, int encrypt)
        : slot_(idle_contexts()[type][encrypt]),
          ctx_(std::move(slot_.ctx)),
          key_(args.key),
          key_length_(kVariants[type].key_length) {
        const EVP_CIPHER* cipher = nullptr;  // a kept context already holds its cipher
        const unsigned char* new_key = key_;
        if (!ctx_) {
            ctx_.reset(EVP_CIPHER_CTX_new());
            if (!ctx_) {
                throw std::bad_alloc();
            }
            cipher = args.cipher;
        } else if (CRYPTO_memcmp(slot_.key.data(), key_, key_length_) == 0) {
            new_key = nullptr;  // keeps its key schedule
        }
        if (!EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, new_key, args.iv, encrypt)) {
            // The destructor does not run for a constructor that throws.
            OPENSSL_cleanse(slot_.key.data(), slot_.key.size());
            fail("key loading failed, please check the key length");
        }
    }
    LeasedContext(const LeasedContext&) = delete;
    LeasedContext& operator=(const LeasedContext&) = delete;
    ~LeasedContext() {
        if (ctx_) {
            OPENSSL_cleanse(slot_.key.data(), slot_.key.size());
        }
    }

    EVP_CIPHER_CTX* get() const { return ctx_.get(); }
    void give_back() {
        std::memcpy(slot_.key.data(), key_, key_length_);
        slot_.ctx = std::move(ctx_);
    }

private:
    using Slots = std::array<std::array<IdleContext, 2>, kAesVariantCount>;  // [variant][encrypt]

    static Slots& idle_contexts() {
        thread_local Slots slots;
        return slots;
    }

    IdleContext& slot_;
    vesperline::CipherContextPtr ctx_;
    const unsigned char* key_;
    std::size_t key_length_;
};

// Runs update over the input piece by piece, then final; returns the bytes produced.
template <bool Encrypt>
std::size_t run_cipher(EVP_CIPHER_CTX* ctx, std::string_view input, unsigned char* output,
                       std::size_t piece_size, const char* failure) {
    auto in = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t remaining = input.size();
    std::size_t produced = 0;
    while (remaining > 0) {
        const std::size_t piece = std::min(remaining, piece_size);
        int len = 0;
        const int ok = Encrypt ? EVP_EncryptUpdate(ctx, output + produced, &len, in,
                                                   static_cast<int>(piece))
                               : EVP_DecryptUpdate(ctx, output + produced, &len, in,
                                                   static_cast<int>(piece));
        if (!ok) {
            fail(failure);
        }
        produced += static_cast<std::size_t>(len);
        in += piece;
        remaining -= piece;
    }
    int len = 0;
    const int ok = Encrypt ? EVP_EncryptFinal_ex(ctx, output + produced, &len)
                           : EVP_DecryptFinal_ex(ctx, output + produced, &len);
    if (!ok) {
        fail(failure);
    }
    return produced + static_cast<std::size_t>(len);
}

std::size_t valid_piece_size(std::size_t piece_size) {
    return std::clamp<std::size_t>(piece_size, 1, static_cast<std::size_t>(INT_MAX));
}

}  // namespace

const EVP_CIPHER* type_to_algmptr(AlgmType type) {
    if (!is_known(type)) {
        fail("Unsupported algorithm type.");
    }
    return fetched_ciphers()[type].get();
}

namespace vesperline::detail {

void aes_encrypt_in_pieces(std::string_view plaintext, AlgmType type, std::string_view key,
                           std::string_view iv, ByteSink& out, std::size_t piece_size) {
    LeasedContext ctx(type, check_arguments(type, key, iv), 1);
    // Padding always adds 1..16 bytes, so the exact size is known before any cipher work.
    unsigned char* output = out.reserve(kBlockSize * (plaintext.size() / kBlockSize + 1));
    out.commit(run_cipher<true>(ctx.get(), plaintext, output, valid_piece_size(piece_size),
                                "encryption failed"));
    ctx.give_back();
}

void aes_decrypt_in_pieces(std::string_view ciphertext, AlgmType type, std::string_view key,
                           std::string_view iv, ByteSink& out, std::size_t piece_size) {
    LeasedContext ctx(type, check_arguments(type, key, iv), 0);
    // With padding on, decryption never yields more bytes than it is given.
    unsigned char* output = out.reserve(ciphertext.size());
    out.commit(run_cipher<false>(ctx.get(), ciphertext, output, valid_piece_size(piece_size),
                                 "decryption failed"));
    ctx.give_back();
}

}  // namespace vesperline::detail

void AesImpl::aes_encrypt_into(std::string_view plaintext, AlgmType type, std::string_view key,
                               std::string_view iv, vesperline::ByteSink& out) {
    vesperline::detail::aes_encrypt_in_pieces(plaintext, type, key, iv, out, kPieceSize);
}

void AesImpl::aes_decrypt_into(std::string_view ciphertext, AlgmType type, std::string_view key,
                               std::string_view iv, vesperline::ByteSink& out) {
    vesperline::detail::aes_decrypt_in_pieces(ciphertext, type, key, iv, out, kPieceSize);
}

std::string AesImpl::aes_encrypt(const std::string& plaintext, AlgmType type,
                                 const std::string& key, const std::string& iv) {
    std::string result;
    vesperline::StringSink sink(result);
    aes_encrypt_into(plaintext, type, key, iv, sink);
    return result;
}

std::string AesImpl::aes_decrypt(const std::string& ciphertext, AlgmType type,
                                 const std::string& key, const std::string& iv) {
    std::string result;
    vesperline::StringSink sink(result);
    aes_decrypt_into(ciphertext, type, key, iv, sink);
    return result;
}
