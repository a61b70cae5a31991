#include "keptstate.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <pthread.h>

namespace vesperline {

namespace {

std::atomic<bool> g_retain{true};
std::atomic<bool> g_cleanup_began{false};

// The lifecycle lock orders the ends of threads against OpenSSL's exit cleanup.
struct Lifecycle {
    std::mutex mutex;
    std::condition_variable cleanup_finished_signal;
    bool cleanup_finished = false;
    // The owners of kept state, in the order they were made. A fixed array: the fork handler
    // reads it in the child, and a registration cannot fail.
    std::array<KeptStateOwner*, 8> owners{};
    std::atomic<std::size_t> owner_count{0};
};

Lifecycle& lifecycle() {
    // Never destroyed: threads end, and wait on it, after static destructors have run.
    static Lifecycle& state = *new Lifecycle;
    return state;
}

// Our one OpenSSL exit handler. OpenSSL runs these first in its cleanup, before it frees the
// threads' state, the providers and the stores; what we keep is freed now, while that works.
void on_openssl_cleanup() {
    Lifecycle& state = lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    g_cleanup_began.store(true);
    for (std::size_t i = 0; i < state.owner_count.load(); ++i) {
        state.owners[i]->drop_at_openssl_cleanup();
    }
}

// Registered right before our first call that sets OpenSSL up. When that call is the one that
// does, OpenSSL's own exit handler is registered next, so this runs right after the cleanup has
// finished, and threads that end from then on (one joined by a later exit handler) may go.
// When another library set OpenSSL up first, this runs before the cleanup and has nothing to say.
void after_openssl_cleanup() {
    Lifecycle& state = lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (g_cleanup_began.load()) {
        state.cleanup_finished = true;
        state.cleanup_finished_signal.notify_all();
    }
}

// With the lifecycle lock held and the cleanup begun: returning into OpenSSL's thread destructor
// now would race the cleanup, so the thread waits for the process to end (or the cleanup to be
// seen done).
void wait_out_cleanup(std::unique_lock<std::mutex>& lock) {
    Lifecycle& state = lifecycle();
    state.cleanup_finished_signal.wait(lock, [&state] { return state.cleanup_finished; });
}

struct ThreadGuard {
    ThreadGuard() {
        // OpenSSL is set up first, so the handler is known before anything is kept.
        static const bool watching = std::atexit(after_openssl_cleanup) == 0 &&
                                     OPENSSL_init_crypto(0, nullptr) == 1 &&
                                     OPENSSL_atexit(on_openssl_cleanup) == 1;
        (void)watching;
    }
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;
    // C++ thread-local destructors run before the thread-specific ones, OpenSSL's among them.
    ~ThreadGuard() {
        std::unique_lock<std::mutex> lock(lifecycle().mutex);
        if (g_cleanup_began.load()) {
            wait_out_cleanup(lock);
            return;
        }
        OPENSSL_thread_stop();
    }
};

// Our one fork handler, in the child before fork() returns there.
void on_fork_child() {
    // A parent thread may have held the lifecycle lock at fork; it does not exist here.
    Lifecycle& state = lifecycle();
    new (&state.mutex) std::mutex;
    new (&state.cleanup_finished_signal) std::condition_variable;
    for (std::size_t i = 0; i < state.owner_count.load(); ++i) {
        state.owners[i]->drop_in_forked_child();
    }
}

// Registered when the library is loaded, so no fork can come between a first use and the handler.
const bool g_fork_handler_registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

}  // namespace

bool retains_key_material() noexcept { return g_retain.load(std::memory_order_relaxed); }

void set_key_material_retention(bool retain) noexcept {
    g_retain.store(retain, std::memory_order_relaxed);
}

RetentionSetting apply_key_retention_setting(const char* setting) noexcept {
    if (setting == nullptr) {
        return RetentionSetting::unset;
    }
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const char* begin = setting;
    const char* end = setting + std::strlen(setting);
    while (begin != end && blank(*begin)) ++begin;
    while (end != begin && blank(end[-1])) --end;
    const auto is = [begin, end](const char* word) {
        const std::size_t length = std::strlen(word);
        return static_cast<std::size_t>(end - begin) == length &&
               strncasecmp(begin, word, length) == 0;
    };
    for (const char* word : {"1", "true", "yes", "on"}) {
        if (is(word)) {
            return RetentionSetting::on;  // leaves it as it is
        }
    }
    set_key_material_retention(false);
    for (const char* word : {"0", "false", "no", "off"}) {
        if (is(word)) {
            return RetentionSetting::off;
        }
    }
    return RetentionSetting::unknown;
}

KeptStateOwner::KeptStateOwner() noexcept {
    (void)g_fork_handler_registered;
    Lifecycle& state = lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::size_t count = state.owner_count.load();
    if (count == state.owners.size()) {
        std::abort();  // a new owner needs a larger table; every owner is known at build time
    }
    state.owners[count] = this;
    state.owner_count.store(count + 1);
}

void enter_engine_thread() noexcept {
    thread_local ThreadGuard guard;
    (void)guard;
}

bool openssl_cleanup_began() noexcept { return g_cleanup_began.load(); }

bool end_thread_kept_state(void (*drop)(void*), void* what) noexcept {
    std::unique_lock<std::mutex> lock(lifecycle().mutex);
    if (g_cleanup_began.load()) {
        wait_out_cleanup(lock);
        return false;
    }
    drop(what);
    return true;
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
