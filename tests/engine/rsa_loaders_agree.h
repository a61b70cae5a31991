// The RSA key loader checked against OpenSSL's own reader fed the text as a C string, for the
// engine tests and the RSA fuzzer. It lives with the tests: the shipped engine has no use for it.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // the RSA key type and its PEM readers
#endif

#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "engine_failure.h"
#include "openssl_handles.h"
#include "rsakeys.h"

namespace rsa_test {

// OpenSSL's reader for the kind over a C string, with no pass phrase offered.
inline vesperline::RsaPtr read_c_string(vesperline::RsaKeyKind kind, const char* text) {
    const vesperline::BioPtr bio(BIO_new_mem_buf(text, -1));
    if (!bio) return nullptr;
    pem_password_cb* const no_pass_phrase = [](char*, int, int, void*) { return 0; };
    if (kind == vesperline::RsaKeyKind::public_key)
        return vesperline::RsaPtr(
            PEM_read_bio_RSAPublicKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    return vesperline::RsaPtr(
        PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
}

// Both null, or both the same key by their DER encodings.
inline bool same_key(vesperline::RsaKeyKind kind, const RSA* a, const RSA* b) {
    if (a == nullptr || b == nullptr) return a == b;
    const auto encode =
        kind == vesperline::RsaKeyKind::public_key ? i2d_RSAPublicKey : i2d_RSAPrivateKey;
    unsigned char* der_a = nullptr;
    unsigned char* der_b = nullptr;
    const int len_a = encode(a, &der_a);
    const int len_b = encode(b, &der_b);
    const bool same = len_a > 0 && len_a == len_b && CRYPTO_memcmp(der_a, der_b, len_a) == 0;
    OPENSSL_clear_free(der_a, len_a > 0 ? len_a : 0);
    OPENSSL_clear_free(der_b, len_b > 0 ? len_b : 0);
    return same;
}

// True when load_rsa_key and OpenSSL's reader fed the text as a C string agree: both refuse it,
// or both give the same key. The general private-key reader's verdict on a text of several
// blocks can depend on the oldest queued error, so the reader meets the queue as the loads do,
// inside the engines' own scope, with whatever the caller left queued set aside. The first load
// may read the text and the second find it cached.
inline bool rsa_key_loaders_agree(vesperline::RsaKeyKind kind, std::string_view text) {
    vesperline::RsaPtr expected;
    {
        const vesperline::ErrorQueueScope scope;
        expected = read_c_string(kind, std::string(text).c_str());
    }
    const vesperline::RsaPtr first = vesperline::load_rsa_key(kind, text);
    const vesperline::RsaPtr second = vesperline::load_rsa_key(kind, text);
    return same_key(kind, expected.get(), first.get()) &&
           same_key(kind, expected.get(), second.get());
}

}  // namespace rsa_test
