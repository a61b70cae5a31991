// Digest engine: MD5 and SHA-256 of a byte string or of a file's contents, computed by
// OpenSSL's libcrypto. Results are the raw digest bytes.
#pragma once

#include <array>
#include <string>
#include <string_view>

using Md5Digest = std::array<unsigned char, 16>;
using Sha256Digest = std::array<unsigned char, 32>;

// The engine's string forms, which no caller in the tree uses: the module calls the
// allocation-free forms below.
std::string md5(const std::string& input);
std::string sha256(const std::string& input);
// Throw std::runtime_error "Error opening file." or "Error reading file.".
std::string md5withfile(const std::string& file_path);
std::string sha256withfile(const std::string& file_path);

// Allocation-free forms for the module layer.
Md5Digest md5_digest(std::string_view input);
Sha256Digest sha256_digest(std::string_view input);

// Asked before each piece of a file is read, and after an open that a signal cut short, so that
// a digest that never ends by itself (a FIFO, /dev/zero, a huge file) or whose open waits (a
// FIFO with no writer yet) can be ended by its caller: returning false ends the digest with
// std::runtime_error "File digest interrupted.". Otherwise an interrupted open is tried again.
// Null asks nothing.
using BetweenPieces = bool (*)();

Md5Digest md5_file_digest(const std::string& file_path, BetweenPieces between_pieces = nullptr);
Sha256Digest sha256_file_digest(const std::string& file_path,
                                BetweenPieces between_pieces = nullptr);
