#include "thread_exit.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>

#include "keptstate.h"
#include "lifecycle.h"
#include "openssl_lines.h"

namespace vesperline {

namespace {

std::atomic<bool> g_exit_step_ran{false};

// The exit step, under the lifecycle lock: what is kept is freed while OpenSSL works, and then,
// where OpenSSL tears itself down at exit, that teardown runs here, where no thread can be
// ending its own OpenSSL state at the same moment.
void run_exit_step() {
    Lifecycle& state = lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (g_exit_step_ran.load()) {
        return;
    }
    for (std::size_t i = 0; i < state.owner_count.load(); ++i) {
        state.owners[i]->drop_at_openssl_cleanup();
    }
    if (openssl_line::cleans_up_at_exit) {
        OPENSSL_cleanup();  // OpenSSL's own exit handler, which comes later, then does nothing
    }
    g_exit_step_ran.store(true);
}

// OpenSSL 3 registers its teardown with atexit the first time it is set up in full, whoever
// does it; exit handlers run in the reverse order of their registration. This call sets OpenSSL
// up in full if no one has yet (OPENSSL_init_crypto(0, ...) would not: it returns at once), so
// that the handler registered right after it comes after OpenSSL's and runs before it, whether
// the module or another library (hashlib, ssl) set OpenSSL up first.
bool register_exit_step() noexcept {
    if (!openssl_line::cleans_up_at_exit) {
        return true;  // the library destructor below runs it
    }
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
           std::atexit(run_exit_step) == 0;
}

// OpenSSL 4: after every exit handler, and before libcrypto's own destructor (the loader
// finalises a library before those it depends on), which tears OpenSSL down when a program asked
// for it. On OpenSSL 3 the exit step has run already.
__attribute__((destructor)) void run_exit_step_at_unload() {
    if (!openssl_line::cleans_up_at_exit) {
        run_exit_step();
    }
}

// A thread that ends after the exit step on OpenSSL 4 may meet libcrypto's teardown still to
// come: it never returns into OpenSSL's thread destructor, and the process takes it down.
[[noreturn]] void wait_for_the_process_to_end(std::unique_lock<std::mutex>& lock) {
    std::condition_variable never;
    for (;;) {
        never.wait(lock);
    }
}

struct ThreadGuard {
    ThreadGuard() {
        static const bool registered = register_exit_step();
        (void)registered;
    }
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;
    // C++ thread-local destructors run before the thread-specific ones, OpenSSL's among them.
    ~ThreadGuard() {
        std::unique_lock<std::mutex> lock(lifecycle().mutex);
        if (!g_exit_step_ran.load()) {
            OPENSSL_thread_stop();
        } else if (!openssl_line::cleans_up_at_exit) {
            wait_for_the_process_to_end(lock);
        }
        // OpenSSL 3 after the exit step: torn down, its thread keys deleted with it.
    }
};

}  // namespace

void enter_engine_thread() noexcept {
    thread_local ThreadGuard guard;
    (void)guard;
}

bool openssl_cleanup_began() noexcept { return g_exit_step_ran.load(); }

bool end_thread_kept_state(void (*drop)(void*), void* what) noexcept {
    std::lock_guard<std::mutex> lock(lifecycle().mutex);
    if (g_exit_step_ran.load()) {
        return false;
    }
    drop(what);
    return true;
}

}  // namespace vesperline
