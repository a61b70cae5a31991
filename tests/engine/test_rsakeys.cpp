// The parsed-key cache's lifecycle: what a forked child may use, what is kept while key material
// may not be kept, and texts longer than OpenSSL's readers can take.
#define OPENSSL_SUPPRESS_DEPRECATED  // the blinding step observed below belongs to the RSA key type

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "bytesink.h"
#include "interposition.h"
#include "keptstate.h"
#include "openssl_handles.h"
#include "rsaimpl.h"
#include "rsakeys.h"
#include "rsa_loaders_agree.h"
#include "rsa_test_support.h"

namespace {

// What every blinding step of a private operation made of its input, while recording. The input
// of two operations is the same, so equal records mean equal blinding factors.
bool g_recording = false;
std::vector<std::string> g_blinded;

}  // namespace

// Takes the place of libcrypto's own, which the library calls through its PLT.
extern "C" __attribute__((visibility("default")))
int BN_BLINDING_convert_ex(BIGNUM* n, BIGNUM* r, BN_BLINDING* b, BN_CTX* ctx) {
    using Convert = int (*)(BIGNUM*, BIGNUM*, BN_BLINDING*, BN_CTX*);
    static const auto real = reinterpret_cast<Convert>(dlsym(RTLD_NEXT, "BN_BLINDING_convert_ex"));
    const int ok = real(n, r, b, ctx);
    if (g_recording && ok == 1) {
        char* hex = BN_bn2hex(n);
        g_blinded.emplace_back(hex != nullptr ? hex : "");
        OPENSSL_free(hex);
    }
    return ok;
}

// Counts the general private-key reader's reads, and reads.
int g_general_reads = 0;

extern "C" __attribute__((visibility("default")))
EVP_PKEY* PEM_read_bio_PrivateKey_ex(BIO* bio, EVP_PKEY** into, pem_password_cb* callback,
                                     void* argument, OSSL_LIB_CTX* library, const char* query) {
    using Read = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*, OSSL_LIB_CTX*,
                               const char*);
    static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "PEM_read_bio_PrivateKey_ex"));
    ++g_general_reads;
    return real(bio, into, callback, argument, library, query);
}

namespace {

using vesperline::RsaKeyKind;
using vesperline::RsaPtr;

using rsa_test::KeyPair;
using rsa_test::error_of;
using rsa_test::keys;

// The blinded inputs of `count` signatures of the same data with the same key text.
std::vector<std::string> blinded_signatures(int count) {
    g_blinded.clear();
    g_recording = true;
    RsaImpl rsa;
    for (int i = 0; i < count; ++i) rsa.RSAPriEecrypt("same data", keys().pri);
    g_recording = false;
    return g_blinded;
}

TEST(RsaKeyFork, ChildAndParentNeverBlindAlike) {
    const std::string unwatchable = interposition::why_not_reached("BN_BLINDING_convert_ex");
    if (!unwatchable.empty()) GTEST_SKIP() << unwatchable;
    constexpr int kSignatures = 6;
    ASSERT_EQ(blinded_signatures(1).size(), 1u) << "the blinding step is not observed";

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        std::string report;
        for (const std::string& value : blinded_signatures(kSignatures)) report += value + "\n";
        const ssize_t size = static_cast<ssize_t>(report.size());
        const bool written = write(pipe_ends[1], report.data(), report.size()) == size;
        _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    const std::vector<std::string> parent = blinded_signatures(kSignatures);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, got);
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::string> in_child;
    for (std::size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos;
         start = end + 1)
        in_child.insert(report.substr(start, end - start));
    EXPECT_EQ(in_child.size(), static_cast<std::size_t>(kSignatures));
    ASSERT_EQ(parent.size(), static_cast<std::size_t>(kSignatures));
    for (const std::string& value : parent) EXPECT_EQ(in_child.count(value), 0u) << value;
}

std::string pkcs8_private() {
    const std::string& pri = keys().pri;
    const vesperline::BioPtr in(BIO_new_mem_buf(pri.data(), static_cast<int>(pri.size())));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
    const vesperline::BioPtr out(BIO_new(BIO_s_mem()));
    if (key == nullptr || !out ||
        !PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("PKCS#8 writing failed");
    EVP_PKEY_free(key);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

struct QueueCase {
    const char* name;
    RsaKeyKind kind;
    std::string (*text)();
    bool loads;
};

void PrintTo(const QueueCase& queue_case, std::ostream* out) { *out << queue_case.name; }

class RsaKeyLoadQueue : public ::testing::TestWithParam<QueueCase> {};

// A load leaves the thread's OpenSSL error queue as it found it, and so does the refusal of a
// text that holds no PEM block; the reasons of a reader's failed tries are not left behind for
// the next OpenSSL user to read as its own.
TEST_P(RsaKeyLoadQueue, LeavesTheErrorQueueAsItFoundIt) {
    ERR_clear_error();
    ERR_raise_data(ERR_LIB_USER, 42, "queued before");
    const unsigned long before = ERR_peek_error();
    const RsaPtr key = vesperline::load_rsa_key(GetParam().kind, GetParam().text());
    EXPECT_EQ(static_cast<bool>(key), GetParam().loads);
    EXPECT_EQ(ERR_peek_error(), before);
    EXPECT_EQ(ERR_peek_last_error(), before);
    ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RsaKeyLoadQueue,
    ::testing::Values(
        QueueCase{"Private", RsaKeyKind::private_key, [] { return keys().pri; }, true},
        QueueCase{"Public", RsaKeyKind::public_key, [] { return keys().pub; }, true},
        // The direct reading fails in its DER decoder, and the general reader takes the text.
        QueueCase{"Pkcs8UnderPkcs1Label", RsaKeyKind::private_key,
                  [] {
                      return replaced(pkcs8_private(), "PRIVATE KEY-----", "RSA PRIVATE KEY-----");
                  },
                  true},
        QueueCase{"Pkcs8", RsaKeyKind::private_key, [] { return pkcs8_private(); }, true},
        QueueCase{"NoBlockPrivate", RsaKeyKind::private_key,
                  [] { return replaced(keys().pri, "-----BEGIN ", "-----"); }, false},
        QueueCase{"NoBlockPublic", RsaKeyKind::public_key,
                  [] { return std::string("no key here\n"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

std::string encrypted_pkcs1_private() {
    const std::string& pri = keys().pri;
    const vesperline::BioPtr in(BIO_new_mem_buf(pri.data(), static_cast<int>(pri.size())));
    const RsaPtr rsa(PEM_read_bio_RSAPrivateKey(in.get(), nullptr, nullptr, nullptr));
    const vesperline::BioPtr out(BIO_new(BIO_s_mem()));
    unsigned char pass_phrase[] = "secret";
    if (!rsa || !out ||
        !PEM_write_bio_RSAPrivateKey(out.get(), rsa.get(), EVP_aes_128_cbc(), pass_phrase, 6,
                                     nullptr, nullptr))
        throw std::runtime_error("encrypted PKCS#1 writing failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The general private-key reader refuses this text, whose first block it cannot open without a
// pass phrase, unless an error of a kind it takes for "not supported" is already queued: then it
// reads on and loads the second block. The load sets the caller's errors aside, so its verdict
// is the same with and without such a leftover, read afresh or found in the cache, and the
// leftover is still there afterwards.
TEST(RsaKeyCache, GivesOneVerdictWhateverTheCallerLeftQueued) {
    const std::string text = encrypted_pkcs1_private() + pkcs8_private();
    ERR_clear_error();
    const bool verdict = static_cast<bool>(vesperline::load_rsa_key(RsaKeyKind::private_key, text));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first load" : "cached");
        ERR_raise(ERR_LIB_USER, ERR_R_UNSUPPORTED);
        const unsigned long leftover = ERR_peek_error();
        EXPECT_EQ(static_cast<bool>(vesperline::load_rsa_key(RsaKeyKind::private_key, text)),
                  verdict);
        EXPECT_EQ(ERR_get_error(), leftover);
        EXPECT_EQ(ERR_peek_error(), 0UL);
        EXPECT_TRUE(rsa_test::rsa_key_loaders_agree(RsaKeyKind::private_key, text));
    }
}

// Restores the default when the test ends, however it ends.
struct NoKeyMaterialKept {
    NoKeyMaterialKept() { vesperline::set_key_material_retention(false); }
    ~NoKeyMaterialKept() { vesperline::set_key_material_retention(true); }
};

struct ReaderCase {
    const char* name;
    std::string (*text)();
    bool loads;
    bool general_reader;  // whether the general private-key reader is asked
};

void PrintTo(const ReaderCase& reader_case, std::ostream* out) { *out << reader_case.name; }

class RsaPrivateKeyReader : public ::testing::TestWithParam<ReaderCase> {};

// A plain PKCS#1 private key block is read without the general reader, and a text that holds no
// PEM block is refused without it; it decides every other text.
TEST_P(RsaPrivateKeyReader, IsAskedOnlyWhereItDecides) {
    // The engine asks PEM_read_bio_RSAPrivateKey, which calls the general reader inside libcrypto.
    const std::string unwatchable = interposition::why_not_reached("PEM_read_bio_PrivateKey_ex");
    if (!unwatchable.empty()) GTEST_SKIP() << unwatchable;
    const NoKeyMaterialKept scope;  // every load reads its text
    const std::string text = GetParam().text();
    g_general_reads = 0;
    EXPECT_EQ(static_cast<bool>(vesperline::load_rsa_key(RsaKeyKind::private_key, text)),
              GetParam().loads);
    EXPECT_EQ(g_general_reads > 0, GetParam().general_reader);
    EXPECT_TRUE(rsa_test::rsa_key_loaders_agree(RsaKeyKind::private_key, text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RsaPrivateKeyReader,
    ::testing::Values(
        ReaderCase{"Pkcs1", [] { return keys().pri; }, true, false},
        ReaderCase{"Pkcs1CrLf", [] { return replaced(keys().pri, "\n", "\r\n"); }, true, false},
        ReaderCase{"Pkcs1AfterLines", [] { return "issued for tests\n\n" + keys().pri; }, true,
                   false},
        ReaderCase{"Pkcs1ThenPublic", [] { return keys().pri + keys().pub; }, true, false},
        ReaderCase{"ArmourDropped",
                   [] { return replaced(replaced(keys().pri, "-----BEGIN ", ""), "-----END ", ""); },
                   false, false},
        ReaderCase{"Empty", [] { return std::string(); }, false, false},
        ReaderCase{"Pkcs8", [] { return pkcs8_private(); }, true, true},
        ReaderCase{"EncryptedPkcs1", [] { return encrypted_pkcs1_private(); }, false, true},
        ReaderCase{"PublicThenPkcs1", [] { return keys().pub + keys().pri; }, true, true},
        ReaderCase{"Public", [] { return keys().pub; }, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RsaKeyCache, KeepsNothingWhileKeyMaterialMayNotBeKept) {
    RsaImpl rsa;
    const std::string signature = rsa.RSAPriEecrypt("data", keys().pri);
    const std::string block = rsa.RSAPubEecrypt("data", keys().pub);
    for (const RsaKeyKind kind : {RsaKeyKind::public_key, RsaKeyKind::private_key}) {
        const std::string& text = kind == RsaKeyKind::public_key ? keys().pub : keys().pri;
        // Held throughout, so that no later key can take its address.
        const RsaPtr kept = vesperline::load_rsa_key(kind, text);
        ASSERT_TRUE(kept);
        EXPECT_EQ(vesperline::load_rsa_key(kind, text).get(), kept.get()) << "not cached at all";
        {
            const NoKeyMaterialKept scope;
            const RsaPtr first = vesperline::load_rsa_key(kind, text);
            const RsaPtr second = vesperline::load_rsa_key(kind, text);
            ASSERT_TRUE(first && second);
            EXPECT_NE(first.get(), kept.get());
            EXPECT_NE(first.get(), second.get());
        }
        // What was cached before is gone too.
        EXPECT_NE(vesperline::load_rsa_key(kind, text).get(), kept.get());
    }
    const NoKeyMaterialKept scope;
    EXPECT_EQ(rsa.RSAPriEecrypt("data", keys().pri), signature);
    EXPECT_EQ(rsa.RSAPriDecrypt(block, keys().pri), "data");
    EXPECT_EQ(rsa.RSAPubDecrypt(signature, keys().pub), "data");
}

// Texts whose length an int cannot hold, in pages that may not be read: the first page holds
// the matching key text and a NUL, or nothing. Reading any byte of them would fault.
struct LongKeyText {
    const char* name;
    std::size_t size;
    bool key_first;
};

void PrintTo(const LongKeyText& text, std::ostream* out) { *out << text.name; }

class RsaLongKeyText : public ::testing::TestWithParam<LongKeyText> {};

// The readers cannot be told such a length, so the text is refused, whatever it holds, before
// any of it is read or copied.
TEST_P(RsaLongKeyText, IsRefusedUnread) {
    const std::size_t size = GetParam().size;
    ASSERT_GT(size, static_cast<std::size_t>(INT_MAX));
    void* pages =
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    char* text = static_cast<char*>(pages);
    RsaImpl rsa;
    for (const bool private_op : {false, true}) {
        const std::string& key = private_op ? keys().pri : keys().pub;
        if (GetParam().key_first) {
            ASSERT_EQ(mprotect(text, 4096, PROT_READ | PROT_WRITE), 0);
            std::memcpy(text, key.c_str(), key.size() + 1);
            ASSERT_EQ(mprotect(text, 4096, PROT_NONE), 0);
        }
        std::string out;
        vesperline::StringSink sink(out);
        const std::string_view key_text(text, size);
        if (private_op) {
            EXPECT_EQ(error_of([&] { rsa.RSAPriEecrypt_into("data", key_text, sink); }),
                      "failed to load private key.");
        } else {
            EXPECT_EQ(error_of([&] { rsa.RSAPubEecrypt_into("data", key_text, sink); }),
                      "failed to load public key.");
        }
    }
    munmap(pages, size);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RsaLongKeyText,
    ::testing::Values(LongKeyText{"JustPastTheIntRange", std::size_t{1} << 31, false},
                      // Congruent to a short length modulo 2^32.
                      LongKeyText{"PastFourGigabytes", (std::size_t{1} << 32) + 16, false},
                      LongKeyText{"KeyThenNulFirst", std::size_t{1} << 31, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
