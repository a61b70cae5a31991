#include "thread_exit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <openssl/crypto.h>

#include "keptstate.h"
#include "lifecycle.h"
#include "openssl_lines.h"

namespace vesperline {

namespace {

std::atomic<bool> g_exit_step_ran{false};

// --- work the exit step waits for -----------------------------------------------------------

// Set once, as the exit step begins: from then on no thread begins or goes on with such work.
std::atomic<bool> g_exit_step_began{false};

// Whether one thread is inside work the exit step waits for. One per thread that ever did such
// work, listed for the exit step; only its own thread writes `inside`.
struct ThreadAtWork {
    ThreadAtWork();
    ~ThreadAtWork();
    ThreadAtWork(const ThreadAtWork&) = delete;
    ThreadAtWork& operator=(const ThreadAtWork&) = delete;

    std::atomic<bool> inside{false};
    int depth = 0;  // WorkTheExitWaitsFor scopes, nested
    ThreadAtWork* previous = nullptr;
    ThreadAtWork* next = nullptr;
};

// Never destroyed: threads end, and leave the list, after static destructors have run. Its own
// lock rather than the lifecycle lock, which work may take (an owner's first registration) while
// the exit step waits for it.
struct ThreadsAtWork {
    std::mutex mutex;
    ThreadAtWork* first = nullptr;
};

ThreadsAtWork& threads_at_work() {
    static ThreadsAtWork& list = *new ThreadsAtWork;
    return list;
}

ThreadAtWork::ThreadAtWork() {
    ThreadsAtWork& list = threads_at_work();
    std::lock_guard<std::mutex> lock(list.mutex);
    next = list.first;
    if (next != nullptr) {
        next->previous = this;
    }
    list.first = this;
}

ThreadAtWork::~ThreadAtWork() {
    ThreadsAtWork& list = threads_at_work();
    std::lock_guard<std::mutex> lock(list.mutex);
    (previous != nullptr ? previous->next : list.first) = next;
    if (next != nullptr) {
        next->previous = previous;
    }
}

// Null until the thread first does such work: a thread that never does is never listed.
thread_local ThreadAtWork* t_at_work = nullptr;

ThreadAtWork& this_thread_at_work() {
    thread_local ThreadAtWork mine;
    t_at_work = &mine;
    return mine;
}

// Goes inside work; the store is seen before the exit step's flag is read, and the exit step's
// own store comes before it reads `inside`, so one of the two always sees the other.
void go_inside(ThreadAtWork& mine) {
    mine.inside.store(true, std::memory_order_seq_cst);
    if (g_exit_step_began.load(std::memory_order_seq_cst)) {
        stay_until_the_process_ends();
    }
}

// Not for the exiting thread's own work, should it exit from inside it (Python code run for the
// call calling the C library's exit()): that work can only go on after the exit.
void wait_for_work_in_flight() {
    g_exit_step_began.store(true, std::memory_order_seq_cst);
    ThreadsAtWork& list = threads_at_work();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (ThreadAtWork* thread = list.first; thread != nullptr; thread = thread->next) {
        while (thread != t_at_work && thread->inside.load(std::memory_order_seq_cst)) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// The exit step, under the lifecycle lock: what is kept is freed while OpenSSL works, and then,
// where OpenSSL tears itself down at exit, that teardown runs here, where no thread can be
// ending its own OpenSSL state at the same moment.
void run_exit_step() {
    wait_for_work_in_flight();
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
// Setting OpenSSL up is also when it reads which instructions the CPU offers, which a libcrypto
// linked into the module, whose initialiser nothing runs, has not done at load.
bool register_exit_step() noexcept {
    const bool set_up = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    if (!openssl_line::cleans_up_at_exit) {
        return true;  // the library destructor below runs it
    }
    return set_up && std::atexit(run_exit_step) == 0;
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

WorkTheExitWaitsFor::WorkTheExitWaitsFor() noexcept {
    ThreadAtWork& mine = this_thread_at_work();
    if (mine.depth++ == 0) {
        go_inside(mine);
    }
}

WorkTheExitWaitsFor::~WorkTheExitWaitsFor() {
    ThreadAtWork& mine = this_thread_at_work();
    if (--mine.depth == 0) {
        mine.inside.store(false, std::memory_order_release);
    }
}

AwayFromOpenSsl::AwayFromOpenSsl() noexcept {
    ThreadAtWork* mine = t_at_work;
    away_ = mine != nullptr && mine->inside.load(std::memory_order_relaxed);
    if (away_) {
        mine->inside.store(false, std::memory_order_release);
    }
}

AwayFromOpenSsl::~AwayFromOpenSsl() {
    if (away_) {
        go_inside(*t_at_work);
    }
}

void stay_until_the_process_ends() noexcept {
    if (ThreadAtWork* mine = t_at_work) {
        mine->inside.store(false, std::memory_order_release);
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace vesperline
