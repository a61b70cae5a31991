// How every engine operation meets OpenSSL's per-thread error queue, and how it reports a
// failure: a std::runtime_error with the engine's fixed message, thrown by raise_engine_error
// alone.
#pragma once

#include <openssl/err.h>

#include "keptstate.h"

namespace vesperline {

// The one scope of an engine operation, held for its whole length. Its policy:
// - the thread's lifecycle guard (keptstate.h) is entered before anything of OpenSSL runs;
// - the errors the caller left queued, with their marks, are set aside when the operation begins
//   and put back exactly as they were when it ends. Nothing the operation decides depends on
//   them (OpenSSL's general key reader reads the oldest queued error to choose its next step),
//   and none is lost to the queue's ring of 16 slots while the operation queues its own;
// - whatever the operation queued is dropped when it ends, on success and on failure.
// The set-aside costs a look at the thread's queue. An operation whose steps queue nothing
// unless memory runs out (AES encryption) begins the scope on demand: it calls set_aside()
// before the steps that allocate, so that its success on a context already keyed costs nothing,
// and reports its failures through fail(), which drops the one reason such a step queues when
// the set-aside was never taken.
class ErrorQueueScope {
public:
    enum class Begin { now, on_demand };

    explicit ErrorQueueScope(Begin begin = Begin::now) noexcept {
        enter_engine_thread();
        if (begin == Begin::now) {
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

    bool begun_ = false;
    bool moved_ = false;          // the caller's entries are in saved_
    ERR_STATE* state_ = nullptr;  // the thread's queue; null once OpenSSL is gone
    ERR_STATE saved_;             // filled only when the caller had left something queued
};

// Throws the engine's failure. Cold, so that the operations' hot paths stay small.
[[noreturn]] __attribute__((cold)) void raise_engine_error(const char* message);

}  // namespace vesperline
