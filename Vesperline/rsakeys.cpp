// The RSA key readers and the cache of parsed keys in front of them.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA key type and its PEM readers

#include "rsakeys.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "engine_failure.h"
#include "keptstate.h"

namespace vesperline {

void free_rsa(RSA* rsa) {
#if defined(__SANITIZE_THREAD__)
    // A shared key's reference count lives inside libcrypto, where ThreadSanitizer sees nothing:
    // say what that count orders. Each drop comes after this thread's uses of the key, and the
    // drop that frees it comes after every earlier drop.
    if (rsa != nullptr) {
        __tsan_release(rsa);
        __tsan_acquire(rsa);
    }
#endif
    RSA_free(rsa);
}

namespace {

// Every PEM reader looks for a line that starts with this; a text without it holds no block.
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr char kPkcs1PrivateLabel[] = "RSA PRIVATE KEY";

// Without a callback OpenSSL would prompt for the pass phrase on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// OpenSSL's own reader for the kind: its verdict is the module's. The public reader takes only
// the PKCS#1 block and is cheap; the general private-key reader tries every decoder it has.
RsaPtr read_with_openssl(RsaKeyKind kind, BIO* bio) {
    if (bio == nullptr) return nullptr;
    if (kind == RsaKeyKind::public_key)
        return RsaPtr(PEM_read_bio_RSAPublicKey(bio, nullptr, no_pass_phrase, nullptr));
    return RsaPtr(PEM_read_bio_RSAPrivateKey(bio, nullptr, no_pass_phrase, nullptr));
}

// What PEM_read_bio hands out, freed on every path.
struct PemBlock {
    PemBlock() = default;
    PemBlock(const PemBlock&) = delete;
    PemBlock& operator=(const PemBlock&) = delete;
    ~PemBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_clear_free(data, length > 0 ? static_cast<std::size_t>(length) : 0);
    }

    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
};

// OpenSSL 3's key decoders refuse a key with a number wider than the modulus.
bool fits_modulus(const RSA* rsa) {
    const int modulus_bits = BN_num_bits(RSA_get0_n(rsa));
    for (const BIGNUM* number : {RSA_get0_d(rsa), RSA_get0_p(rsa), RSA_get0_q(rsa),
                                 RSA_get0_dmp1(rsa), RSA_get0_dmq1(rsa), RSA_get0_iqmp(rsa)}) {
        if (number == nullptr || BN_num_bits(number) > modulus_bits) return false;
    }
    return true;
}

// The key of a text whose first PEM block is a plain two-prime PKCS#1 private key, read the way
// the general private-key reader reads such a block (OpenSSL's PEM framing, then the PKCS#1 DER
// decoder) at a fraction of its cost. Null for anything else: another label, a header (such as
// an encryption's Proc-Type), DER that does not decode. Null also where the general reader's
// verdict rests on more than the decoder: bytes after the DER, more than two primes, numbers
// wider than the modulus; the general reader decides those.
RsaPtr read_pkcs1_private(BIO* bio) {
    PemBlock block;
    if (PEM_read_bio(bio, &block.name, &block.header, &block.data, &block.length) != 1)
        return nullptr;
    if (std::strcmp(block.name, kPkcs1PrivateLabel) != 0 || block.header[0] != '\0')
        return nullptr;
    const unsigned char* next = block.data;
    RsaPtr key(d2i_RSAPrivateKey(nullptr, &next, block.length));
    if (!key || next != block.data + block.length ||
        RSA_get_version(key.get()) != RSA_ASN1_VERSION_DEFAULT || !fits_modulus(key.get()))
        return nullptr;
    return key;
}

// `text` holds no NUL and its length fits an int.
RsaPtr read_text(RsaKeyKind kind, std::string_view text) {
    if (text.find(kPemBegin) == std::string_view::npos) return nullptr;
    const auto bio_over_text = [&] {
        return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    };
    if (kind == RsaKeyKind::public_key) return read_with_openssl(kind, bio_over_text().get());
    {
        const ErrorQueueScope scope;  // a block left to the general reader queues a reason
        const BioPtr bio = bio_over_text();
        if (!bio) return nullptr;
        if (RsaPtr key = read_pkcs1_private(bio.get())) return key;
    }
    // When a block does not decode, the general reader goes on to the next one only if the
    // oldest error on the thread's queue says the block was of a kind it does not support. The
    // operation's scope has set the caller's errors aside, and the scope above dropped the fast
    // path's, so that error is the reader's own and its verdict holds for every call.
    return read_with_openssl(kind, bio_over_text().get());
}

RsaPtr share(RSA* key) {
    RSA_up_ref(key);
    return RsaPtr(key);
}

// A parsed key and the text it came from. A private-key text is a secret the caller may be done
// with: it is wiped when the entry goes, evicted, dropped or abandoned alike.
struct CacheEntry {
    CacheEntry(std::string_view t, RsaPtr k) : text(t), key(std::move(k)) {}
    CacheEntry(const CacheEntry&) = delete;
    CacheEntry& operator=(const CacheEntry&) = delete;
    ~CacheEntry() { wipe(text); }

    std::string text;
    RsaPtr key;
};

// The cache's entries, most recent first.
struct CacheEntries {
    std::list<CacheEntry> entries;

    void drop() noexcept { entries.clear(); }
    void abandon() noexcept {
        for (CacheEntry& entry : entries) {
            wipe(entry.text);
            (void)entry.key.release();
        }
    }
};

// Recently loaded keys. The cache holds only a few, and nothing while key material may not be
// kept; a forked child starts with none of the parent's: a child that used the parent's keys
// would blind its private operations with the very values the parent uses (the owner,
// KeptState, sees to both).
class KeyCache {
public:
    explicit KeyCache(RsaKeyKind kind) : kind_(kind) {}

    RsaPtr load(std::string_view text) {
        Found found = kept_.with([&](CacheEntries* kept) {
            return kept != nullptr ? Found{find(*kept, text), true} : Found{nullptr, false};
        });
        if (found.key) return std::move(found.key);
        // Read without the lock: the general private-key reader takes about a millisecond.
        RsaPtr key = read_text(kind_, text);
        if (!key || !found.retained || text.size() > kMaxText) return key;

        std::list<CacheEntry> evicted;  // destroyed after the lock is released
        return kept_.with([&](CacheEntries* kept) -> RsaPtr {
            if (kept == nullptr) return std::move(key);
            if (RsaPtr raced = find(*kept, text)) return raced;
            std::list<CacheEntry>& entries = kept->entries;
            entries.emplace_front(text, share(key.get()));
            if (entries.size() > kCapacity)
                evicted.splice(evicted.begin(), entries, std::prev(entries.end()));
            return std::move(key);
        });
    }

private:
    static constexpr std::size_t kCapacity = 4;
    // Texts can carry any amount of text before the PEM block; the cache pins none of that size.
    static constexpr std::size_t kMaxText = 64 * 1024;

    // Called with the lock held.
    static RsaPtr find(CacheEntries& kept, std::string_view text) {
        std::list<CacheEntry>& entries = kept.entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            // Constant time, so that probing with near-miss texts tells nothing of a cached one.
            if (it->text.size() == text.size() &&
                CRYPTO_memcmp(it->text.data(), text.data(), text.size()) == 0) {
                entries.splice(entries.begin(), entries, it);
                return share(it->key.get());
            }
        }
        return nullptr;
    }

    struct Found {
        RsaPtr key;
        bool retained;  // whether a key read now may be kept
    };

    const RsaKeyKind kind_;
    KeptState<CacheEntries>& kept_ = *new KeptState<CacheEntries>;
};

KeyCache& cache_for(RsaKeyKind kind) {
    // Never destroyed, like the owners they hold: the module's exit step frees what they keep.
    static KeyCache& public_keys = *new KeyCache(RsaKeyKind::public_key);
    static KeyCache& private_keys = *new KeyCache(RsaKeyKind::private_key);
    return kind == RsaKeyKind::public_key ? public_keys : private_keys;
}

}  // namespace

RsaPtr load_rsa_key(RsaKeyKind kind, std::string_view text) {
    // The readers take the length as an int. A text they cannot be told about is refused before
    // any of it is read, let alone copied.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    // The verdict is reached on a queue that holds only the load's own errors.
    const ErrorQueueScope errors;
    return cache_for(kind).load(text.substr(0, text.find('\0')));
}

}  // namespace vesperline
