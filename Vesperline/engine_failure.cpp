// ERR_get_state and the queue's layout are deprecated, not gone: they are the only way, on
// OpenSSL 3.0, to move a queue aside with its marks and put it back whole.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "engine_failure.h"

#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>

namespace vesperline {

namespace {

// The newest entry, cleared as ERR_pop_to_mark clears one (OpenSSL 3.0 has no call for it),
// when it is one a cipher step raises.
void drop_newest_cipher_error(ERR_STATE* state) noexcept {
    if (state->top == state->bottom) {
        return;
    }
    const int i = state->top;
    const int library = ERR_GET_LIB(state->err_buffer[i]);
    if (library != ERR_LIB_EVP && library != ERR_LIB_PROV) {
        return;
    }
    OPENSSL_free(state->err_file[i]);
    state->err_file[i] = nullptr;
    OPENSSL_free(state->err_func[i]);
    state->err_func[i] = nullptr;
    if (state->err_data_flags[i] & ERR_TXT_MALLOCED) {
        OPENSSL_free(state->err_data[i]);
    }
    state->err_data[i] = nullptr;
    state->err_data_size[i] = 0;
    state->err_data_flags[i] = 0;
    state->err_flags[i] = 0;
    state->err_marks[i] = 0;
    state->err_buffer[i] = 0;
    state->err_line[i] = -1;
    state->top = i > 0 ? i - 1 : ERR_NUM_ERRORS - 1;
}

}  // namespace

void ErrorQueueScope::begin() noexcept {
    begun_ = true;
    // After OpenSSL's exit cleanup there is no queue to meet.
    state_ = openssl_cleanup_began() ? nullptr : ERR_get_state();
    if (state_ == nullptr || state_->top == state_->bottom) {
        return;  // an empty queue holds nothing to keep, and no mark: ERR_set_mark refuses it
    }
    std::memcpy(&saved_, state_, sizeof(ERR_STATE));
    std::memset(state_, 0, sizeof(ERR_STATE));
    moved_ = true;
}

void ErrorQueueScope::put_back() noexcept {
    if (state_ == nullptr) {
        return;
    }
    if (moved_) {
        ERR_clear_error();  // frees the names of what the operation queued
        // ERR_clear_error keeps the text buffers for reuse; these are the operation's.
        for (int i = 0; i < ERR_NUM_ERRORS; ++i) {
            if (state_->err_data_flags[i] & ERR_TXT_MALLOCED) {
                OPENSSL_free(state_->err_data[i]);
            }
        }
        std::memcpy(state_, &saved_, sizeof(ERR_STATE));
    } else if (state_->top != state_->bottom) {
        ERR_clear_error();
    }
}

void ErrorQueueScope::fail(const char* message) {
    if (!begun_ && !openssl_cleanup_began()) {
        if (ERR_STATE* state = ERR_get_state()) {
            drop_newest_cipher_error(state);
        }
    }
    raise_engine_error(message);
}

__attribute__((noinline, cold)) void raise_engine_error(const char* message) {
    throw std::runtime_error(message);
}

}  // namespace vesperline
