#include "keptstate.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <pthread.h>

namespace vesperline {

namespace {

std::atomic<bool> g_retain{true};
std::atomic<std::uint64_t> g_generation{1};

void on_fork_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, so no fork can come between a first use and the handler.
const bool g_fork_handler_registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

}  // namespace

bool retains_key_material() noexcept { return g_retain.load(std::memory_order_relaxed); }

void set_key_material_retention(bool retain) noexcept {
    g_retain.store(retain, std::memory_order_relaxed);
}

void apply_key_retention_setting(const char* setting) noexcept {
    if (setting != nullptr && std::strcmp(setting, "0") == 0) {
        set_key_material_retention(false);
    }
}

std::uint64_t process_generation() noexcept {
    (void)g_fork_handler_registered;
    return g_generation.load(std::memory_order_relaxed);
}

void wipe(void* data, std::size_t size) noexcept {
    // OPENSSL_cleanse keeps no state, so it is safe even after OpenSSL's own exit cleanup.
    if (size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

void wipe(std::string& bytes) noexcept {
    // Growing within the capacity allocates nothing, so this cannot throw; it makes the bytes
    // past the end (left from longer contents) part of the string, to be wiped with the rest.
    bytes.resize(bytes.capacity());
    wipe(&bytes[0], bytes.size());
    bytes.clear();
}

}  // namespace vesperline
