// The AES piece loop with a chosen piece size. OpenSSL takes lengths as int, so large inputs are
// fed in pieces; the tests drive the same loop with small pieces.
#pragma once

#include <cstddef>
#include <string_view>

#include "aesimpl.h"

namespace vesperline::detail {
void aes_encrypt_in_pieces(std::string_view plaintext, AlgmType type, std::string_view key,
                           std::string_view iv, ByteSink& out, std::size_t piece_size);
void aes_decrypt_in_pieces(std::string_view ciphertext, AlgmType type, std::string_view key,
                           std::string_view iv, ByteSink& out, std::size_t piece_size);
}  // namespace vesperline::detail
