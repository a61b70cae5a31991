#include "aesimpl.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "aespieces.h"
#include "bytesink.h"

namespace {

constexpr const char* kUnsupported = "Unsupported algorithm type.";
constexpr const char* kBadKey = "key loading failed, please check the key length";
constexpr const char* kBadIv = "iv loading failed, please check the iv length";
constexpr const char* kDecryptionFailed = "decryption failed";

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Bytes that start with NUL and hold every byte value once the length passes 256.
std::string pattern(std::size_t length, unsigned seed = 0) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>((i * 37 + seed) & 0xff);
    }
    return bytes;
}

std::size_t padded_size(std::size_t length) { return 16 * (length / 16 + 1); }

// Expects `call` to throw std::runtime_error with exactly `message`.
template <typename Call>
void expect_runtime_error(Call call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << message << "\"";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

struct Variant {
    AlgmType type;
    const char* name;
    std::size_t key_length;
    bool cbc;
};

const Variant kVariants[] = {
    {evp_aes_128_cbc, "aes_128_cbc", 16, true},  {evp_aes_192_cbc, "aes_192_cbc", 24, true},
    {evp_aes_256_cbc, "aes_256_cbc", 32, true},  {evp_aes_128_ecb, "aes_128_ecb", 16, false},
    {evp_aes_192_ecb, "aes_192_ecb", 24, false}, {evp_aes_256_ecb, "aes_256_ecb", 32, false},
};

void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
    return info.param.name;
}

class AesVariantTest : public ::testing::TestWithParam<Variant> {
protected:
    std::string encrypt(const std::string& data) {
        return engine.aes_encrypt(data, GetParam().type, key, iv);
    }
    std::string decrypt(const std::string& data) {
        return engine.aes_decrypt(data, GetParam().type, key, iv);
    }

    AesImpl engine;
    std::string key = pattern(GetParam().key_length, 101);
    std::string iv = pattern(16, 7);
};

TEST_P(AesVariantTest, RoundTripsWithOneBlockOfPaddingAtMost) {
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 1000}) {
        SCOPED_TRACE(length);
        const std::string plaintext = pattern(length);
        const std::string ciphertext = encrypt(plaintext);
        EXPECT_EQ(ciphertext.size(), padded_size(length));
        EXPECT_EQ(encrypt(plaintext), ciphertext);
        EXPECT_EQ(decrypt(ciphertext), plaintext);
    }
}

TEST_P(AesVariantTest, ReadsOnlyTheLeadingKeyAndIvBytes) {
    const std::string plaintext = pattern(40);
    const std::string ciphertext = encrypt(plaintext);
    const std::string long_key = key + "trailing key bytes";
    const std::string long_iv = iv + "trailing iv bytes";
    const AlgmType type = GetParam().type;

    EXPECT_EQ(engine.aes_encrypt(plaintext, type, long_key, long_iv), ciphertext);
    EXPECT_EQ(engine.aes_decrypt(ciphertext, type, long_key, long_iv), plaintext);
    if (!GetParam().cbc) {
        for (const std::string other_iv : {"", "x", "an iv that differs from the first"}) {
            EXPECT_EQ(engine.aes_encrypt(plaintext, type, key, other_iv), ciphertext);
            EXPECT_EQ(engine.aes_decrypt(ciphertext, type, key, other_iv), plaintext);
        }
    }
}

TEST_P(AesVariantTest, RefusesShortKeyAndShortCbcIvInBothDirections) {
    const AlgmType type = GetParam().type;
    const std::string data(32, 'd');
    for (std::size_t length : {std::size_t{0}, std::size_t{5}, GetParam().key_length - 1}) {
        const std::string short_key = key.substr(0, length);
        expect_runtime_error([&] { engine.aes_encrypt(data, type, short_key, iv); }, kBadKey);
        expect_runtime_error([&] { engine.aes_decrypt(data, type, short_key, iv); }, kBadKey);
    }
    if (GetParam().cbc) {
        for (std::size_t length : {0, 1, 15}) {
            const std::string short_iv = iv.substr(0, length);
            expect_runtime_error([&] { engine.aes_encrypt(data, type, key, short_iv); }, kBadIv);
            expect_runtime_error([&] { engine.aes_decrypt(data, type, key, short_iv); }, kBadIv);
        }
    }
}

// The ciphertext's last block decrypts to `last_block`, which the padding check must judge.
struct LastBlock {
    const char* label;
    std::string block;
    bool valid;
    std::size_t kept;  // plaintext bytes of the last block when valid
};

const LastBlock kLastBlocks[] = {
    {"zero pad byte", std::string(15, 'a') + '\x00', false, 0},
    {"pad byte above block", std::string(15, 'a') + '\x11', false, 0},
    {"pad byte ff", std::string(15, 'a') + '\xff', false, 0},
    {"pad bytes disagree", std::string(14, 'a') + "\x03\x02", false, 0},
    {"full pad one byte off", '\x0f' + std::string(15, '\x10'), false, 0},
    {"two pad bytes", std::string(14, 'a') + "\x02\x02", true, 14},
    {"full pad block", std::string(16, '\x10'), true, 0},
};

TEST_P(AesVariantTest, ChecksThePaddingOfTheLastBlock) {
    const std::string first_block = pattern(16, 3);
    for (const LastBlock& last : kLastBlocks) {
        SCOPED_TRACE(last.label);
        // Dropping the padding block that encryption adds leaves `last.block` as the final one.
        const std::string ciphertext = encrypt(first_block + last.block).substr(0, 32);
        if (last.valid) {
            EXPECT_EQ(decrypt(ciphertext), first_block + last.block.substr(0, last.kept));
        } else {
            expect_runtime_error([&] { decrypt(ciphertext); }, kDecryptionFailed);
        }
    }
}

TEST_P(AesVariantTest, RefusesInputThatIsNotWholeBlocks) {
    const std::string ciphertext = encrypt(pattern(40));
    for (std::size_t length : {0, 1, 15, 17, 47}) {
        SCOPED_TRACE(length);
        expect_runtime_error([&] { decrypt(ciphertext.substr(0, length)); }, kDecryptionFailed);
    }
}

TEST_P(AesVariantTest, PieceByPieceMatchesOneShot) {
    const AlgmType type = GetParam().type;
    for (std::size_t length : {0, 1, 15, 16, 17, 33, 100, 1000}) {
        const std::string plaintext = pattern(length);
        const std::string ciphertext = encrypt(plaintext);
        for (std::size_t piece : {1, 15, 16, 17, 64}) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", piece " << piece);
            std::string encrypted;
            vesperline::StringSink encrypted_sink(encrypted);
            vesperline::detail::aes_encrypt_in_pieces(plaintext, type, key, iv, encrypted_sink,
                                                      piece);
            EXPECT_EQ(encrypted, ciphertext);

            std::string decrypted;
            vesperline::StringSink decrypted_sink(decrypted);
            vesperline::detail::aes_decrypt_in_pieces(ciphertext, type, key, iv,
                                                      decrypted_sink, piece);
            EXPECT_EQ(decrypted, plaintext);

            std::string ignored;
            vesperline::StringSink ignored_sink(ignored);
            expect_runtime_error(
                [&] {
                    vesperline::detail::aes_decrypt_in_pieces(ciphertext.substr(1), type, key, iv,
                                                              ignored_sink, piece);
                },
                kDecryptionFailed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllVariants, AesVariantTest, ::testing::ValuesIn(kVariants),
                         variant_name);

// NIST SP 800-38A, F.1 (ECB) and F.2 (CBC): the first two blocks of each example. With padding
// on, the ciphertext is those blocks followed by one block of padding.
struct KnownAnswer {
    const char* name;
    AlgmType type;
    const char* key;
    const char* ciphertext;
};

const KnownAnswer kKnownAnswers[] = {
    {"aes_128_cbc", evp_aes_128_cbc, "2b7e151628aed2a6abf7158809cf4f3c",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"aes_192_cbc", evp_aes_192_cbc, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"},
    {"aes_256_cbc", evp_aes_256_cbc,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    {"aes_128_ecb", evp_aes_128_ecb, "2b7e151628aed2a6abf7158809cf4f3c",
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
    {"aes_192_ecb", evp_aes_192_ecb, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"},
    {"aes_256_ecb", evp_aes_256_ecb,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"},
};

void PrintTo(const KnownAnswer& vector, std::ostream* os) { *os << vector.name; }

class AesKnownAnswerTest : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(AesKnownAnswerTest, MatchesPublishedVectors) {
    const KnownAnswer& vector = GetParam();
    const std::string plaintext =
        from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string key = from_hex(vector.key);
    const std::string iv = from_hex("000102030405060708090a0b0c0d0e0f");

    AesImpl engine;
    const std::string ciphertext = engine.aes_encrypt(plaintext, vector.type, key, iv);
    ASSERT_EQ(ciphertext.size(), 48u);
    EXPECT_EQ(ciphertext.substr(0, 32), from_hex(vector.ciphertext));
    EXPECT_EQ(engine.aes_decrypt(ciphertext, vector.type, key, iv), plaintext);
}

INSTANTIATE_TEST_SUITE_P(Sp800_38a, AesKnownAnswerTest, ::testing::ValuesIn(kKnownAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks run in a fixed order: variant, key, then the IV of a CBC variant.
struct ArgumentError {
    const char* name;
    std::uint32_t type;
    std::size_t key_length;
    std::size_t iv_length;
    const char* message;
};

const ArgumentError kArgumentErrors[] = {
    {"type_6_before_short_key", 6, 5, 16, kUnsupported},
    {"type_6_before_short_iv", 6, 32, 0, kUnsupported},
    {"largest_type", 0xffffffffu, 32, 16, kUnsupported},
    {"short_key_before_short_iv", evp_aes_256_cbc, 5, 15, kBadKey},
    {"short_iv_cbc_128", evp_aes_128_cbc, 16, 15, kBadIv},
    {"short_iv_cbc_192", evp_aes_192_cbc, 24, 15, kBadIv},
    {"short_iv_cbc_256", evp_aes_256_cbc, 32, 15, kBadIv},
};

void PrintTo(const ArgumentError& error, std::ostream* os) { *os << error.name; }

class AesArgumentErrorTest : public ::testing::TestWithParam<ArgumentError> {};

TEST_P(AesArgumentErrorTest, ThrowsTheFirstFailingCheckInBothDirections) {
    const ArgumentError& error = GetParam();
    const auto type = static_cast<AlgmType>(error.type);
    const std::string key = pattern(error.key_length, 1);
    const std::string iv = pattern(error.iv_length, 2);
    const std::string data = pattern(32);
    AesImpl engine;
    expect_runtime_error([&] { engine.aes_encrypt(data, type, key, iv); }, error.message);
    expect_runtime_error([&] { engine.aes_decrypt(data, type, key, iv); }, error.message);
}

INSTANTIATE_TEST_SUITE_P(Table, AesArgumentErrorTest, ::testing::ValuesIn(kArgumentErrors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TypeToAlgmptr, MapsEachTypeToOneFetchedCipher) {
    for (const Variant& variant : kVariants) {
        SCOPED_TRACE(variant.name);
        const EVP_CIPHER* cipher = type_to_algmptr(variant.type);
        ASSERT_NE(cipher, nullptr);
        EXPECT_EQ(type_to_algmptr(variant.type), cipher);
        EXPECT_EQ(static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)),
                  variant.key_length);
        EXPECT_EQ(EVP_CIPHER_get_mode(cipher),
                  variant.cbc ? EVP_CIPH_CBC_MODE : EVP_CIPH_ECB_MODE);
    }
    expect_runtime_error([] { type_to_algmptr(static_cast<AlgmType>(6)); }, kUnsupported);
}

TEST(AesImpl, WrongKeyFailsThePaddingCheck) {
    AesImpl engine;
    const std::string iv = pattern(16, 7);
    const std::string ciphertext =
        engine.aes_encrypt("attack at dawn", evp_aes_128_cbc, "right key 16 byt", iv);
    expect_runtime_error(
        [&] { engine.aes_decrypt(ciphertext, evp_aes_128_cbc, "wrong key 16 byt", iv); },
        kDecryptionFailed);
}

// What a fresh OpenSSL context gives, to hold the engine's kept contexts against.
std::string reference_cipher(AlgmType type, bool encrypt, const std::string& input,
                             const std::string& key, const std::string& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string output(input.size() + 16, '\0');
    int first = 0;
    int last = 0;
    auto* out = reinterpret_cast<unsigned char*>(&output[0]);
    const bool ok =
        EVP_CipherInit_ex(ctx, type_to_algmptr(type), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) &&
        EVP_CipherUpdate(ctx, out, &first, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) &&
        EVP_CipherFinal_ex(ctx, out + first, &last);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    output.resize(static_cast<std::size_t>(first + last));
    return output;
}

// A thread keeps contexts between calls, re-keying them only when the key changes; nothing of
// one call (key, IV, direction, a half-finished failure) may show in the next.
TEST(AesImpl, KeptContextsCarryNothingFromOneCallIntoTheNext) {
    AesImpl engine;
    const std::string key_a = pattern(32, 1);
    const std::string key_b = pattern(32, 2);
    const std::string iv_a = pattern(16, 3);
    const std::string iv_b = pattern(16, 4);
    const std::string text = pattern(37, 5);
    for (std::uint32_t code = 0; code < 6; ++code) {
        const auto type = static_cast<AlgmType>(code);
        struct Step {
            const std::string& key;
            const std::string& iv;
        };
        for (const Step& step : {Step{key_a, iv_a}, Step{key_b, iv_a}, Step{key_b, iv_b},
                                 Step{key_a, iv_b}, Step{key_a, iv_b}}) {
            const std::string sealed = engine.aes_encrypt(text, type, step.key, step.iv);
            EXPECT_EQ(sealed, reference_cipher(type, true, text, step.key, step.iv));
            EXPECT_EQ(engine.aes_decrypt(sealed, type, step.key, step.iv), text);
            // A failed call in between, with the same key, leaves the next one unharmed.
            expect_runtime_error(
                [&] { engine.aes_decrypt(sealed.substr(0, 17), type, step.key, step.iv); },
                kDecryptionFailed);
            EXPECT_EQ(engine.aes_decrypt(sealed, type, step.key, step.iv), text);
        }
    }
}

// The module layer's sinks rely on one reserve of the final size (encryption) or an upper
// bound (decryption), then one commit.
class RecordingSink final : public vesperline::ByteSink {
public:
    unsigned char* reserve(std::size_t size) override {
        ++reserves;
        reserved = size;
        storage.assign(size, '\0');
        return reinterpret_cast<unsigned char*>(storage.data());
    }
    void commit(std::size_t size) override {
        ++commits;
        committed = size;
    }
    std::string result() const { return storage.substr(0, committed); }

    std::string storage;
    int reserves = 0;
    int commits = 0;
    std::size_t reserved = 0;
    std::size_t committed = 0;
};

TEST(AesImpl, IntoFormsReserveOnceAndCommitTheResult) {
    AesImpl engine;
    const std::string key = pattern(32, 5);
    const std::string iv = pattern(16, 6);
    for (std::size_t length : {0, 15, 16, 1000}) {
        SCOPED_TRACE(length);
        const std::string plaintext = pattern(length);

        RecordingSink encrypted;
        engine.aes_encrypt_into(plaintext, evp_aes_256_cbc, key, iv, encrypted);
        EXPECT_EQ(encrypted.reserves, 1);
        EXPECT_EQ(encrypted.commits, 1);
        EXPECT_EQ(encrypted.reserved, padded_size(length));
        EXPECT_EQ(encrypted.committed, padded_size(length));

        RecordingSink decrypted;
        engine.aes_decrypt_into(encrypted.result(), evp_aes_256_cbc, key, iv, decrypted);
        EXPECT_EQ(decrypted.reserves, 1);
        EXPECT_EQ(decrypted.commits, 1);
        EXPECT_EQ(decrypted.reserved, padded_size(length));
        EXPECT_EQ(decrypted.result(), plaintext);
    }
}

// Starts cold when the test runs in a process of its own, so the first fetch races too.
TEST(AesImpl, ConcurrentCallsAgreeWithSequentialOnes) {
    AesImpl engine;
    const std::string key = pattern(32, 9);
    const std::string iv = pattern(16, 4);
    const std::string plaintext = pattern(333);
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kVariantCount = std::size(kVariants);

    std::vector<std::vector<std::string>> seen(kThreads, std::vector<std::string>(kVariantCount));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 100; ++round) {
                const std::size_t v = (t + round) % kVariantCount;
                const AlgmType type = kVariants[v].type;
                const std::string ciphertext = engine.aes_encrypt(plaintext, type, key, iv);
                if (round >= kVariantCount && ciphertext != seen[t][v]) {
                    ++failures[t];
                }
                if (engine.aes_decrypt(ciphertext, type, key, iv) != plaintext) {
                    ++failures[t];
                }
                seen[t][v] = ciphertext;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    for (std::size_t v = 0; v < kVariantCount; ++v) {
        const std::string expected = engine.aes_encrypt(plaintext, kVariants[v].type, key, iv);
        for (std::size_t t = 0; t < kThreads; ++t) {
            EXPECT_EQ(seen[t][v], expected) << kVariants[v].name << ", thread " << t;
        }
    }
}

}  // namespace
