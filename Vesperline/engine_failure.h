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
    ~ErrorQueueScope() {
        if (marked_) {
            ERR_pop_to_mark();
        } else {
            ERR_clear_error();  // the queue was empty when the operation began
        }
    }

private:
    bool marked_;  // ERR_set_mark marks the newest queued error; an empty queue has none
};

// Throws the engine's failure. Cold, so that the operations' hot paths stay small.
[[noreturn]] void raise_engine_error(const char* message);

}  // namespace vesperline
