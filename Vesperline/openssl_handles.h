// Owning handles for the OpenSSL objects the engines make, so that every object is freed on
// every path, the throwing ones included.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>

namespace vesperline {

template <typename T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* object) const noexcept { Free(object); }
};

template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

inline void free_bio(BIO* bio) { BIO_free(bio); }

using CipherContextPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using BioPtr = OpenSslPtr<BIO, free_bio>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

}  // namespace vesperline
