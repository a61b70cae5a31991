// RSA engine: the generated key texts, the four key operations and the key loading behind them.
// OpenSSL's own EVP interface serves as the oracle for texts and blocks.
#define OPENSSL_SUPPRESS_DEPRECATED  // key texts with chosen numbers are built on the RSA key type

#include <sys/mman.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "bytesink.h"
#include "openssl_handles.h"
#include "rsaimpl.h"
#include "rsakeys.h"
#include "rsa_loaders_agree.h"
#include "rsa_test_support.h"

namespace {

using vesperline::BioPtr;
using vesperline::PkeyPtr;
using vesperline::RsaKeyKind;
using PkeyContextPtr = vesperline::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = vesperline::OpenSslPtr<X509, X509_free>;

constexpr const char* kPublicLoad = "failed to load public key.";
constexpr const char* kPrivateLoad = "failed to load private key.";

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, size);
}

std::string write_pem(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) throw std::runtime_error("PEM write failed");
    return bio_text(bio.get());
}

// PKCS#1 PEM through the encoder, apart from the writers the engine uses.
std::string pkcs1(EVP_PKEY* key, int selection) {
    return write_pem([&](BIO* bio) {
        OSSL_ENCODER_CTX* ctx =
            OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", "type-specific", nullptr);
        const int ok = ctx != nullptr && OSSL_ENCODER_to_bio(ctx, bio);
        OSSL_ENCODER_CTX_free(ctx);
        return ok;
    });
}

std::string pkcs1_public(EVP_PKEY* key) { return pkcs1(key, EVP_PKEY_PUBLIC_KEY); }
std::string pkcs1_private(EVP_PKEY* key) { return pkcs1(key, EVP_PKEY_KEYPAIR); }

std::string pkcs8_private(EVP_PKEY* key) {
    return write_pem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

std::string spki_public(EVP_PKEY* key) {
    return write_pem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string certificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    // A name of its own: the certificate's subject name is const from OpenSSL 4 on.
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> owned_name(X509_NAME_new(),
                                                                     &X509_NAME_free);
    X509_NAME* name = owned_name.get();
    if (name == nullptr || !X509_set_version(cert.get(), 2) ||
        !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("test"), -1, -1, 0) ||
        !X509_set_subject_name(cert.get(), name) || !X509_set_issuer_name(cert.get(), name) ||
        !X509_set_pubkey(cert.get(), key) ||
        !X509_sign(cert.get(), key, EVP_sha256()))
        throw std::runtime_error("certificate failed");
    return write_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string encrypted_pkcs8(EVP_PKEY* key) {
    return write_pem([&](BIO* bio) {
        return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), "secret", 6, nullptr,
                                             nullptr);
    });
}

std::string encrypted_pkcs1(EVP_PKEY* key) {
    return write_pem([&](BIO* bio) {
        unsigned char pass_phrase[] = "secret";
        return PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(), pass_phrase, 6,
                                                    nullptr, nullptr);
    });
}

PkeyPtr read_private(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

using rsa_test::KeyPair;
using rsa_test::error_of;
using rsa_test::keys;

EVP_PKEY* key() {
    static const PkeyPtr pkey = read_private(keys().pri);
    return pkey.get();
}

// Small keys, quick to make, for tests that need several distinct keys.
const std::vector<PkeyPtr>& small_keys() {
    static const std::vector<PkeyPtr> made = [] {
        std::vector<PkeyPtr> keys;
        for (int i = 0; i < 6; ++i) keys.emplace_back(EVP_RSA_gen(512));
        return keys;
    }();
    return made;
}

enum class Op { pub_encrypt, pri_encrypt, pub_decrypt, pri_decrypt };

const char* op_name(Op op) {
    switch (op) {
        case Op::pub_encrypt: return "pub_encrypt";
        case Op::pri_encrypt: return "pri_encrypt";
        case Op::pub_decrypt: return "pub_decrypt";
        case Op::pri_decrypt: return "pri_decrypt";
    }
    return "?";
}

std::string call(Op op, const std::string& data, const std::string& key_text) {
    RsaImpl rsa;
    switch (op) {
        case Op::pub_encrypt: return rsa.RSAPubEecrypt(data, key_text);
        case Op::pri_encrypt: return rsa.RSAPriEecrypt(data, key_text);
        case Op::pub_decrypt: return rsa.RSAPubDecrypt(data, key_text);
        case Op::pri_decrypt: return rsa.RSAPriDecrypt(data, key_text);
    }
    return {};
}

// Bytes of every kind, NUL among them, first and last included.
std::string sample_data(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 3 == 0 ? 0 : 0x80 + 7 * i);
    if (size > 0) data[size - 1] = '\0';
    return data;
}

std::string evp_run(EVP_PKEY* pkey, bool sign, const std::string& in) {
    PkeyContextPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    const auto run = sign ? EVP_PKEY_sign : EVP_PKEY_decrypt;
    const auto* from = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t size = 0;
    if (!ctx || (sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        run(ctx.get(), nullptr, &size, from, in.size()) != 1)
        throw std::runtime_error("EVP setup failed");
    std::string out(size, '\0');
    if (run(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &size, from, in.size()) != 1)
        throw std::runtime_error("EVP operation failed");
    out.resize(size);
    return out;
}

// Checks the PEM layout OpenSSL writes and returns the length of each Base64 line.
std::vector<std::size_t> pem_lines(const std::string& text, const std::string& label) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text must end with LF";
    EXPECT_EQ(text.find_first_of(std::string("\r\0", 2)), std::string::npos);
    EXPECT_GE(lines.size(), 3u);
    if (lines.size() < 3) return {};
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines.back(), "-----END " + label + "-----");
    std::vector<std::size_t> lengths;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos)
            << lines[i];
        lengths.push_back(lines[i].size());
    }
    return lengths;
}

TEST(RsaGenerate, ReplacesBothStringsWithPkcs1PemTexts) {
    std::string pub = "earlier content", pri(4000, 'x');
    ASSERT_TRUE(RsaImpl::generate_key_pairs(pub, pri));

    EXPECT_EQ(pub.size(), 426u);
    EXPECT_EQ(pem_lines(pub, "RSA PUBLIC KEY"), (std::vector<std::size_t>{64, 64, 64, 64, 64, 40}));
    const std::vector<std::size_t> pri_lines = pem_lines(pri, "RSA PRIVATE KEY");
    ASSERT_FALSE(pri_lines.empty());
    for (std::size_t i = 0; i + 1 < pri_lines.size(); ++i) EXPECT_EQ(pri_lines[i], 64u);
    EXPECT_GE(pri_lines.back(), 1u);
    EXPECT_LE(pri_lines.back(), 64u);
    EXPECT_GT(pri.size(), 1600u);
    EXPECT_LT(pri.size(), 1800u);

    // Exactly what OpenSSL's PKCS#1 writers make of the key, and a key of the promised shape.
    const PkeyPtr pkey = read_private(pri);
    ASSERT_TRUE(pkey);
    EXPECT_EQ(pkcs1_private(pkey.get()), pri);
    EXPECT_EQ(pkcs1_public(pkey.get()), pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(pkey.get(), "e", &e));
    EXPECT_TRUE(BN_is_word(e, 65537));
    BN_free(e);

    EXPECT_NE(pub, keys().pub);
}

class RsaRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RsaRoundTrip, EachPairRecoversTheDataAndMatchesOpenSsl) {
    const std::string data = sample_data(GetParam());

    const std::string block = call(Op::pub_encrypt, data, keys().pub);
    EXPECT_EQ(block.size(), 256u);
    EXPECT_EQ(call(Op::pri_decrypt, block, keys().pri), data);
    EXPECT_EQ(evp_run(key(), false, block), data);

    const std::string signed_block = call(Op::pri_encrypt, data, keys().pri);
    EXPECT_EQ(signed_block, evp_run(key(), true, data));
    EXPECT_EQ(call(Op::pub_decrypt, signed_block, keys().pub), data);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RsaRoundTrip,
                         ::testing::Values(0, 1, 2, 11, 32, 100, 128, 200, 244, 245));

class RsaEncryptionLimit : public ::testing::TestWithParam<Op> {};

TEST_P(RsaEncryptionLimit, TakesUpTo245Bytes) {
    const std::string& key_text = GetParam() == Op::pub_encrypt ? keys().pub : keys().pri;
    EXPECT_EQ(call(GetParam(), std::string(245, 'a'), key_text).size(), 256u);
    EXPECT_EQ(error_of([&] { call(GetParam(), std::string(246, 'a'), key_text); }),
              "encryption failed");
}

INSTANTIATE_TEST_SUITE_P(Encryptions, RsaEncryptionLimit,
                         ::testing::Values(Op::pub_encrypt, Op::pri_encrypt),
                         [](const auto& info) { return std::string(op_name(info.param)); });

TEST(RsaEncryption, PrivateIsDeterministicPublicIsRandomised) {
    const std::string data = "same data";
    EXPECT_EQ(call(Op::pri_encrypt, data, keys().pri), call(Op::pri_encrypt, data, keys().pri));
    EXPECT_NE(call(Op::pub_encrypt, data, keys().pub), call(Op::pub_encrypt, data, keys().pub));
}

// Lengths an int cannot hold, one of them congruent to a valid length modulo 2^32. The bytes
// are never read: reading them would mean the engine passed a wrapped length on.
TEST(RsaLimits, DataPastTheIntRangeIsRefused) {
    const std::size_t mapped = (std::size_t{1} << 32) + 16;
    void* pages =
        mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    const char* bytes = static_cast<const char*>(pages);
    RsaImpl rsa;
    for (const std::size_t size : {std::size_t{1} << 31, mapped}) {
        const std::string_view data(bytes, size);
        std::string out;
        vesperline::StringSink sink(out);
        const std::string& pub = keys().pub;
        const std::string& pri = keys().pri;
        EXPECT_EQ(error_of([&] { rsa.RSAPubEecrypt_into(data, pub, sink); }), "encryption failed");
        EXPECT_EQ(error_of([&] { rsa.RSAPriEecrypt_into(data, pri, sink); }), "encryption failed");
        EXPECT_EQ(error_of([&] { rsa.RSAPubDecrypt_into(data, pub, sink); }), "decryption failed");
        EXPECT_EQ(error_of([&] { rsa.RSAPriDecrypt_into(data, pri, sink); }), "decryption failed");
    }
    munmap(pages, mapped);
}

TEST(RsaDecryption, RefusesBlocksThatCannotBeOpened) {
    const std::string too_long(257, '\x01');
    const std::string above_modulus(256, '\xff');
    for (const Op op : {Op::pub_decrypt, Op::pri_decrypt}) {
        const std::string& key_text = op == Op::pub_decrypt ? keys().pub : keys().pri;
        EXPECT_EQ(error_of([&] { call(op, too_long, key_text); }), "decryption failed")
            << op_name(op);
        EXPECT_EQ(error_of([&] { call(op, above_modulus, key_text); }), "decryption failed")
            << op_name(op);
    }
    // Blocks not made with the private key: a type-2 block, and arbitrary bytes below the modulus.
    std::string block = call(Op::pub_encrypt, "x", keys().pub);
    EXPECT_EQ(error_of([&] { call(Op::pub_decrypt, block, keys().pub); }), "decryption failed");
    block[0] = '\0';
    for (std::size_t i = 1; i < block.size(); ++i) block[i] = static_cast<char>(i * 151);
    EXPECT_EQ(error_of([&] { call(Op::pub_decrypt, block, keys().pub); }), "decryption failed");
}

TEST(RsaKeyText, EndsAtTheFirstNul) {
    const std::string tail = std::string(1, '\0') + "trailing garbage";
    const std::string data = sample_data(40);
    const std::string block = call(Op::pub_encrypt, data, keys().pub + tail);
    EXPECT_EQ(call(Op::pri_decrypt, block, keys().pri + tail), data);
    const std::string signed_block = call(Op::pri_encrypt, data, keys().pri + tail);
    EXPECT_EQ(signed_block, call(Op::pri_encrypt, data, keys().pri));
    EXPECT_EQ(call(Op::pub_decrypt, signed_block, keys().pub + tail), data);
}

TEST(RsaKeyText, Pkcs8PrivateKeyServesThePrivateOperations) {
    const std::string pkcs8 = pkcs8_private(key());
    ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const std::string data = sample_data(100);
    EXPECT_EQ(call(Op::pri_encrypt, data, pkcs8), call(Op::pri_encrypt, data, keys().pri));
    EXPECT_EQ(call(Op::pri_decrypt, call(Op::pub_encrypt, data, keys().pub), pkcs8), data);
}

enum class Text { pub, pri, spki, empty, not_pem, encrypted_pkcs1, encrypted_pkcs8 };

std::string text_of(Text text) {
    switch (text) {
        case Text::pub: return keys().pub;
        case Text::pri: return keys().pri;
        case Text::spki: return spki_public(key());
        case Text::empty: return "";
        case Text::not_pem: return "this is not a key\n";
        case Text::encrypted_pkcs1: return encrypted_pkcs1(key());
        case Text::encrypted_pkcs8: return encrypted_pkcs8(key());
    }
    return {};
}

struct RefusedKey {
    const char* name;
    Op op;
    Text key;
};

void PrintTo(const RefusedKey& key, std::ostream* out) { *out << key.name; }

class RsaKeyRefused : public ::testing::TestWithParam<RefusedKey> {};

TEST_P(RsaKeyRefused, ThrowsTheKeyLoadMessage) {
    const Op op = GetParam().op;
    const bool public_op = op == Op::pub_encrypt || op == Op::pub_decrypt;
    EXPECT_EQ(error_of([&] { call(op, std::string(256, '\x01'), text_of(GetParam().key)); }),
              public_op ? kPublicLoad : kPrivateLoad);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RsaKeyRefused,
    ::testing::Values(RefusedKey{"PrivateForPubEncrypt", Op::pub_encrypt, Text::pri},
                      RefusedKey{"PrivateForPubDecrypt", Op::pub_decrypt, Text::pri},
                      RefusedKey{"PublicForPriEncrypt", Op::pri_encrypt, Text::pub},
                      RefusedKey{"PublicForPriDecrypt", Op::pri_decrypt, Text::pub},
                      RefusedKey{"SpkiForPubEncrypt", Op::pub_encrypt, Text::spki},
                      RefusedKey{"SpkiForPubDecrypt", Op::pub_decrypt, Text::spki},
                      RefusedKey{"EmptyForPubEncrypt", Op::pub_encrypt, Text::empty},
                      RefusedKey{"EmptyForPriDecrypt", Op::pri_decrypt, Text::empty},
                      RefusedKey{"NotPemForPubDecrypt", Op::pub_decrypt, Text::not_pem},
                      RefusedKey{"NotPemForPriEncrypt", Op::pri_encrypt, Text::not_pem},
                      // Refused without asking anyone for the pass phrase.
                      RefusedKey{"EncryptedPkcs1", Op::pri_encrypt, Text::encrypted_pkcs1},
                      RefusedKey{"EncryptedPkcs8", Op::pri_decrypt, Text::encrypted_pkcs8}),
    [](const auto& info) { return std::string(info.param.name); });

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The same PEM block with its Base64 text cut into lines of `width`.
std::string rewrapped(const std::string& text, std::size_t width) {
    const std::size_t body = text.find('\n') + 1;
    const std::size_t footer = text.rfind("-----END");
    const std::string base64 = replace_all(text.substr(body, footer - body), "\n", "");
    std::string out = text.substr(0, body);
    for (std::size_t at = 0; at < base64.size(); at += width)
        out += base64.substr(at, width) + "\n";
    return out + text.substr(footer);
}

std::string with_char(std::string text, std::size_t at, char c) {
    text[at] = c;
    return text;
}

// Still Base64, so the damage reaches the DER decoder.
std::string with_other_letter(const std::string& text, std::size_t at) {
    return with_char(text, at, text[at] == 'A' ? 'B' : 'A');
}

// Texts on which the cached loader must agree with OpenSSL's plain reader, for either kind.
struct LoaderCase {
    const char* name;
    std::function<std::string()> text;
};

const KeyPair& small_pair() {
    static const KeyPair pair{pkcs1_public(small_keys()[0].get()),
                              pkcs1_private(small_keys()[0].get())};
    return pair;
}

// One PEM block of `der` under `label`, written by OpenSSL's PEM writer.
std::string pem_block(const char* label, const std::string& der, const char* header = "") {
    return write_pem([&](BIO* bio) {
        return PEM_write_bio(bio, label, header, reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<long>(der.size())) > 0
                   ? 1
                   : 0;
    });
}

std::string der_of(int (*encode)(const RSA*, unsigned char**), const RSA* rsa) {
    unsigned char* der = nullptr;
    const int length = encode(rsa, &der);
    if (length <= 0) throw std::runtime_error("DER encoding failed");
    std::string out(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    return out;
}

const RSA* small_rsa() { return EVP_PKEY_get0_RSA(small_keys()[0].get()); }

enum class Change { wider_d, wider_coefficient, other_d, zero_modulus };

// The small key's PKCS#1 private key block with one of its numbers changed: the DER stays
// well formed, so only what the readers check of the numbers decides.
std::string changed_private_key(Change change) {
    const RSA* base = small_rsa();
    BIGNUM* n = BN_dup(RSA_get0_n(base));
    BIGNUM* d = BN_dup(RSA_get0_d(base));
    BIGNUM* iqmp = BN_dup(RSA_get0_iqmp(base));
    const int modulus_bits = BN_num_bits(n);
    switch (change) {
        case Change::wider_d: BN_set_bit(d, modulus_bits + 8); break;
        case Change::wider_coefficient: BN_set_bit(iqmp, modulus_bits); break;
        case Change::other_d: BN_add_word(d, 2); break;
        case Change::zero_modulus: BN_zero(n); break;
    }
    const vesperline::RsaPtr rsa(RSA_new());
    if (!rsa || !RSA_set0_key(rsa.get(), n, BN_dup(RSA_get0_e(base)), d) ||
        !RSA_set0_factors(rsa.get(), BN_dup(RSA_get0_p(base)), BN_dup(RSA_get0_q(base))) ||
        !RSA_set0_crt_params(rsa.get(), BN_dup(RSA_get0_dmp1(base)), BN_dup(RSA_get0_dmq1(base)),
                             iqmp))
        throw std::runtime_error("key assembly failed");
    return pem_block("RSA PRIVATE KEY", der_of(i2d_RSAPrivateKey, rsa.get()));
}

std::string three_prime_private_key() {
    const vesperline::RsaPtr rsa(RSA_new());
    BIGNUM* e = BN_new();
    if (!rsa || !e || !BN_set_word(e, RSA_F4) ||
        !RSA_generate_multi_prime_key(rsa.get(), 1024, 3, e, nullptr))
        throw std::runtime_error("three-prime key generation failed");
    BN_free(e);
    return pem_block("RSA PRIVATE KEY", der_of(i2d_RSAPrivateKey, rsa.get()));
}

const LoaderCase kLoaderCases[] = {
    {"Pkcs1Public", [] { return keys().pub; }},
    {"Pkcs1Private", [] { return keys().pri; }},
    {"OtherKeyPkcs1Public", [] { return small_pair().pub; }},
    {"OtherKeyPkcs1Private", [] { return small_pair().pri; }},
    {"Pkcs8", [] { return pkcs8_private(key()); }},
    {"OtherKeyPkcs8", [] { return pkcs8_private(small_keys()[1].get()); }},
    {"Spki", [] { return spki_public(key()); }},
    {"Certificate", [] { return certificate(small_keys()[2].get()); }},
    {"EncryptedPkcs1", [] { return encrypted_pkcs1(small_keys()[3].get()); }},
    {"EncryptedPkcs8", [] { return encrypted_pkcs8(small_keys()[3].get()); }},
    {"Base64BadCharacter", [] { return with_char(keys().pri, 200, '!'); }},
    {"Base64OtherCharacterPublic", [] { return with_other_letter(keys().pub, 100); }},
    {"Base64OtherCharacterPrivate", [] { return with_other_letter(keys().pri, 300); }},
    {"TruncatedHalfway", [] { return keys().pri.substr(0, keys().pri.size() / 2); }},
    {"NoFooter", [] { return keys().pub.substr(0, keys().pub.rfind("-----END")); }},
    {"NoFinalLf", [] { return keys().pub.substr(0, keys().pub.size() - 1); }},
    {"LastBase64LineMissing", [] {
        std::string text = keys().pub;
        return text.erase(text.rfind("-----END") - 41, 41);
    }},
    {"LeadingLines", [] { return "issued for testing\n\n" + keys().pri; }},
    {"LeadingTextOnBeginLine", [] { return "junk" + keys().pub; }},
    {"PublicThenPrivate", [] { return keys().pub + keys().pri; }},
    {"PrivateThenPublic", [] { return keys().pri + keys().pub; }},
    {"SpkiThenPkcs1", [] { return spki_public(key()) + small_pair().pub + small_pair().pri; }},
    {"CertificateThenPrivate",
     [] { return certificate(small_keys()[2].get()) + small_pair().pri; }},
    {"TwoPublicKeys", [] { return small_pair().pub + keys().pub; }},
    {"TrailingGarbage", [] { return keys().pub + "garbage"; }},
    {"TrailingGarbagePrivate", [] { return keys().pri + "garbage\n"; }},
    {"CrLf", [] { return replace_all(keys().pri, "\n", "\r\n"); }},
    {"CrLfPublic", [] { return replace_all(keys().pub, "\n", "\r\n"); }},
    {"CommentHeader",
     [] { return replace_all(keys().pub, "KEY-----\n", "KEY-----\nComment: x\n\n"); }},
    {"ProcTypeHeader", [] {
        return replace_all(keys().pri, "KEY-----\nMII",
                           "KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                           "00112233445566778899AABBCCDDEEFF\n\nMII");
    }},
    {"MismatchedFooter",
     [] { return replace_all(keys().pub, "END RSA PUBLIC", "END RSA PRIVATE"); }},
    {"LinesOf76", [] { return rewrapped(keys().pri, 76); }},
    {"LinesOf16", [] { return rewrapped(keys().pub, 16); }},
    {"OneBase64Line", [] { return rewrapped(keys().pub, 1000); }},
    {"Empty", [] { return std::string(); }},
    {"LineFeedOnly", [] { return std::string("\n"); }},
    {"NulFirst", [] { return std::string(1, '\0') + keys().pub; }},
    {"NulInside", [] { return with_char(keys().pri, 500, '\0'); }},
    {"NulAfter", [] { return keys().pri + std::string(1, '\0') + keys().pub; }},
    {"NulBeforeOtherKind", [] { return keys().pub + std::string("\0\n", 2) + keys().pri; }},
    // What the PKCS#1 private block holds, and how it is labelled.
    {"DerWithTrailingBytes", [] {
        return pem_block("RSA PRIVATE KEY", der_of(i2d_RSAPrivateKey, small_rsa()) + "\x05\x00");
    }},
    {"DerCutShort", [] {
        const std::string der = der_of(i2d_RSAPrivateKey, small_rsa());
        return pem_block("RSA PRIVATE KEY", der.substr(0, der.size() - 5));
    }},
    {"PublicDerUnderPrivateLabel",
     [] { return pem_block("RSA PRIVATE KEY", der_of(i2d_RSAPublicKey, small_rsa())); }},
    {"PrivateDerUnderPublicLabel",
     [] { return pem_block("RSA PUBLIC KEY", der_of(i2d_RSAPrivateKey, small_rsa())); }},
    {"Pkcs8UnderPkcs1Label",
     [] { return replace_all(pkcs8_private(key()), "PRIVATE KEY-----", "RSA PRIVATE KEY-----"); }},
    {"Pkcs1UnderPkcs8Label",
     [] { return replace_all(keys().pri, "RSA PRIVATE KEY-----", "PRIVATE KEY-----"); }},
    {"EmptyBlock",
     [] {
         return std::string("-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n");
     }},
    {"WiderD", [] { return changed_private_key(Change::wider_d); }},
    {"WiderCoefficient", [] { return changed_private_key(Change::wider_coefficient); }},
    {"OtherD", [] { return changed_private_key(Change::other_d); }},
    {"ZeroModulus", [] { return changed_private_key(Change::zero_modulus); }},
    {"ThreePrimes", [] { return three_prime_private_key(); }},
    {"CommentHeaderPrivate",
     [] { return replace_all(keys().pri, "KEY-----\n", "KEY-----\nComment: x\n\n"); }},
    {"LowerCaseLabel",
     [] { return replace_all(keys().pri, "RSA PRIVATE KEY", "rsa private key"); }},
    {"LabelWithTrailingSpace",
     [] { return replace_all(keys().pri, "RSA PRIVATE KEY-----", "RSA PRIVATE KEY -----"); }},
    {"BeginWithoutSpace", [] { return replace_all(keys().pri, "-----BEGIN ", "-----BEGIN"); }},
    {"FourDashes", [] { return replace_all(keys().pri, "-----BEGIN ", "----BEGIN "); }},
    {"SpacesAfterBeginLine",
     [] { return replace_all(keys().pri, "KEY-----\nMII", "KEY-----   \nMII"); }},
    {"CrLfOnBeginLineOnly",
     [] { return replace_all(keys().pri, "KEY-----\nMII", "KEY-----\r\nMII"); }},
    {"SpaceInsideBase64", [] { return with_char(keys().pri, 100, ' '); }},
    {"LineOf254Before", [] { return std::string(254, 'x') + keys().pri; }},
    {"LineOf255Before", [] { return std::string(255, 'x') + keys().pri; }},
    {"LineOf256Before", [] { return std::string(256, 'x') + keys().pri; }},
    {"LongLineThenBlock", [] { return std::string(1000, 'x') + "\n" + keys().pri; }},
    {"TwoPrivateKeys", [] { return small_pair().pri + keys().pri; }},
    {"DamagedPrivateThenPrivate",
     [] { return with_other_letter(small_pair().pri, 200) + keys().pri; }},
    {"EncryptedPrivateThenPrivate",
     [] { return encrypted_pkcs1(small_keys()[3].get()) + keys().pri; }},
    {"PublicThenDamagedPrivate", [] { return keys().pub + with_other_letter(keys().pri, 300); }},
    {"FurtherKeyPrivateThenPublic", [] {
        EVP_PKEY* other = small_keys()[4].get();
        return pkcs1_private(other) + pkcs1_public(other);
    }},
    {"FurtherKeyPublicThenPrivate", [] {
        EVP_PKEY* other = small_keys()[5].get();
        return pkcs1_public(other) + pkcs1_private(other);
    }},
};

void PrintTo(const LoaderCase& loader_case, std::ostream* out) { *out << loader_case.name; }

class RsaKeyLoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(RsaKeyLoader, AgreesWithThePlainReader) {
    const std::string text = GetParam().text();
    EXPECT_TRUE(rsa_test::rsa_key_loaders_agree(RsaKeyKind::public_key, text));
    EXPECT_TRUE(rsa_test::rsa_key_loaders_agree(RsaKeyKind::private_key, text));
}

INSTANTIATE_TEST_SUITE_P(Texts, RsaKeyLoader, ::testing::ValuesIn(kLoaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// More keys than the caches keep, used from several threads at once: every result must be the
// one its own key gives.
TEST(RsaKeyCache, ServesTheRightKeyAcrossThreads) {
    struct Expected {
        std::string pub, pri, block;
    };
    const std::string data = "shared data";
    std::vector<Expected> expected;
    for (const PkeyPtr& small : small_keys()) {
        const std::string pri = pkcs1_private(small.get());
        expected.push_back({pkcs1_public(small.get()), pri, evp_run(small.get(), true, data)});
    }

    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 30; ++round) {
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    const Expected& e = expected[(k + t) % expected.size()];
                    RsaImpl rsa;
                    try {
                        if (rsa.RSAPriEecrypt(data, e.pri) != e.block ||
                            rsa.RSAPubDecrypt(e.block, e.pub) != data)
                            ++failures[t];
                    } catch (const std::exception&) {
                        ++failures[t];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
