// The four RSA operations on arbitrary key texts and blocks. The key text is the generated pair
// (so the success paths are reached), the pair in other PEM forms, a damaged copy of it, the
// fuzzer's own bytes, a text put together from PEM blocks and the things found around them, or
// a PEM block of the pair's DER with the fuzzer's changes; the data is the fuzzer's, or a block
// that the partner operation made. Refusals must carry the operation's fixed messages; results
// must decrypt back; the module's key loader, cached or keeping nothing, must agree with
// OpenSSL's reader on every text.
#define OPENSSL_SUPPRESS_DEPRECATED  // the harness writes the pair's other forms with RSA calls

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "exact_sink.h"
#include "keptstate.h"
#include "rsaimpl.h"
#include "rsakeys.h"
#include "rsa_loaders_agree.h"

namespace {

enum Operation { kPubEncrypt, kPriEncrypt, kPubDecrypt, kPriDecrypt };

const char* const kLoadFailure[] = {"failed to load public key.", "failed to load private key.",
                                    "failed to load public key.", "failed to load private key."};
const char* const kFailure[] = {"encryption failed", "encryption failed", "decryption failed",
                                "decryption failed"};

bool uses_public_key(int op) { return op == kPubEncrypt || op == kPubDecrypt; }

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size > 0 ? static_cast<std::size_t>(size) : 0);
}

std::string pem_block(const std::string& label, const std::string& der,
                      const std::string& header) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio(out, label.c_str(), header.c_str(),
                  reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    std::string text = bio_text(out);
    BIO_free(out);
    return text;
}

std::string der_of(int (*encode)(const RSA*, unsigned char**), const RSA* rsa) {
    unsigned char* der = nullptr;
    const int length = encode(rsa, &der);
    FUZZ_CHECK(length > 0);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

struct Keys {
    std::string pub, pri;
    std::vector<std::string> other_forms;  // SPKI, PKCS#8, pass-phrase protected
    std::string pub_der, pri_der;          // PKCS#1

    Keys() {
        FUZZ_CHECK(RsaImpl::generate_key_pairs(pub, pri));
        BIO* bio = BIO_new_mem_buf(pri.data(), static_cast<int>(pri.size()));
        RSA* rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        FUZZ_CHECK(rsa != nullptr);
        pub_der = der_of(i2d_RSAPublicKey, rsa);
        pri_der = der_of(i2d_RSAPrivateKey, rsa);
        EVP_PKEY* pkey = EVP_PKEY_new();
        FUZZ_CHECK(EVP_PKEY_set1_RSA(pkey, rsa) == 1);
        for (int form = 0; form < 3; ++form) {
            BIO* out = BIO_new(BIO_s_mem());
            if (form == 0) PEM_write_bio_PUBKEY(out, pkey);
            if (form == 1) PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
            if (form == 2) {
                static char pass[] = "pw";
                PEM_write_bio_RSAPrivateKey(out, rsa, EVP_aes_128_cbc(),
                                            reinterpret_cast<unsigned char*>(pass), 2, nullptr,
                                            nullptr);
            }
            other_forms.push_back(bio_text(out));
            BIO_free(out);
        }
        EVP_PKEY_free(pkey);
        RSA_free(rsa);
    }
};

const Keys& keys() {
    static const Keys made;
    return made;
}

const char* const kLabels[] = {"RSA PRIVATE KEY", "RSA PUBLIC KEY", "PRIVATE KEY", "PUBLIC KEY",
                               "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY "};

// A PEM block of the pair's PKCS#1 DER, changed in a few bytes, cut or extended, under a label.
std::string changed_der_block(FuzzedDataProvider& provider, const Keys& pair) {
    std::string der = provider.ConsumeBool() ? pair.pri_der : pair.pub_der;
    for (int changes = provider.ConsumeIntegralInRange(0, 4); changes > 0; --changes) {
        const auto at = provider.ConsumeIntegralInRange<std::size_t>(0, der.size() - 1);
        der[at] = static_cast<char>(provider.ConsumeIntegral<std::uint8_t>());
    }
    switch (provider.ConsumeIntegralInRange(0, 3)) {
        case 1: der.resize(provider.ConsumeIntegralInRange<std::size_t>(0, der.size())); break;
        case 2: der += provider.ConsumeRandomLengthString(8); break;
        default: break;
    }
    const std::string header = provider.ConsumeBool() ? provider.ConsumeRandomLengthString(40) : "";
    return pem_block(kLabels[provider.ConsumeIntegralInRange(0, 5)], der, header);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Up to four pieces: PEM blocks of the pair in every form, written as found in the wild (CR LF,
// a header, a label changed), and what surrounds them (lines of text, a NUL, bare armour).
std::string composed_text(FuzzedDataProvider& provider, const Keys& pair) {
    std::string text;
    for (int pieces = provider.ConsumeIntegralInRange(1, 4); pieces > 0; --pieces) {
        const int what = provider.ConsumeIntegralInRange(0, 9);
        std::string piece;
        if (what <= 1) piece = what == 0 ? pair.pub : pair.pri;
        if (what >= 2 && what <= 4) piece = pair.other_forms[what - 2];
        if (what == 5) piece = provider.ConsumeRandomLengthString(80) + "\n";
        if (what == 6) piece = std::string(1, '\0');
        if (what == 7)
            piece = "-----BEGIN " + std::string(kLabels[provider.ConsumeIntegralInRange(0, 5)]) +
                    "-----\n";
        if (what == 8) piece = changed_der_block(provider, pair);
        if (what == 9) piece = provider.ConsumeBool() ? pair.pri : pair.pub;
        switch (provider.ConsumeIntegralInRange(0, 4)) {
            case 1: piece = replaced(piece, "\n", "\r\n"); break;
            case 2: {
                const std::string comment = provider.ConsumeRandomLengthString(20);
                piece = replaced(piece, "KEY-----\n", "KEY-----\nComment: " + comment + "\n\n");
                break;
            }
            case 3: piece = replaced(piece, "RSA PRIVATE KEY", "RSA PUBLIC KEY"); break;
            case 4: piece = replaced(piece, "RSA PUBLIC KEY", "RSA PRIVATE KEY"); break;
            default: break;
        }
        text += piece;
    }
    return text;
}

std::string call(RsaImpl& engine, int op, const std::string& data, const std::string& key,
                 bool sink_form) {
    if (!sink_form) {
        switch (op) {
            case kPubEncrypt: return engine.RSAPubEecrypt(data, key);
            case kPriEncrypt: return engine.RSAPriEecrypt(data, key);
            case kPubDecrypt: return engine.RSAPubDecrypt(data, key);
            default: return engine.RSAPriDecrypt(data, key);
        }
    }
    ExactSink sink;
    switch (op) {
        case kPubEncrypt: engine.RSAPubEecrypt_into(data, key, sink); break;
        case kPriEncrypt: engine.RSAPriEecrypt_into(data, key, sink); break;
        case kPubDecrypt: engine.RSAPubDecrypt_into(data, key, sink); break;
        default: engine.RSAPriDecrypt_into(data, key, sink); break;
    }
    FUZZ_CHECK(sink.done());
    return sink.result();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const Keys& pair = keys();
    FuzzedDataProvider provider(input, size);
    const std::uint8_t selector = provider.ConsumeIntegral<std::uint8_t>();
    const int op = selector & 3;
    const int source = (selector >> 2) & 7;
    const bool sink_form = selector & 0x20;
    const bool partner_block = selector & 0x40;
    const bool assembled = selector & 0x80;
    const std::string& matching = uses_public_key(op) ? pair.pub : pair.pri;

    std::string key;
    bool genuine = false;  // the text is exactly the matching key of the pair
    bool wrong_kind = false;
    switch (source) {
        case 1: key = uses_public_key(op) ? pair.pri : pair.pub; wrong_kind = true; break;
        case 2: key = provider.ConsumeRandomLengthString(4096); break;
        case 3: {
            key = matching;
            const auto at = provider.ConsumeIntegralInRange<std::size_t>(0, key.size() - 1);
            const std::uint8_t how = provider.ConsumeIntegral<std::uint8_t>();
            if (how % 3 == 0) key[at] = static_cast<char>(provider.ConsumeIntegral<char>());
            if (how % 3 == 1) key.resize(at);
            if (how % 3 == 2) key.insert(at, 1, '\0');
            break;
        }
        case 4: key = pair.other_forms[provider.ConsumeIntegralInRange(0, 2)]; break;
        default: key = matching; genuine = true; break;
    }
    bool keep_nothing = false;
    bool stale_error = false;  // an error some earlier OpenSSL user left on the thread's queue
    if (assembled) {
        keep_nothing = provider.ConsumeBool();
        stale_error = provider.ConsumeBool();
        key = provider.ConsumeBool() ? changed_der_block(provider, pair)
                                     : composed_text(provider, pair);
        genuine = wrong_kind = false;
    }
    std::string data = provider.ConsumeRemainingBytesAsString();

    RsaImpl engine;
    const bool partner = partner_block && genuine && op >= kPubDecrypt;
    std::string plain;  // for a partner block: what it must decrypt to
    if (partner) {
        plain = data.substr(0, 245);
        data = op == kPubDecrypt ? engine.RSAPriEecrypt(plain, pair.pri)
                                 : engine.RSAPubEecrypt(plain, pair.pub);
    }

    const auto kind = uses_public_key(op) ? vesperline::RsaKeyKind::public_key
                                          : vesperline::RsaKeyKind::private_key;
    vesperline::set_key_material_retention(!keep_nothing);
    ERR_clear_error();
    if (stale_error) {
        // The verdict it leads the general reader to must not outlive it.
        ERR_raise(ERR_LIB_USER, ERR_R_UNSUPPORTED);
        FUZZ_CHECK(rsa_test::rsa_key_loaders_agree(kind, key));
        ERR_clear_error();
    }
    FUZZ_CHECK(rsa_test::rsa_key_loaders_agree(kind, key));
    vesperline::set_key_material_retention(true);

    std::string out;
    std::string message;
    try {
        out = call(engine, op, data, key, sink_form);
    } catch (const std::runtime_error& error) {
        message = error.what();
        FUZZ_CHECK(message == kLoadFailure[op] || message == kFailure[op]);
        FUZZ_CHECK(!genuine || message == kFailure[op]);
        FUZZ_CHECK(!(genuine && op <= kPriEncrypt && data.size() <= 245));
        FUZZ_CHECK(!partner);
        return 0;
    }
    FUZZ_CHECK(!wrong_kind);
    if (!genuine) return 0;
    if (op <= kPriEncrypt) {
        FUZZ_CHECK(data.size() <= 245 && out.size() == 256);
        const std::string back = op == kPubEncrypt ? engine.RSAPriDecrypt(out, pair.pri)
                                                   : engine.RSAPubDecrypt(out, pair.pub);
        FUZZ_CHECK(back == data);
        if (op == kPriEncrypt) FUZZ_CHECK(engine.RSAPriEecrypt(data, key) == out);
    } else {
        FUZZ_CHECK(out.size() <= 245);
        if (partner) FUZZ_CHECK(out == plain);
    }
    return 0;
}
