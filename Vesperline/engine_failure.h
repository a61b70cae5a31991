// How every engine reports a failure: a std::runtime_error with the engine's fixed message, and
// nothing left behind on the calling thread's OpenSSL error queue, where the next OpenSSL user in
// the process (ssl, hashlib, another extension) would read our reasons as its own.
#pragma once

#include <openssl/err.h>

namespace vesperline {

// Held for the length of one engine operation: whatever OpenSSL queues on this thread meanwhile
// (the reasons of a failed step, the tries of a reader that falls back to another decoder) is
// dropped when the operation ends, on success as on failure; errors queued before it are kept.
class ErrorQueueScope {
public:
    ErrorQueueScope() noexcept : marked_(ERR_set_mark() == 1) {}
    ErrorQueueScope(const ErrorQueueScope&) = delete;
    ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
    ~ErrorQueueScope() { restore(marked_); }

    // Drops what was queued since a scope began; `marked` tells whether it set a mark.
    static void restore(bool marked) noexcept {
        if (marked) {
            ERR_pop_to_mark();
        } else if (ERR_peek_error() != 0) {
            // The queue was empty when the scope began. Clearing an empty queue costs several
            // times the look.
            ERR_clear_error();
        }
    }

private:
    bool marked_;  // ERR_set_mark marks the newest queued error; an empty queue has none
};

// The same for an operation whose successful steps queue nothing (the AES calls on a fetched
// cipher): only a failure has anything to drop, so success pays for the mark alone and not for
// a look at the queue at the end. Small cipher calls are short enough for that to show. The
// operation calls succeeded() as its last step; leaving the scope without it drops what was
// queued.
class FailureErrorScope {
public:
    FailureErrorScope() noexcept : marked_(ERR_set_mark() == 1) {}
    FailureErrorScope(const FailureErrorScope&) = delete;
    FailureErrorScope& operator=(const FailureErrorScope&) = delete;
    ~FailureErrorScope() {
        if (!succeeded_) {
            ErrorQueueScope::restore(marked_);
        } else if (marked_) {
            ERR_pop_to_mark();  // nothing was queued: this only takes the mark off again
        }
    }

    void succeeded() noexcept { succeeded_ = true; }

private:
    bool marked_;
    bool succeeded_ = false;
};

// Throws the engine's failure. Cold, so that the operations' hot paths stay small.
[[noreturn]] __attribute__((cold)) void raise_engine_error(const char* message);

}  // namespace vesperline
