// The check a file digest asks between its pieces: asked while the file is read and when a
// signal cuts the open short, and a "stop" ends the digest at once with the engine's error.
#include "hashimpl.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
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
    static inline std::atomic<int> checks_ = 0;  // also read by InterruptedOpen's thread
    static inline int stop_at_ = 0;
};

TEST_F(FileDigestPieces, TheCheckIsAskedWhileReadingAndLeavesTheDigestAlone) {
    EXPECT_EQ(bytes(md5_file_digest(path_, count_check)), oracle(EVP_md5()));
    const int md5_checks = checks_;
    checks_ = 0;
    EXPECT_EQ(bytes(sha256_file_digest(path_, count_check)), oracle(EVP_sha256()));
    EXPECT_EQ(checks_.load(), md5_checks);
    EXPECT_GE(checks_.load(), 2);  // a file of several pieces is checked more than once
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
        EXPECT_EQ(checks_.load(), stop_at);
    }
}

// A FIFO that no writer has opened, so that a digest of it waits in the open, and a thread that
// interrupts that open with a signal until the digest has asked its check. Told to write, it
// then opens the FIFO once the digest opens it again, writes the content and closes it. Should
// the digest still wait in its open after a while, the thread ends the open with no content,
// so that the test fails instead of waiting for good.
class InterruptedOpen {
public:
    InterruptedOpen(const std::string& content, const std::atomic<int>& checks, bool write)
        : target_(pthread_self()) {
        char folder[] = "/tmp/vesperline-fifo-XXXXXX";
        EXPECT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/fifo";
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the open returns EINTR, as under Python's handlers
        EXPECT_EQ(sigaction(SIGUSR1, &action, &saved_), 0);
        thread_ = std::thread([this, &content, &checks, write] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);  // a reader gone is EPIPE, not the end of the test
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            while (checks.load() == 0 && !should_stop()) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (write && !should_stop()) {
                write_once_opened(content);
            }
            while (!should_stop()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (!digest_done_.load()) {
                ADD_FAILURE() << "the digest still waits in its open";
                close(open(path_.c_str(), O_RDWR | O_NONBLOCK));  // never waits, ends the open
            }
        });
    }
    InterruptedOpen(const InterruptedOpen&) = delete;
    InterruptedOpen& operator=(const InterruptedOpen&) = delete;
    ~InterruptedOpen() {
        digest_done_ = true;
        thread_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
        std::remove(path_.c_str());
        rmdir(folder_.c_str());
    }

    const std::string& path() const { return path_; }

private:
    bool should_stop() const {
        return digest_done_.load() || std::chrono::steady_clock::now() > deadline_;
    }

    // O_NONBLOCK: the open succeeds once the digest is opening the FIFO for reading, and fails
    // with ENXIO until then.
    void write_once_opened(const std::string& data) const {
        int writer = -1;
        while ((writer = open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
               !should_stop()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (writer < 0) {
            return;
        }
        fcntl(writer, F_SETFL, 0);
        for (std::size_t written = 0; written < data.size();) {
            const ssize_t count = ::write(writer, data.data() + written, data.size() - written);
            if (count <= 0) {
                ADD_FAILURE() << "the digest stopped reading the FIFO";
                break;
            }
            written += static_cast<std::size_t>(count);
        }
        close(writer);
    }

    const pthread_t target_;
    const std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string folder_;
    std::string path_;
    struct sigaction saved_ = {};
    std::atomic<bool> digest_done_ = false;
    std::thread thread_;
};

TEST_F(FileDigestPieces, AnInterruptedOpenAsksTheCheckAndIsTriedAgainWhenItSaysGoOn) {
    {
        InterruptedOpen fifo(content_, checks_, true);
        EXPECT_EQ(bytes(sha256_file_digest(fifo.path(), count_check)), oracle(EVP_sha256()));
        EXPECT_GE(checks_.load(), 2);  // the open's, then the reads'
    }
    checks_ = 0;
    stop_at_ = 1;
    InterruptedOpen fifo(content_, checks_, false);
    try {
        md5_file_digest(fifo.path(), count_check);
        ADD_FAILURE() << "a digest stopped in its open returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "File digest interrupted.");
    }
    EXPECT_EQ(checks_.load(), 1);
}

}  // namespace
