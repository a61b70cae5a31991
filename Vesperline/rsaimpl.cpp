// The RSA engine: key-pair generation and the four PKCS#1 v1.5 key operations.
#define OPENSSL_SUPPRESS_DEPRECATED  // the engine is built on the RSA key type and its primitives

#include "rsaimpl.h"

#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "engine_failure.h"
#include "keptstate.h"
#include "openssl_handles.h"
#include "rsakeys.h"

using vesperline::BioPtr;
using vesperline::ByteSink;
using vesperline::RsaKeyKind;
using vesperline::RsaPtr;

namespace {

struct Operation {
    RsaKeyKind key_kind;
    const char* load_failure;
    int (*primitive)(int, const unsigned char*, unsigned char*, RSA*, int);
    const char* failure;
    bool decrypts;  // a decryption yields the bytes the primitive reports, an encryption the block
};

constexpr Operation kPubEncrypt{RsaKeyKind::public_key, "failed to load public key.",
                                RSA_public_encrypt, "encryption failed", false};
constexpr Operation kPriEncrypt{RsaKeyKind::private_key, "failed to load private key.",
                                RSA_private_encrypt, "encryption failed", false};
constexpr Operation kPubDecrypt{RsaKeyKind::public_key, "failed to load public key.",
                                RSA_public_decrypt, "decryption failed", true};
constexpr Operation kPriDecrypt{RsaKeyKind::private_key, "failed to load private key.",
                                RSA_private_decrypt, "decryption failed", true};

void run(const Operation& op, std::string_view data, std::string_view key_text, ByteSink& out) {
    // Covers the key readers too, whose refusals (and fallbacks between decoders) queue reasons.
    const vesperline::ErrorQueueScope errors;
    const RsaPtr rsa = vesperline::load_rsa_key(op.key_kind, key_text);
    if (!rsa) vesperline::raise_engine_error(op.load_failure);
    // The primitives take the length as an int; no valid input comes near that size.
    if (data.size() > INT_MAX) vesperline::raise_engine_error(op.failure);

    const int rsa_size = RSA_size(rsa.get());
    unsigned char* buffer = out.reserve(rsa_size);
    const int result = op.primitive(static_cast<int>(data.size()),
                                    reinterpret_cast<const unsigned char*>(data.data()), buffer,
                                    rsa.get(), RSA_PKCS1_PADDING);
    // The primitives fail with -1 only.
    if (result < 0) vesperline::raise_engine_error(op.failure);
    out.commit(op.decrypts ? result : rsa_size);
}

std::string run_to_string(const Operation& op, std::string_view data, std::string_view key_text) {
    std::string result;
    vesperline::StringSink sink(result);
    run(op, data, key_text, sink);
    return result;
}

// What the memory BIO holds; empty when it holds nothing.
std::string_view bio_contents(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

void write_into(ByteSink& out, std::string_view text) {
    std::memcpy(out.reserve(text.size()), text.data(), text.size());
    out.commit(text.size());
}

}  // namespace

bool RsaImpl::generate_key_pairs_into(ByteSink& pubkey, ByteSink& prikey) {
    const vesperline::ErrorQueueScope errors;
    const RsaPtr rsa(RSA_generate_key(2048, RSA_F4, nullptr, nullptr));
    if (!rsa) return false;
    // The private text's buffer is wiped when it is freed, and so is each buffer it outgrows.
    const BioPtr pri(BIO_new(BIO_s_secmem()));
    const BioPtr pub(BIO_new(BIO_s_mem()));
    if (!pri || !pub ||
        !PEM_write_bio_RSAPrivateKey(pri.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) ||
        !PEM_write_bio_RSAPublicKey(pub.get(), rsa.get()))
        return false;
    const std::string_view pri_text = bio_contents(pri.get());
    const std::string_view pub_text = bio_contents(pub.get());
    if (pri_text.empty() || pub_text.empty()) return false;
    write_into(pubkey, pub_text);
    write_into(prikey, pri_text);
    return true;
}

bool RsaImpl::generate_key_pairs(std::string& pubkey, std::string& prikey) {
    std::string pub_text;
    std::string pri_text;
    // After the swap it holds what the caller's string held before, which may be a key too.
    const vesperline::WipeOnExit wipe_pri_text(pri_text);
    vesperline::StringSink pub(pub_text);
    vesperline::StringSink pri(pri_text);
    if (!generate_key_pairs_into(pub, pri)) return false;
    prikey.swap(pri_text);
    pubkey.swap(pub_text);
    return true;
}

std::string RsaImpl::RSAPubDecrypt(const std::string& data, const std::string& pub_key) {
    return run_to_string(kPubDecrypt, data, pub_key);
}

std::string RsaImpl::RSAPriDecrypt(const std::string& data, const std::string& pri_key) {
    return run_to_string(kPriDecrypt, data, pri_key);
}

std::string RsaImpl::RSAPubEecrypt(const std::string& data, const std::string& pub_key) {
    return run_to_string(kPubEncrypt, data, pub_key);
}

std::string RsaImpl::RSAPriEecrypt(const std::string& data, const std::string& pri_key) {
    return run_to_string(kPriEncrypt, data, pri_key);
}

void RsaImpl::RSAPubDecrypt_into(std::string_view data, std::string_view pub_key, ByteSink& out) {
    run(kPubDecrypt, data, pub_key, out);
}

void RsaImpl::RSAPriDecrypt_into(std::string_view data, std::string_view pri_key, ByteSink& out) {
    run(kPriDecrypt, data, pri_key, out);
}

void RsaImpl::RSAPubEecrypt_into(std::string_view data, std::string_view pub_key, ByteSink& out) {
    run(kPubEncrypt, data, pub_key, out);
}

void RsaImpl::RSAPriEecrypt_into(std::string_view data, std::string_view pri_key, ByteSink& out) {
    run(kPriEncrypt, data, pri_key, out);
}
