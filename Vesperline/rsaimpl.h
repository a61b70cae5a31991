// RSA engine: 2048-bit key pairs as PKCS#1 PEM texts and the four PKCS#1 v1.5 key operations.
// Byte strings in, byte strings out; failures are thrown as std::runtime_error with fixed
// messages.
#pragma once

#include <string>
#include <string_view>

#include "bytesink.h"

class RsaImpl {
public:
    // False when OpenSSL cannot make the key pair; both strings are then left as they were.
    static bool generate_key_pairs(std::string& pubkey, std::string& prikey);
    // The same writing each PEM text straight into caller-owned storage: the private text goes
    // from OpenSSL's secure heap (where the application has set one up) into `prikey` and into
    // no other memory of ours. Nothing is written when it returns false.
    static bool generate_key_pairs_into(vesperline::ByteSink& pubkey,
                                        vesperline::ByteSink& prikey);

    // For the engine tests and fuzzers only: the module uses the _into forms below.
    std::string RSAPubDecrypt(const std::string& data, const std::string& pub_key);
    std::string RSAPriDecrypt(const std::string& data, const std::string& pri_key);
    std::string RSAPubEecrypt(const std::string& data, const std::string& pub_key);
    std::string RSAPriEecrypt(const std::string& data, const std::string& pri_key);

    // The same operations writing the result straight into caller-owned storage. A key text is
    // read up to its first NUL byte, as a C string would be.
    void RSAPubDecrypt_into(std::string_view data, std::string_view pub_key,
                            vesperline::ByteSink& out);
    void RSAPriDecrypt_into(std::string_view data, std::string_view pri_key,
                            vesperline::ByteSink& out);
    void RSAPubEecrypt_into(std::string_view data, std::string_view pub_key,
                            vesperline::ByteSink& out);
    void RSAPriEecrypt_into(std::string_view data, std::string_view pri_key,
                            vesperline::ByteSink& out);
};
