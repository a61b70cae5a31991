#include "aesimpl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>

#include "aespieces.h"
#include "engine_failure.h"
#include "keptstate.h"
#include "openssl_handles.h"

namespace {

constexpr std::size_t kBlockSize = 16;

// EVP takes lengths as int; larger inputs go through update in pieces of this size, a whole
// number of blocks so that no piece leaves a partial block behind.
constexpr std::size_t kPieceSize = std::size_t{1} << 30;

// The variants' engine facts, from the one list in aesimpl.h.
using Variant = AesVariant;
constexpr const auto& kVariants = kAesVariants;

[[noreturn]] void fail(const char* message) { vesperline::raise_engine_error(message); }

// The error-queue scope of one call (engine_failure.h). Decryption can fail inside OpenSSL on
// any input (a padding that does not check out), so it sets the caller's errors aside at once.
// Encryption's OpenSSL steps fail only when memory runs out, and the look at the queue costs a
// tenth of a short encryption: it sets them aside only before the steps that allocate, making
// or keying a context.
using Scope = vesperline::ErrorQueueScope;

constexpr Scope::Begin begin_for(bool encrypt) {
    return encrypt ? Scope::Begin::on_demand : Scope::Begin::now;
}

bool is_known(AlgmType type) {
    return static_cast<std::uint32_t>(type) < kAesVariantCount;
}

// The ciphers, fetched on first use and kept for the life of the process: an implicit fetch
// inside every init costs more than a small operation itself. A fetch that fails (no provider
// offers the cipher yet, as under a configuration that activates none) is not kept; the next
// call tries again.
std::array<std::atomic<EVP_CIPHER*>, kAesVariantCount> g_ciphers{};

// Kept state too, though no key material: freed by the module's exit step, before OpenSSL tears
// down the providers they come from. A forked child goes on using them.
class FetchedCiphers final : public vesperline::KeptStateOwner {
    void drop_in_forked_child() noexcept override {}
    void drop_at_openssl_cleanup() noexcept override {
        for (std::atomic<EVP_CIPHER*>& cipher : g_ciphers) {
            EVP_CIPHER_free(cipher.exchange(nullptr));
        }
    }
};

__attribute__((noinline, cold)) const EVP_CIPHER* fetch_cipher(AlgmType type) {
    Scope errors;  // a refused fetch queues its reasons; enters the thread's guard first
    static const FetchedCiphers& owner = *new FetchedCiphers;
    (void)owner;
    if (vesperline::openssl_cleanup_began()) {
        return nullptr;
    }
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, kVariants[type].cipher_name, nullptr);
    if (fetched == nullptr) {
        return nullptr;
    }
    EVP_CIPHER* raced = nullptr;
    if (!g_ciphers[type].compare_exchange_strong(raced, fetched, std::memory_order_acq_rel)) {
        EVP_CIPHER_free(fetched);  // another thread's fetch was kept first
        return raced;
    }
    return fetched;
}

const EVP_CIPHER* fetched_cipher(AlgmType type) {
    const EVP_CIPHER* cipher = g_ciphers[type].load(std::memory_order_acquire);
    return cipher != nullptr ? cipher : fetch_cipher(type);
}

struct Checked {
    const EVP_CIPHER* cipher;  // null when no provider offers the variant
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

    // Frees the context (which wipes its key schedule) and wipes the key copy.
    void drop() {
        ctx.reset();
        vesperline::wipe(key.data(), key.size());
    }
    ~IdleContext() { vesperline::wipe(key.data(), key.size()); }
};

// What one thread keeps: a context per variant and direction. Its owner drops it when the
// thread ends, in a forked child, and at each call while no key material may be kept.
struct ThreadContexts {
    std::array<std::array<IdleContext, 2>, kAesVariantCount> slots;  // [variant][encrypt]

    void drop() noexcept {
        for (auto& variant : slots) {
            for (IdleContext& slot : variant) {
                slot.drop();
            }
        }
    }
    // OpenSSL is gone: only the process's exit is left to reclaim the contexts; the key copies
    // are still wiped, by the slots' destructors.
    void abandon() noexcept {
        for (auto& variant : slots) {
            for (IdleContext& slot : variant) {
                (void)slot.ctx.release();
            }
        }
    }
};

vesperline::ThreadKeptState<ThreadContexts>& kept_contexts() {
    static auto& owner = *new vesperline::ThreadKeptState<ThreadContexts>;
    return owner;
}

// Each thread keeps the context of its last successful call per variant and direction. Setting
// up a fresh context, and in OpenSSL 3.0 even re-keying one, costs several times a short
// operation; a context that already holds the call's key only needs its IV reset. A context is
// lent to one call and kept only when that call succeeds; after any failure it is freed, which
// wipes it. A thread's contexts die with the thread, in a forked child before fork() returns
// there (they hold the parent's keys), and at the next call once retention is switched off.
class LeasedContext {
public:
    LeasedContext(AlgmType type, const Checked& args, int encrypt, Scope& errors)
        : keeps_(vesperline::retains_key_material()),
          slot_(slot_for(type, encrypt)),
          key_(args.key),
          key_length_(kVariants[type].key_length) {
        if (args.cipher == nullptr) {
            // No provider offers the variant, or OpenSSL has already been cleaned up at exit.
            fail("key loading failed, please check the key length");
        }
        ctx_ = std::move(slot_.ctx);
        const EVP_CIPHER* cipher = nullptr;  // a kept context already holds its cipher
        const unsigned char* new_key = key_;
        if (!ctx_) {
            errors.set_aside();
            ctx_.reset(EVP_CIPHER_CTX_new());
            if (!ctx_) {
                throw std::bad_alloc();
            }
            cipher = args.cipher;
        } else if (CRYPTO_memcmp(slot_.key.data(), key_, key_length_) == 0) {
            new_key = nullptr;  // keeps its key schedule
        } else {
            errors.set_aside();
        }
        if (!EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, new_key, args.iv, encrypt)) {
            // The destructor does not run for a constructor that throws.
            vesperline::wipe(slot_.key.data(), slot_.key.size());
            errors.fail("key loading failed, please check the key length");
        }
    }
    LeasedContext(const LeasedContext&) = delete;
    LeasedContext& operator=(const LeasedContext&) = delete;
    ~LeasedContext() {
        if (ctx_) {
            vesperline::wipe(slot_.key.data(), slot_.key.size());
        }
    }

    EVP_CIPHER_CTX* get() const { return ctx_.get(); }
    void give_back() {
        if (!keeps_) {
            return;  // freed, and so wiped, by the destructor
        }
        std::memcpy(slot_.key.data(), key_, key_length_);
        slot_.ctx = std::move(ctx_);
    }

private:
    static IdleContext& slot_for(AlgmType type, int encrypt) {
        return kept_contexts().mine().slots[type][encrypt];
    }

    bool keeps_;  // read before the slot, whose owner drops it when retention is off
    IdleContext& slot_;
    vesperline::CipherContextPtr ctx_;
    const unsigned char* key_;
    std::size_t key_length_;
};

// Runs update over the input piece by piece, then final; returns the bytes produced.
template <bool Encrypt>
std::size_t run_cipher(EVP_CIPHER_CTX* ctx, std::string_view input, unsigned char* output,
                       std::size_t piece_size, const char* failure, Scope& errors) {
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
            errors.fail(failure);
        }
        produced += static_cast<std::size_t>(len);
        in += piece;
        remaining -= piece;
    }
    int len = 0;
    const int ok = Encrypt ? EVP_EncryptFinal_ex(ctx, output + produced, &len)
                           : EVP_DecryptFinal_ex(ctx, output + produced, &len);
    if (!ok) {
        errors.fail(failure);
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
    return fetched_cipher(type);
}

namespace vesperline::detail {

void aes_encrypt_in_pieces(std::string_view plaintext, AlgmType type, std::string_view key,
                           std::string_view iv, ByteSink& out, std::size_t piece_size) {
    Scope errors(begin_for(true), Scope::End::after_failure);
    LeasedContext ctx(type, check_arguments(type, key, iv), 1, errors);
    // Padding always adds 1..16 bytes, so the exact size is known before any cipher work.
    unsigned char* output = out.reserve(kBlockSize * (plaintext.size() / kBlockSize + 1));
    out.commit(run_cipher<true>(ctx.get(), plaintext, output, valid_piece_size(piece_size),
                                "encryption failed", errors));
    ctx.give_back();
}

void aes_decrypt_in_pieces(std::string_view ciphertext, AlgmType type, std::string_view key,
                           std::string_view iv, ByteSink& out, std::size_t piece_size) {
    Scope errors(begin_for(false), Scope::End::after_failure);
    LeasedContext ctx(type, check_arguments(type, key, iv), 0, errors);
    // With padding on, decryption never yields more bytes than it is given.
    unsigned char* output = out.reserve(ciphertext.size());
    out.commit(run_cipher<false>(ctx.get(), ciphertext, output, valid_piece_size(piece_size),
                                 "decryption failed", errors));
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
