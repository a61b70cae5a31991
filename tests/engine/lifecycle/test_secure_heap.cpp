// An application that sets up OpenSSL's secure heap (CRYPTO_secure_malloc_init) gets its
// generated private-key text in no ordinary heap block: OpenSSL writes it into secure memory,
// and the engine copies it from there into the caller's storage only. This program keeps a list
// of every live ordinary block, OpenSSL's (through CRYPTO_set_mem_functions) and C++'s (through
// operator new), and looks into all of them once the text is complete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "bytesink.h"
#include "rsaimpl.h"

namespace {

struct Header {
    Header* previous;
    Header* next;
    std::size_t size;
    std::size_t unused;  // keeps the block aligned to 16
};

Header g_live{&g_live, &g_live, 0, 0};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;

struct Locked {
    Locked() {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { g_lock.clear(std::memory_order_release); }
};

void* track(std::size_t size) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->size = size;
    Locked locked;
    header->previous = &g_live;
    header->next = g_live.next;
    g_live.next->previous = header;
    g_live.next = header;
    return header + 1;
}

void untrack(void* memory) {
    if (memory == nullptr) {
        return;
    }
    Header* header = static_cast<Header*>(memory) - 1;
    {
        Locked locked;
        header->previous->next = header->next;
        header->next->previous = header->previous;
    }
    std::free(header);
}

void* retrack(void* memory, std::size_t size) {
    if (memory == nullptr) {
        return track(size);
    }
    void* moved = track(size);
    if (moved != nullptr) {
        const std::size_t old_size = (static_cast<Header*>(memory) - 1)->size;
        std::memcpy(moved, memory, old_size < size ? old_size : size);
        untrack(memory);
    }
    return moved;
}

void* openssl_malloc(std::size_t size, const char*, int) { return track(size); }
void* openssl_realloc(void* memory, std::size_t size, const char*, int) {
    return retrack(memory, size);
}
void openssl_free(void* memory, const char*, int) { untrack(memory); }

// How many live ordinary blocks hold one of the lines of `text`.
long live_blocks_holding(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        if (line.size() >= 32 && line.find("-----") == std::string_view::npos) {
            lines.push_back(line);
        }
        start = end == std::string_view::npos ? text.size() : end + 1;
    }
    long found = 0;
    Locked locked;
    for (Header* block = g_live.next; block != &g_live; block = block->next) {
        for (std::string_view line : lines) {
            if (block->size >= line.size() &&
                memmem(block + 1, block->size, line.data(), line.size()) != nullptr) {
                ++found;
                break;
            }
        }
    }
    return found;
}

// Storage in the secure heap, as an application that keeps its keys there would give.
class SecureSink final : public vesperline::ByteSink {
public:
    ~SecureSink() { OPENSSL_secure_clear_free(data_, reserved_); }
    unsigned char* reserve(std::size_t size) override {
        data_ = static_cast<unsigned char*>(OPENSSL_secure_malloc(size));
        reserved_ = size;
        return data_;
    }
    void commit(std::size_t size) override {
        size_ = size;
        found_at_commit = live_blocks_holding(text());
    }
    std::string_view text() const {
        return std::string_view(reinterpret_cast<const char*>(data_), size_);
    }
    bool secure() const { return data_ != nullptr && CRYPTO_secure_allocated(data_) == 1; }

    long found_at_commit = -1;

private:
    unsigned char* data_ = nullptr;
    std::size_t reserved_ = 0;
    std::size_t size_ = 0;
};

TEST(SecureHeap, NoOrdinaryBlockHoldsTheGeneratedPrivateKeyText) {
    ASSERT_EQ(CRYPTO_secure_malloc_initialized(), 1);
    for (int round = 0; round < 3; ++round) {
        std::string pub;
        vesperline::StringSink pub_sink(pub);
        SecureSink pri;
        ASSERT_TRUE(RsaImpl::generate_key_pairs_into(pub_sink, pri));
        ASSERT_TRUE(pri.secure());
        ASSERT_NE(pri.text().find("-----BEGIN RSA PRIVATE KEY-----"), std::string_view::npos);
        EXPECT_EQ(pri.found_at_commit, 0) << "while the engine handed the text over";
        EXPECT_EQ(live_blocks_holding(pri.text()), 0) << "once it returned";
    }
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* memory = track(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { untrack(memory); }
void operator delete[](void* memory) noexcept { untrack(memory); }
void operator delete(void* memory, std::size_t) noexcept { untrack(memory); }
void operator delete[](void* memory, std::size_t) noexcept { untrack(memory); }

int main(int argc, char** argv) {
    // Before OpenSSL allocates anything, as the application that owns the process would.
    if (CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) != 1 ||
        CRYPTO_secure_malloc_init(1 << 20, 16) == 0) {
        std::fprintf(stderr, "cannot set up OpenSSL's allocators\n");
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
