// What the engines keep between calls (kept cipher contexts, the parsed-key cache) hold key
// material and OpenSSL objects. This is where that state learns when it must die: when a thread
// ends, in a forked child, at OpenSSL's exit cleanup, and when the embedding program asks that
// no key material outlive a call. The wipes for copies of key material that live only for one
// call are here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesperline {

// False when no key material may be kept between calls: every call then makes and frees its own
// cipher context and parses its key afresh. True by default.
bool retains_key_material() noexcept;
void set_key_material_retention(bool retain) noexcept;

// What a setting of VESPERLINE_RETAIN_KEYS asked for.
enum class RetentionSetting { unset, on, off, unknown };

// The setting as the environment gives it (null when unset). Case and surrounding blanks aside,
// 0, false, no and off turn retention off; 1, true, yes and on leave it on. Any other value turns
// it off too, the safe side of a security setting, and is told apart so that it can be reported.
RetentionSetting apply_key_retention_setting(const char* setting) noexcept;

// Changes in a forked child before any code of the child runs. State stamped with an older value
// was made by the parent and is dropped, never used: a parsed RSA key would otherwise blind with
// the very values the parent uses.
std::uint64_t process_generation() noexcept;

// --- threads and OpenSSL's exit cleanup ------------------------------------------------------
//
// OpenSSL's exit cleanup (OPENSSL_cleanup, from libc's exit handlers) frees every thread's
// OpenSSL state without a lock, assuming no other thread is left. A thread that ends meanwhile
// (CPython ends daemon threads that wake after finalisation with pthread_exit) would free its own
// through OpenSSL's thread destructor at the same moment: a double free. So every thread that
// runs an engine operation gets a guard first. When the thread ends, the guard ends the thread's
// OpenSSL state itself (OPENSSL_thread_stop, which leaves OpenSSL's destructor nothing to do)
// under the lock that our OpenSSL exit handler takes; once that handler has run, an ending thread
// waits instead until the process is gone or the cleanup is seen to have finished.

// Makes sure the calling thread has its guard. Every engine operation calls it before its first
// OpenSSL call (the error-queue scope does).
void enter_engine_thread() noexcept;

// True once OpenSSL's exit cleanup has begun: nothing may call OpenSSL any more.
bool openssl_cleanup_began() noexcept;

// Registers what OpenSSL's exit cleanup must free first, while OpenSSL still works: run from our
// one OpenSSL exit handler, under the lifecycle lock, in registration order.
void drop_at_openssl_cleanup(void (*drop)()) noexcept;

// For what a thread keeps: runs `drop(what)` (which may free through OpenSSL) when the thread
// ends, under the lifecycle lock, unless OpenSSL's exit cleanup has begun; then it waits as the
// guard does. Returns false when it did not run `drop`.
bool end_thread_kept_state(void (*drop)(void*), void* what) noexcept;

// Overwrites the bytes with zeros in a way the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size) noexcept;
// Wipes every byte the string owns, its spare capacity included, and leaves it empty.
void wipe(std::string& bytes) noexcept;

// Wipes a string that holds key material when the scope ends, on every path.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& bytes) noexcept : bytes_(bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(bytes_); }

private:
    std::string& bytes_;
};

}  // namespace vesperline
