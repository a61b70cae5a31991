// The AES engine's fetched ciphers and kept contexts over the life of a process: a fetch that
// fails until a provider is loaded, a forked child, retention switched off, and OpenSSL's exit
// cleanup. This program defines the libcrypto functions that make and free contexts and
// ciphers itself, counting the calls and passing them on to the library's own: an executable's
// definitions win over a shared library's for every caller in the process. Scenarios that need
// a process of their own (nothing of OpenSSL set up yet, or the order of exit handlers) run in a
// fresh copy of this program.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "aesimpl.h"
#include "rsaimpl.h"
#include "rsakeys.h"
#include "hashimpl.h"
#include "keptstate.h"
#include "thread_exit.h"
#include "openssl_lines.h"

extern char** environ;

namespace {

std::atomic<long> g_contexts_made{0};
std::atomic<long> g_contexts_freed{0};
// Set by an exit handler that runs after OpenSSL's exit cleanup has finished (OpenSSL 3).
std::atomic<bool> g_openssl_gone{false};
std::atomic<bool> g_openssl_torn_down{false};
// Set by any call that sets OpenSSL up beyond what its own calls do on demand.
std::atomic<bool> g_set_up_in_full{false};

constexpr int kCalledAfterCleanup = 70;

void refuse_after_cleanup(const char* name) {
    if (g_openssl_gone.load() || g_openssl_torn_down.load()) {
        std::fprintf(stderr, "%s called after OpenSSL's exit cleanup\n", name);
        std::fflush(stderr);
        _exit(kCalledAfterCleanup);
    }
}

template <typename Function>
Function library_function(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "libcrypto has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

}  // namespace

extern "C" {

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
    refuse_after_cleanup("EVP_CIPHER_CTX_new");
    static const auto next = library_function<EVP_CIPHER_CTX* (*)()>("EVP_CIPHER_CTX_new");
    EVP_CIPHER_CTX* ctx = next();
    if (ctx != nullptr) {
        ++g_contexts_made;
    }
    return ctx;
}

// Parks the first free after g_park_next_free is set until g_release_free: a thread caught
// while it frees what it kept, as it ends.
std::atomic<bool> g_park_next_free{false};
std::atomic<bool> g_free_parked{false};
std::atomic<bool> g_release_free{false};

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
    refuse_after_cleanup("EVP_CIPHER_CTX_free");
    static const auto next = library_function<void (*)(EVP_CIPHER_CTX*)>("EVP_CIPHER_CTX_free");
    if (ctx != nullptr && g_park_next_free.exchange(false)) {
        g_free_parked = true;
        while (!g_release_free) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (ctx != nullptr) {
        ++g_contexts_freed;
    }
    next(ctx);
}

void EVP_CIPHER_free(EVP_CIPHER* cipher) {
    refuse_after_cleanup("EVP_CIPHER_free");
    static const auto next = library_function<void (*)(EVP_CIPHER*)>("EVP_CIPHER_free");
    next(cipher);
}

// Each call from a thread other than the test's own, with the contexts freed at that moment.
std::atomic<long> g_thread_stops{0};
std::atomic<long> g_freed_at_thread_stop{0};
std::thread::id g_main_thread = std::this_thread::get_id();

// While the exit step's OpenSSL teardown is held back to let a thread end inside it.
std::atomic<bool> g_holding_teardown{false};
constexpr int kThreadStoppedInsideTeardown = 71;

void OPENSSL_thread_stop(void) {
    static const auto next = library_function<void (*)()>("OPENSSL_thread_stop");
    if (g_holding_teardown.load()) {
        std::fprintf(stderr, "a thread ended its OpenSSL state during OpenSSL's teardown\n");
        std::fflush(stderr);
        _exit(kThreadStoppedInsideTeardown);
    }
    if (std::this_thread::get_id() != g_main_thread) {
        g_freed_at_thread_stop = g_contexts_freed.load();
        ++g_thread_stops;
    }
    next();
}

int OPENSSL_init_crypto(uint64_t opts, const OPENSSL_INIT_SETTINGS* settings) {
    static const auto next =
        library_function<int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*)>("OPENSSL_init_crypto");
    if (opts != 0) {
        g_set_up_in_full = true;
    }
    return next(opts, settings);
}

// Set by a scenario: the teardown first lets that thread end, and gives it time to get as far
// as it may.
void (*g_end_a_thread_before_teardown)() = nullptr;

// Whoever calls it: the module's exit step, or OpenSSL's own exit handler.
void OPENSSL_cleanup(void) {
    static const auto next = library_function<void (*)()>("OPENSSL_cleanup");
    if (auto end_thread = g_end_a_thread_before_teardown) {
        g_end_a_thread_before_teardown = nullptr;
        g_holding_teardown = true;
        end_thread();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_holding_teardown = false;
    }
    next();
    g_openssl_torn_down = true;
}

// Parks the first set-up after g_park_next_init is set until g_release_init: a call caught
// inside OpenSSL.
std::atomic<bool> g_park_next_init{false};
std::atomic<bool> g_init_parked{false};
std::atomic<bool> g_release_init{false};

int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl,
                      const unsigned char* key, const unsigned char* iv, int enc) {
    if (g_park_next_init.exchange(false)) {
        g_init_parked = true;
        while (!g_release_init) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    refuse_after_cleanup("EVP_CipherInit_ex");
    static const auto next =
        library_function<int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                                 const unsigned char*, const unsigned char*, int)>(
            "EVP_CipherInit_ex");
    return next(ctx, cipher, impl, key, iv, enc);
}

// Parks the first compare after g_park_next_compare is set until g_release_compare: a thread
// caught inside the key cache's locked lookup.
std::atomic<bool> g_park_next_compare{false};
std::atomic<bool> g_compare_parked{false};
std::atomic<bool> g_release_compare{false};

int CRYPTO_memcmp(const void* a, const void* b, size_t length) {
    static const auto next =
        library_function<int (*)(const void*, const void*, size_t)>("CRYPTO_memcmp");
    if (g_park_next_compare.exchange(false)) {
        g_compare_parked = true;
        while (!g_release_compare) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return next(a, b, length);
}

}  // extern "C"

namespace {

constexpr const char* kBadKey = "key loading failed, please check the key length";
const AlgmType kAllTypes[] = {evp_aes_128_cbc, evp_aes_192_cbc, evp_aes_256_cbc,
                              evp_aes_128_ecb, evp_aes_192_ecb, evp_aes_256_ecb};
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kIv = "fedcba9876543210";
const std::string kText = "kept contexts carry keys between calls";

// What a fresh context with a freshly fetched cipher gives.
std::string reference_encryption(AlgmType type) {
    static const char* const kNames[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
                                         "AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, kNames[type], nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(kText.size() + 16, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(&out[0]);
    int first = 0;
    int last = 0;
    const bool ok =
        cipher != nullptr && ctx != nullptr &&
        EVP_EncryptInit_ex(ctx, cipher, nullptr,
                           reinterpret_cast<const unsigned char*>(kKey.data()),
                           reinterpret_cast<const unsigned char*>(kIv.data())) &&
        EVP_EncryptUpdate(ctx, bytes, &first,
                          reinterpret_cast<const unsigned char*>(kText.data()),
                          static_cast<int>(kText.size())) &&
        EVP_EncryptFinal_ex(ctx, bytes + first, &last);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    out.resize(ok ? static_cast<std::size_t>(first + last) : 0);
    return out;
}

// --- scenarios, each in a fresh process; 0 when the engine behaves --------------------------

// No provider offers AES until the default one is loaded: the first calls fail as a cipher that
// cannot be set up, and the calls after the load work.
int fetch_is_tried_again() {
    // Loading any provider first keeps OpenSSL from falling back to the default one.
    if (OSSL_PROVIDER_load(nullptr, "null") == nullptr) {
        std::fprintf(stderr, "cannot load the null provider\n");
        return 2;
    }
    AesImpl engine;
    for (AlgmType type : kAllTypes) {
        try {
            engine.aes_encrypt(kText, type, kKey, kIv);
            std::fprintf(stderr, "variant %u encrypted with no provider loaded\n", type);
            return 3;
        } catch (const std::runtime_error& error) {
            if (std::strcmp(error.what(), kBadKey) != 0) {
                std::fprintf(stderr, "variant %u: \"%s\"\n", type, error.what());
                return 4;
            }
        }
    }
    if (ERR_peek_error() != 0) {
        std::fprintf(stderr, "the failed fetches left errors on the queue\n");
        return 5;
    }
    if (OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
        std::fprintf(stderr, "cannot load the default provider\n");
        return 2;
    }
    for (AlgmType type : kAllTypes) {
        try {
            const std::string sealed = engine.aes_encrypt(kText, type, kKey, kIv);
            if (sealed != reference_encryption(type) ||
                engine.aes_decrypt(sealed, type, kKey, kIv) != kText) {
                std::fprintf(stderr, "variant %u: wrong result once the provider is there\n",
                             type);
                return 6;
            }
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "variant %u still fails once the provider is there: \"%s\"\n",
                         type, error.what());
            return 7;
        }
    }
    return 0;
}

std::mutex g_worker_mutex;
std::condition_variable g_worker_signal;
bool g_worker_used_engine = false;
bool g_worker_may_end = false;
std::thread* g_worker = nullptr;
void note_openssl_gone() {
    if (!vesperline::openssl_line::cleans_up_at_exit) {
        return;  // OpenSSL 4 does not tear itself down at exit
    }
    if (!g_openssl_torn_down.load()) {
        std::fprintf(stderr, "OpenSSL's exit cleanup did not run before this handler\n");
        std::fflush(stderr);
        _exit(3);
    }
    g_openssl_gone = true;
}

void end_worker() {
    {
        std::lock_guard<std::mutex> lock(g_worker_mutex);
        g_worker_may_end = true;
    }
    g_worker_signal.notify_all();
    g_worker->join();  // the worker's thread-local contexts die now
    // OpenSSL 4 is still there at exit: what the worker kept was freed through it.
    if (!vesperline::openssl_line::cleans_up_at_exit &&
        g_contexts_freed.load() != g_contexts_made.load()) {
        std::fprintf(stderr, "%ld contexts made, %ld freed\n", g_contexts_made.load(),
                     g_contexts_freed.load());
        _exit(6);
    }
}

// A worker thread keeps contexts and ends only after every exit handler the engine's first use
// came before, joined from an exit handler registered before the engine first ran (a C
// library's shutdown hook, say). On OpenSSL 3, OpenSSL has been torn down by then: a call the
// worker makes, and whatever it kept, must be dealt with without a call into OpenSSL. On
// OpenSSL 4, which does not tear down at exit, its calls work and its contexts are freed.
int thread_ends_after_openssl_cleanup() {
    std::atexit(end_worker);         // runs last
    std::atexit(note_openssl_gone);  // runs after OpenSSL's teardown
    g_worker = new std::thread([] {
        AesImpl engine;
        for (AlgmType type : kAllTypes) {
            engine.aes_decrypt(engine.aes_encrypt(kText, type, kKey, kIv), type, kKey, kIv);
        }
        {
            std::unique_lock<std::mutex> lock(g_worker_mutex);
            g_worker_used_engine = true;
            g_worker_signal.notify_all();
            g_worker_signal.wait(lock, [] { return g_worker_may_end; });
        }
        if (!vesperline::openssl_line::cleans_up_at_exit) {
            if (engine.aes_decrypt(engine.aes_encrypt(kText, evp_aes_128_cbc, kKey, kIv),
                                   evp_aes_128_cbc, kKey, kIv) != kText) {
                std::fprintf(stderr, "a call during exit gave a wrong result\n");
                _exit(4);
            }
            return;
        }
        // A call made now finds no cipher to set up, and says so without calling OpenSSL.
        for (bool encrypt : {true, false}) {
            try {
                encrypt ? engine.aes_encrypt(kText, evp_aes_128_cbc, kKey, kIv)
                        : engine.aes_decrypt(std::string(32, 'c'), evp_aes_128_cbc, kKey, kIv);
                std::fprintf(stderr, "a call after OpenSSL's exit cleanup succeeded\n");
                _exit(4);
            } catch (const std::runtime_error& error) {
                if (std::strcmp(error.what(), kBadKey) != 0) {
                    std::fprintf(stderr, "a call after OpenSSL's exit cleanup: \"%s\"\n",
                                 error.what());
                    _exit(5);
                }
            }
        }
    });
    std::unique_lock<std::mutex> lock(g_worker_mutex);
    g_worker_signal.wait(lock, [] { return g_worker_used_engine; });
    return 0;  // exit: the module's exit step, note_openssl_gone, end_worker
}

// A thread that did engine work ends while the exit step tears OpenSSL down: its end waits for
// the teardown to finish, then leaves OpenSSL alone. A thread that ended its OpenSSL state
// meanwhile would free lists the teardown frees too.
std::atomic<bool> g_ender_may_end{false};

int thread_ends_inside_the_exit_step() {
    if (!vesperline::openssl_line::cleans_up_at_exit) {
        return 0;  // no teardown at exit on OpenSSL 4
    }
    std::atomic<bool> ready{false};
    std::thread ender([&ready] {
        // The digest's error-queue scope gives the thread its guard; it keeps nothing.
        (void)md5withfile("/dev/null");
        ready = true;
        while (!g_ender_may_end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_end_a_thread_before_teardown = [] { g_ender_may_end = true; };
    ender.detach();
    return 0;  // exit: the exit step, with the ender ending inside its teardown
}

// A call inside OpenSSL, on a thread the process's exit does not wait for, when the exit step
// comes: the exit step waits until the call is done, and the call sees OpenSSL whole.
std::atomic<int> g_caller_verdict{0};  // 1 whole, 2 the exit step ran under it

void wait_for_the_callers_verdict() {
    while (g_caller_verdict.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_caller_verdict.load() != 1) {
        std::fprintf(stderr, "the exit step ran while a call was inside OpenSSL\n");
        std::fflush(stderr);
        _exit(8);
    }
}

int exit_step_waits_for_a_call_inside_openssl() {
    // Runs after the exit step on OpenSSL 3 (registered before the engine's first use); on
    // OpenSSL 4 the exit step comes after every exit handler, so only the call's result counts.
    std::atexit(wait_for_the_callers_verdict);
    std::thread([] {
        std::string sealed;
        {
            const vesperline::WorkTheExitWaitsFor work;
            g_park_next_init = true;
            try {
                sealed = AesImpl().aes_encrypt(kText, evp_aes_128_cbc, kKey, kIv);
            } catch (const std::exception&) {
            }
            const bool whole = !vesperline::openssl_cleanup_began() &&
                               sealed == reference_encryption(evp_aes_128_cbc);
            g_caller_verdict = whole ? 1 : 2;
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }).detach();
    while (!g_init_parked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Let the call go on once the exit is under way.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_release_init = true;
    }).detach();
    return 0;
}

// A call that waits outside OpenSSL for good (a FIFO no one writes, an attach that never
// returns) when the exit comes: the exit step goes on without it.
int exit_step_goes_on_without_a_call_waiting_outside_openssl() {
    std::atomic<bool> waiting{false};
    std::thread([&waiting] {
        const vesperline::WorkTheExitWaitsFor work;
        (void)AesImpl().aes_encrypt(kText, evp_aes_128_cbc, kKey, kIv);
        const vesperline::AwayFromOpenSsl away;
        waiting = true;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }).detach();
    while (!waiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// A text digest as the program's first call sets OpenSSL up: only then has OpenSSL read which
// instructions the CPU offers (a libcrypto linked into a module runs no initialiser of its own).
int a_text_digest_first_sets_openssl_up() {
    if (g_set_up_in_full) {
        std::fprintf(stderr, "OpenSSL was set up before the first call\n");
        return 2;
    }
    (void)md5_digest("abc");
    return g_set_up_in_full ? 0 : 1;
}

int run_scenario(const std::string& name) {
    if (name == "fetch-is-tried-again") return fetch_is_tried_again();
    if (name == "thread-ends-after-openssl-cleanup") return thread_ends_after_openssl_cleanup();
    if (name == "thread-ends-inside-the-exit-step") return thread_ends_inside_the_exit_step();
    if (name == "exit-step-waits-for-a-call-inside-openssl") {
        return exit_step_waits_for_a_call_inside_openssl();
    }
    if (name == "a-text-digest-first-sets-openssl-up") return a_text_digest_first_sets_openssl_up();
    if (name == "exit-step-goes-on-without-a-call-waiting-outside-openssl") {
        return exit_step_goes_on_without_a_call_waiting_outside_openssl();
    }
    std::fprintf(stderr, "no scenario %s\n", name.c_str());
    return 1;
}

// Waits up to 30 s for the child to end, and ends it if it has not: a child that waits for
// good (in fork's own handlers, on a lock the fork left held, or at exit) fails the test instead of
// holding it up. False when it had to be ended.
bool ended_in_time(pid_t pid, int& status) {
    for (int waited_ms = 0; pid > 0 && waited_ms < 30000; waited_ms += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return false;
}

// The exit status of this program run with the scenario, -1 when it did not exit normally, -3
// when it had not ended after 30 s (it is killed then).
int run_in_fresh_process(const char* scenario) {
    char self[] = "/proc/self/exe";
    char flag[] = "--scenario";
    std::string name = scenario;
    char* argv[] = {self, flag, &name[0], nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) {
        return -2;
    }
    int status = 0;
    if (!ended_in_time(pid, status)) {
        return -3;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CipherFetch, AFailedFetchIsTriedAgainOnceAProviderIsLoaded) {
    EXPECT_EQ(run_in_fresh_process("fetch-is-tried-again"), 0);
}

TEST(KeptContexts, AThreadEndingAfterOpenSslsExitCleanupCallsNothingOfIt) {
    EXPECT_EQ(run_in_fresh_process("thread-ends-after-openssl-cleanup"), 0);
}

TEST(ThreadGuard, AThreadEndingDuringTheExitStepWaitsForItsTeardown) {
    if (!vesperline::openssl_line::cleans_up_at_exit) {
        GTEST_SKIP() << "OpenSSL 4 does not tear itself down at exit";
    }
    EXPECT_EQ(run_in_fresh_process("thread-ends-inside-the-exit-step"), 0);
}

TEST(Digests, AFirstCallSetsOpenSslUp) {
    EXPECT_EQ(run_in_fresh_process("a-text-digest-first-sets-openssl-up"), 0);
}

TEST(ExitStep, WaitsForACallInsideOpenSsl) {
    EXPECT_EQ(run_in_fresh_process("exit-step-waits-for-a-call-inside-openssl"), 0);
}

TEST(ExitStep, GoesOnWithoutACallWaitingOutsideOpenSsl) {
    EXPECT_EQ(run_in_fresh_process("exit-step-goes-on-without-a-call-waiting-outside-openssl"), 0);
}

// --- in this process -----------------------------------------------------------------------

struct Counts {
    long made;
    long freed;
};

Counts counts_now() { return {g_contexts_made.load(), g_contexts_freed.load()}; }

TEST(KeptContexts, AForkedChildDropsThoseOfItsParentBeforeItsFirstCall) {
    AesImpl engine;
    const std::string sealed = engine.aes_encrypt(kText, evp_aes_256_cbc, kKey, kIv);
    const Counts before = counts_now();
    ASSERT_EQ(engine.aes_encrypt(kText, evp_aes_256_cbc, kKey, kIv), sealed);
    ASSERT_EQ(counts_now().made, before.made) << "the parent does not keep its context";

    const Counts at_fork = counts_now();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Dropped before fork() returned here: the counts the child starts with are past it.
        const Counts start = counts_now();
        const bool same = engine.aes_encrypt(kText, evp_aes_256_cbc, kKey, kIv) == sealed;
        const Counts end = counts_now();
        // Bits of the status: 1 a wrong result, 2 the parent's context used, 4 it stays.
        _exit((same ? 0 : 1) | (end.made - start.made == 1 ? 0 : 2) |
              (start.freed - at_fork.freed >= 1 ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Threads that keep contexts, each until it is let go. Each starts once the one before it
// keeps its own, so that they are known to the module in the order of their numbers.
class Keepers {
public:
    explicit Keepers(int count) : may_end_(count, false) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this, i] {
                AesImpl engine;
                for (AlgmType type : kAllTypes) {
                    engine.aes_decrypt(engine.aes_encrypt(kText, type, kKey, kIv), type, kKey,
                                       kIv);
                }
                std::unique_lock<std::mutex> lock(mutex_);
                ++keeping_;
                signal_.notify_all();
                signal_.wait(lock, [this, i] { return may_end_[i]; });
            });
            std::unique_lock<std::mutex> lock(mutex_);
            signal_.wait(lock, [this, i] { return keeping_ == i + 1; });
        }
    }
    Keepers(const Keepers&) = delete;
    Keepers& operator=(const Keepers&) = delete;
    ~Keepers() {
        for (std::size_t i = 0; i < threads_.size(); ++i) {
            end(i);
        }
    }

    // Lets keeper i end and waits until it has.
    void end(std::size_t i) {
        if (!threads_[i].joinable()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            may_end_[i] = true;
        }
        signal_.notify_all();
        threads_[i].join();
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    int keeping_ = 0;
    std::vector<bool> may_end_;
    std::vector<std::thread> threads_;
};

// The exit status of `child` run in a forked child, from a new thread of the parent's; -1 when
// the child did not exit normally.
template <typename Child>
int status_of_child_forked_from_a_new_thread(Child child) {
    int status = -1;
    std::thread([&] {
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(child());
        }
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            status = -1;
        }
    }).join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The parent's other threads do not exist in the child, so nothing there would ever end what
// they kept. The first of three keepers ends before the fork, so that the list of keepers loses
// one from its middle. Forked from a thread that keeps nothing itself, for a count that is the
// others'.
TEST(KeptContexts, AForkedChildDropsThoseOfTheParentsOtherThreadsToo) {
    Keepers keepers(3);
    keepers.end(0);
    const Counts start = counts_now();
    const int status = status_of_child_forked_from_a_new_thread([start] {
        AesImpl engine;
        const bool same = engine.aes_encrypt(kText, evp_aes_128_ecb, kKey, kIv) ==
                          reference_encryption(evp_aes_128_ecb);
        const Counts end = counts_now();
        // Bits of the status: 1 a wrong result, 2 fewer freed than the two keepers left kept
        // (and the reference's own context).
        return (same ? 0 : 1) | (end.freed - start.freed >= 2 * 12 + 1 ? 0 : 2);
    });
    EXPECT_EQ(status, 0);
}

// A fork that catches a parent thread as it ends, inside the lock that orders the ends of
// threads against OpenSSL's exit cleanup: that thread does not exist in the child, so a child
// whose own thread then waited for the lock would wait for good when that thread ends.
TEST(KeptContexts, AForkedChildEndsItsThreadsWhileAParentThreadWasEndingAtTheFork) {
    std::thread ending([] {
        AesImpl engine;
        engine.aes_encrypt(kText, evp_aes_128_cbc, kKey, kIv);
        g_park_next_free = true;  // the first context freed as the thread ends
    });
    while (!g_free_parked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        bool same = false;
        std::thread([&same] {
            AesImpl engine;
            same = engine.aes_encrypt(kText, evp_aes_256_ecb, kKey, kIv) ==
                   reference_encryption(evp_aes_256_ecb);
        }).join();
        _exit(same ? 0 : 1);
    }
    int status = -1;
    const bool ended = ended_in_time(pid, status);
    g_release_free = true;
    ending.join();
    ASSERT_TRUE(ended) << "the child waited for good";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A fork that catches another thread inside the key cache's locked lookup: that thread does not
// exist in the child, so a child that waited for the lock would wait for good at its first load.
TEST(KeptKeys, AForkedChildNeverWaitsForALockAParentThreadHeld) {
    using vesperline::RsaKeyKind;
    std::string pub;
    std::string pri;
    ASSERT_TRUE(RsaImpl::generate_key_pairs(pub, pri));
    ASSERT_TRUE(vesperline::load_rsa_key(RsaKeyKind::public_key, pub));  // now cached
    std::thread parked([&] {
        g_park_next_compare = true;
        (void)vesperline::load_rsa_key(RsaKeyKind::public_key, pub);
    });
    while (!g_compare_parked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const bool loaded = vesperline::load_rsa_key(RsaKeyKind::public_key, pub) &&
                            vesperline::load_rsa_key(RsaKeyKind::private_key, pri) &&
                            vesperline::load_rsa_key(RsaKeyKind::public_key, pub);
        _exit(loaded ? 0 : 1);
    }
    int status = -1;
    const bool ended = ended_in_time(pid, status);
    g_release_compare = true;
    parked.join();
    ASSERT_TRUE(ended) << "the child waited for good";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Steps on one thread, each with the contexts it must make and free.
struct RetentionStep {
    const char* label;
    bool retain;
    long made;
    long freed;
};

const RetentionStep kRetentionSteps[] = {
    {"kept: the first call makes one", true, 1, 0},
    {"kept: the next reuses it", true, 0, 0},
    {"off: the kept one is dropped and the call's own freed", false, 1, 2},
    {"off: each call makes and frees its own", false, 1, 1},
    {"off again", false, 1, 1},
    {"on again: one is made and kept", true, 1, 0},
    {"on again: and reused", true, 0, 0},
};

TEST(KeptContexts, WithRetentionOffEachCallMakesAndFreesItsOwn) {
    // A thread of its own starts with nothing kept.
    std::thread([] {
        AesImpl engine;
        const std::string expected = reference_encryption(evp_aes_192_ecb);
        for (const RetentionStep& step : kRetentionSteps) {
            SCOPED_TRACE(step.label);
            vesperline::set_key_material_retention(step.retain);
            const Counts before = counts_now();
            EXPECT_EQ(engine.aes_encrypt(kText, evp_aes_192_ecb, kKey, kIv), expected);
            const Counts after = counts_now();
            EXPECT_EQ(after.made - before.made, step.made);
            EXPECT_EQ(after.freed - before.freed, step.freed);
        }
        vesperline::set_key_material_retention(true);
    }).join();
}

TEST(KeptContexts, AThreadFreesWhatItKeptWhenItEnds) {
    const Counts before = counts_now();
    std::thread([] {
        AesImpl engine;
        for (AlgmType type : kAllTypes) {
            engine.aes_decrypt(engine.aes_encrypt(kText, type, kKey, kIv), type, kKey, kIv);
        }
    }).join();
    const Counts after = counts_now();
    EXPECT_EQ(after.made - before.made, 12);
    EXPECT_EQ(after.freed - before.freed, 12);
}

// The thread's guard ends its OpenSSL state itself, under the lifecycle lock, after what it kept
// is freed: OpenSSL's own thread destructor, which no lock of ours orders against OpenSSL's
// teardown, is left nothing to free. This restates the design, for want of a way to make that
// teardown race a thread's end on demand.
TEST(ThreadGuard, AnEngineThreadEndsItsOpenSslStateOnceWhatItKeptIsFreed) {
    std::string pub;
    std::string pri;
    ASSERT_TRUE(RsaImpl::generate_key_pairs(pub, pri));
    const long stops = g_thread_stops.load();
    const Counts before = counts_now();
    std::thread([&] {
        AesImpl engine;
        engine.aes_decrypt(engine.aes_encrypt(kText, evp_aes_128_cbc, kKey, kIv),
                           evp_aes_128_cbc, kKey, kIv);
        RsaImpl rsa;
        rsa.RSAPriDecrypt(rsa.RSAPubEecrypt(kText, pub), pri);
    }).join();
    EXPECT_EQ(g_thread_stops.load() - stops, 1);
    EXPECT_EQ(g_freed_at_thread_stop.load() - before.freed, 2) << "kept contexts freed after";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0) {
        return run_scenario(argv[2]);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
