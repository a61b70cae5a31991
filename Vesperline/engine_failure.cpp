#include "engine_failure.h"

#include <exception>
#include <stdexcept>

namespace vesperline {

void ErrorQueueScope::begin() noexcept {
    begun_ = true;
    // After OpenSSL's exit cleanup there is no queue to meet.
    if (openssl_cleanup_began()) {
        return;
    }
    live_ = true;
    caller_ = set_caller_errors_aside(queue_);
}

void ErrorQueueScope::put_back() noexcept {
    if (live_) {
        // Unwinding: fail() threw, or a step ran out of memory.
        const bool may_have_queued = end_ == End::always || std::uncaught_exceptions() != 0;
        put_caller_errors_back(queue_, caller_, may_have_queued);
    }
}

void ErrorQueueScope::fail(const char* message) {
    if (!begun_ && !openssl_cleanup_began()) {
        drop_newest_cipher_error();
    }
    raise_engine_error(message);
}

__attribute__((noinline, cold)) void raise_engine_error(const char* message) {
    throw std::runtime_error(message);
}

}  // namespace vesperline
