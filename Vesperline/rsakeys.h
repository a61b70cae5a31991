// PEM key texts to RSA keys, for the RSA engine. Parsed keys are kept in a small cache keyed by
// the exact text: a caller that repeats a key pays neither the parse nor OpenSSL's first-use setup
// of the key (Montgomery contexts, blinding), which together cost more than a private-key
// operation.
#pragma once

#include <string_view>

#include <openssl/types.h>

#include "openssl_handles.h"

namespace vesperline {

void free_rsa(RSA* rsa);
using RsaPtr = OpenSslPtr<RSA, free_rsa>;

enum class RsaKeyKind { public_key, private_key };

// The key that the text holds, or null when OpenSSL's PEM reader for that kind refuses the text.
// Public keys are read only as the PKCS#1 "RSA PUBLIC KEY" block; private keys in every
// unencrypted form the general private-key reader takes. The text ends at its first NUL byte;
// one of 2^31 bytes or more, which the readers cannot be told the length of, is refused unread.
// A pass-phrase protected key is refused: the reader is given no pass phrase. Safe to call from
// several threads at once.
RsaPtr load_rsa_key(RsaKeyKind kind, std::string_view text);

}  // namespace vesperline
