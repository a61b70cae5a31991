// The check a file digest asks between its pieces: asked while the file is read, and a "stop"
// ends the digest at once with the engine's error.
#include "hashimpl.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

constexpr std::size_t kFileSize = (5 << 20) + 123;  // several pieces, the last one short

class FileDigestPieces : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/vesperline-pieces-XXXXXX";
        const int handle = mkstemp(name);
        ASSERT_GE(handle, 0);
        path_ = name;
        content_.resize(kFileSize);
        for (std::size_t i = 0; i < content_.size(); ++i) {
            content_[i] = static_cast<char>((i * 131) >> 3);
        }
        ASSERT_EQ(write(handle, content_.data(), content_.size()),
                  static_cast<ssize_t>(content_.size()));
        close(handle);
        checks_ = 0;
        stop_at_ = 0;
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // OpenSSL's own one-shot digest of the content.
    std::string oracle(const EVP_MD* md) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EXPECT_EQ(EVP_Digest(content_.data(), content_.size(), digest, &size, md, nullptr), 1);
        return std::string(reinterpret_cast<char*>(digest), size);
    }

    template <typename Digest>
    static std::string bytes(const Digest& digest) {
        return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
    }

    // Counts the checks; says stop at the check numbered stop_at_ (never when 0).
    static bool count_check() { return ++checks_ != stop_at_; }

    std::string path_;
    std::string content_;
    static inline int checks_ = 0;
    static inline int stop_at_ = 0;
};

TEST_F(FileDigestPieces, TheCheckIsAskedWhileReadingAndLeavesTheDigestAlone) {
    EXPECT_EQ(bytes(md5_file_digest(path_, count_check)), oracle(EVP_md5()));
    const int md5_checks = checks_;
    checks_ = 0;
    EXPECT_EQ(bytes(sha256_file_digest(path_, count_check)), oracle(EVP_sha256()));
    EXPECT_EQ(checks_, md5_checks);
    EXPECT_GE(checks_, 2);  // a file of several pieces is checked more than once
    EXPECT_EQ(bytes(md5_file_digest(path_)), oracle(EVP_md5()));
}

TEST_F(FileDigestPieces, AStopEndsTheDigestAtOnceWithTheEngineError) {
    for (int stop_at : {1, 2}) {
        checks_ = 0;
        stop_at_ = stop_at;
        try {
            md5_file_digest(path_, count_check);
            ADD_FAILURE() << "a stopped digest returned";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "File digest interrupted.");
        }
        EXPECT_EQ(checks_, stop_at);
    }
}

}  // namespace
