// The RSA key readers and the cache of parsed keys in front of them.
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA key type and its PEM readers

#include "rsakeys.h"

#include <climits>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace vesperline {

void free_rsa(RSA* rsa) { RSA_free(rsa); }

namespace {

// Without a callback OpenSSL would prompt for the pass phrase on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

RsaPtr read_pem(RsaKeyKind kind, BIO* bio) {
    if (bio == nullptr) return nullptr;
    if (kind == RsaKeyKind::public_key)
        return RsaPtr(PEM_read_bio_RSAPublicKey(bio, nullptr, no_pass_phrase, nullptr));
    return RsaPtr(PEM_read_bio_RSAPrivateKey(bio, nullptr, no_pass_phrase, nullptr));
}

RsaPtr read_c_string(RsaKeyKind kind, const char* text) {
    return read_pem(kind, BioPtr(BIO_new_mem_buf(text, -1)).get());
}

// `text` holds no NUL.
RsaPtr read_text(RsaKeyKind kind, std::string_view text) {
    // A memory BIO over counted bytes takes an int length.
    if (text.size() > INT_MAX) return read_c_string(kind, std::string(text).c_str());
    const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return read_pem(kind, bio.get());
}

RsaPtr share(RSA* key) {
    RSA_up_ref(key);
    return RsaPtr(key);
}

// Recently loaded keys, most recent first. A private key is a secret the caller may be done
// with, so the cache holds only a few, and wipes a text when it drops it.
class KeyCache {
public:
    explicit KeyCache(RsaKeyKind kind) : kind_(kind) {}

    RsaPtr load(std::string_view text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (RsaPtr key = find(text)) return key;
        }
        // Read without the lock: the general private-key reader takes about a millisecond.
        RsaPtr key = read_text(kind_, text);
        if (!key || text.size() > kMaxText) return key;

        std::list<Entry> evicted;  // destroyed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        if (RsaPtr raced = find(text)) return raced;
        entries_.emplace_front(text, share(key.get()));
        if (entries_.size() > kCapacity)
            evicted.splice(evicted.begin(), entries_, std::prev(entries_.end()));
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

    // Called with the lock held.
    RsaPtr find(std::string_view text) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            // Constant time, so that probing with near-miss texts tells nothing of a cached one.
            if (it->text.size() == text.size() &&
                CRYPTO_memcmp(it->text.data(), text.data(), text.size()) == 0) {
                entries_.splice(entries_.begin(), entries_, it);
                return share(it->key.get());
            }
        }
        return nullptr;
    }

    const RsaKeyKind kind_;
    std::mutex mutex_;
    std::list<Entry> entries_;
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

bool same_key(RsaKeyKind kind, const RSA* a, const RSA* b) {
    if (a == nullptr || b == nullptr) return a == b;
    const auto encode = kind == RsaKeyKind::public_key ? i2d_RSAPublicKey : i2d_RSAPrivateKey;
    unsigned char* der_a = nullptr;
    unsigned char* der_b = nullptr;
    const int len_a = encode(a, &der_a);
    const int len_b = encode(b, &der_b);
    const bool same = len_a > 0 && len_a == len_b && CRYPTO_memcmp(der_a, der_b, len_a) == 0;
    OPENSSL_clear_free(der_a, len_a > 0 ? len_a : 0);
    OPENSSL_clear_free(der_b, len_b > 0 ? len_b : 0);
    return same;
}

}  // namespace

RsaPtr load_rsa_key(RsaKeyKind kind, std::string_view text) {
    return cache_for(kind).load(text.substr(0, text.find('\0')));
}

bool rsa_key_loaders_agree(RsaKeyKind kind, std::string_view text) {
    const RsaPtr expected = read_c_string(kind, std::string(text).c_str());
    // The first load may read the text and the second finds it cached; both must agree.
    const RsaPtr first = load_rsa_key(kind, text);
    const RsaPtr second = load_rsa_key(kind, text);
    return same_key(kind, expected.get(), first.get()) &&
           same_key(kind, expected.get(), second.get());
}

}  // namespace vesperline
