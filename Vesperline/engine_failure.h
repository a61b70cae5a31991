// How every engine operation meets OpenSSL's per-thread error queue, and how it reports a
// failure: a std::runtime_error with the engine's fixed message, thrown by raise_engine_error
// alone.
#pragma once

#include "keptstate.h"
#include "openssl_lines.h"

namespace vesperline {

// The one scope of an engine operation, held for its whole length. Its policy:
// - the thread's lifecycle guard (keptstate.h) is entered before anything of OpenSSL runs;
// - the errors the caller left queued, with their marks, are set aside when the operation begins
//   and put back exactly as they were when it ends. Nothing the operation decides depends on
//   them (OpenSSL's general key reader reads the oldest queued error to choose its next step),
//   and none is lost to the queue's ring of 16 slots while the operation queues its own;
// - whatever the operation queued is dropped when it ends, on success and on failure.
// The set-aside costs one look at the thread's queue when the caller left it empty. An
// operation whose steps queue nothing unless memory runs out (AES encryption) begins the scope
// on demand: it calls set_aside() before the steps that allocate, so that its success on a context already keyed costs nothing,
// and reports its failures through fail(), which drops the one reason such a step queues when
// the set-aside was never taken. An operation whose steps queue nothing when they succeed (AES)
// asks that the queue be looked at when it ends only on failure (End::after_failure), or when
// the caller's errors have to go back: its success on an empty queue then costs one look.
struct CallerErrors;

class ErrorQueueScope {
public:
    enum class Begin { now, on_demand };
    enum class End { always, after_failure };

    explicit ErrorQueueScope(Begin begin = Begin::now, End end = End::always) noexcept
        : end_(end) {
        enter_engine_thread();
        if (begin == Begin::now || !openssl_line::drops_newest_error) {
            set_aside();
        }
    }
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
    ~ErrorQueueScope() {
        if (begun_) {
            put_back();
        }
    }

    // Takes the caller's errors off the queue until the scope ends. Once per scope.
    void set_aside() noexcept {
        if (!begun_) {
            begin();
        }
    }

    // Throws the operation's failure.
    [[noreturn]] void fail(const char* message);

private:
    void begin() noexcept;
    void put_back() noexcept;

    End end_;
    bool begun_ = false;
    bool live_ = false;               // there was a queue to meet: OpenSSL was not gone
    void* queue_ = nullptr;           // the thread's queue, where the line's set-aside holds it
    CallerErrors* caller_ = nullptr;  // what the caller left queued; null when it left nothing
};

// The set-aside itself, in the one file the OpenSSL line compiles: error_queue.cpp from 3.2 on,
// compat/error_queue_3_0.cpp for 3.0 and 3.1.
// Takes the thread's queue, marks included, off the thread: null when it was empty. If memory
// runs out on the way, what could not be set aside is dropped, so that no verdict depends on it.
// `queue` may be set to the thread's queue, for the second half.
CallerErrors* set_caller_errors_aside(void*& queue) noexcept;
// Drops whatever the thread's queue holds (unless told the operation queued nothing) and puts
// the caller's errors back as they were.
void put_caller_errors_back(void* queue, CallerErrors* caller, bool may_have_queued) noexcept;
// Drops the newest queued error when a cipher step raised it (openssl_line::drops_newest_error).
void drop_newest_cipher_error() noexcept;

// Throws the engine's failure. Cold, so that the operations' hot paths stay small.
[[noreturn]] __attribute__((cold)) void raise_engine_error(const char* message);

}  // namespace vesperline
