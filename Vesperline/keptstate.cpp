#include "keptstate.h"

#include <atomic>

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

std::uint64_t process_generation() noexcept {
    (void)g_fork_handler_registered;
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace vesperline
