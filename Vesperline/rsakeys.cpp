// The RSA key readers and the cache of parsed keys in front of them.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA key type and its PEM readers

#include "rsakeys.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "engine_failure.h"
#include "keptstate.h"

namespace vesperline {

void free_rsa(RSA* rsa) { RSA_free(rsa); }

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

// A key read from a text, and whether the same text would give it again on a later call.
struct ReadKey {
    RsaPtr key;
    bool lasting;
};

// `text` holds no NUL and its length fits an int.
ReadKey read_text(RsaKeyKind kind, std::string_view text) {
    if (text.find(kPemBegin) == std::string_view::npos) return {nullptr, true};
    const auto bio_over_text = [&] {
        return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    };
    if (kind == RsaKeyKind::public_key)
        return {read_with_openssl(kind, bio_over_text().get()), true};
    {
        const ErrorQueueScope scope;  // a block left to the general reader queues a reason
        const BioPtr bio = bio_over_text();
        if (!bio) return {nullptr, false};
        if (RsaPtr key = read_pkcs1_private(bio.get())) return {std::move(key), true};
    }
    // When a block does not decode, the general reader goes on to the next one only if the
    // oldest error on the thread's queue says the block was of a kind it does not support. The
    // operation's scope has set the caller's errors aside, and the scope above dropped the fast
    // path's, so that error is the reader's own and its verdict holds for every call.
    return {read_with_openssl(kind, bio_over_text().get()), true};
}

RsaPtr share(RSA* key) {
    RSA_up_ref(key);
    return RsaPtr(key);
}

// Recently loaded keys, most recent first. A private key is a secret the caller may be done
// with, so the cache holds only a few, and wipes a text when it drops it. It holds nothing while
// key material may not be kept, and nothing a parent process parsed: a forked child that used
// the parent's keys would blind its private operations with the very values the parent uses.
class KeyCache {
public:
    explicit KeyCache(RsaKeyKind kind) : kind_(kind), generation_(process_generation()) {}

    RsaPtr load(std::string_view text) {
        adopt_process_generation();
        if (!retains_key_material()) {
            drop_all();
            return read_text(kind_, text).key;
        }
        {
            std::lock_guard<std::mutex> lock(shelf_->mutex);
            if (RsaPtr key = find(text)) return key;
        }
        // Read without the lock: the general private-key reader takes about a millisecond.
        ReadKey read = read_text(kind_, text);
        RsaPtr key = std::move(read.key);
        if (!key || !read.lasting || text.size() > kMaxText) return key;

        std::list<Entry> evicted;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(shelf_->mutex);
        if (RsaPtr raced = find(text)) return raced;
        std::list<Entry>& entries = shelf_->entries;
        entries.emplace_front(text, share(key.get()));
        if (entries.size() > kCapacity)
            evicted.splice(evicted.begin(), entries, std::prev(entries.end()));
        return key;
    }

private:
    static constexpr std::size_t kCapacity = 4;
    // Texts can carry any amount of text before the PEM block; the cache pins none of that size.
    static constexpr std::size_t kMaxText = 64 * 1024;

    struct Entry {
        Entry(std::string_view t, RsaPtr k) : text(t), key(std::move(k)) {}
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { OPENSSL_cleanse(&text[0], text.size()); }

        std::string text;
        RsaPtr key;
    };

    struct Shelf {
        std::mutex mutex;
        std::list<Entry> entries;
    };

    // Called with the lock held.
    RsaPtr find(std::string_view text) {
        std::list<Entry>& entries = shelf_->entries;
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

    void drop_all() {
        std::list<Entry> dropped;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(shelf_->mutex);
        dropped.swap(shelf_->entries);
    }

    // In a forked child, before the first use: one thread drops the parent's keys, and any other
    // thread that comes meanwhile waits for it. The fork may have caught a parent thread holding
    // the shelf's lock; that thread does not exist here, so the lock would never be released.
    void adopt_process_generation() {
        const std::uint64_t now = process_generation();
        if (generation_.load(std::memory_order_acquire) == now) return;
        std::uint64_t claimed = claimed_.load(std::memory_order_relaxed);
        if (claimed != now && claimed_.compare_exchange_strong(claimed, now)) {
            if (shelf_->mutex.try_lock()) {
                std::list<Entry> parents;
                parents.swap(shelf_->entries);
                shelf_->mutex.unlock();
            } else {
                // Its list may be half changed: left as it is, never freed.
                (void)shelf_.release();
                shelf_ = std::make_unique<Shelf>();
            }
            generation_.store(now, std::memory_order_release);
            return;
        }
        while (generation_.load(std::memory_order_acquire) != now) std::this_thread::yield();
    }

    const RsaKeyKind kind_;
    std::unique_ptr<Shelf> shelf_ = std::make_unique<Shelf>();
    std::atomic<std::uint64_t> generation_;  // the process generation the shelf belongs to
    std::atomic<std::uint64_t> claimed_{0};  // the generation whose adoption a thread has begun
};

struct KeyCaches {
    // OpenSSL is set up before the caches are complete, so its exit handler runs after their
    // destructors have freed the keys.
    KeyCaches() { OPENSSL_init_crypto(0, nullptr); }

    KeyCache public_keys{RsaKeyKind::public_key};
    KeyCache private_keys{RsaKeyKind::private_key};
};

KeyCache& cache_for(RsaKeyKind kind) {
    static KeyCaches caches;
    return kind == RsaKeyKind::public_key ? caches.public_keys : caches.private_keys;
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
