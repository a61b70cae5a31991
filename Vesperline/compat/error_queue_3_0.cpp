// OpenSSL 3.0 and 3.1 only. ERR_get_state and the queue's layout are deprecated, not gone there:
// they are the only way on these lines to move a queue aside with its marks and put it back
// whole. Later lines use error_queue.cpp, and never compile this.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "engine_failure.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>

#if OPENSSL_VERSION_NUMBER >= 0x30200000L
#error "from OpenSSL 3.2 on the queue is set aside through its calls: error_queue.cpp"
#endif

namespace vesperline {

struct CallerErrors {
    ERR_STATE entries;
};

CallerErrors* set_caller_errors_aside(void*& queue) noexcept {
    ERR_STATE* state = ERR_get_state();
    queue = state;
    if (state == nullptr || state->top == state->bottom) {
        return nullptr;  // an empty queue holds nothing to keep, and no mark
    }
    CallerErrors* caller = new (std::nothrow) CallerErrors;
    if (caller == nullptr) {
        ERR_clear_error();  // dropped rather than left to decide
        return nullptr;
    }
    std::memcpy(&caller->entries, state, sizeof(ERR_STATE));
    std::memset(state, 0, sizeof(ERR_STATE));
    return caller;
}

// A look at the queue costs no call here, so it is always taken.
void put_caller_errors_back(void* queue, CallerErrors* caller, bool /*may_have_queued*/) noexcept {
    ERR_STATE* state = static_cast<ERR_STATE*>(queue);
    if (state == nullptr) {
        delete caller;
        return;
    }
    if (caller == nullptr) {
        if (state->top != state->bottom) {
            ERR_clear_error();
        }
        return;
    }
    ERR_clear_error();  // frees the names of what the operation queued
    // ERR_clear_error keeps the text buffers for reuse; these are the operation's.
    for (int i = 0; i < ERR_NUM_ERRORS; ++i) {
        if (state->err_data_flags[i] & ERR_TXT_MALLOCED) {
            OPENSSL_free(state->err_data[i]);
        }
    }
    std::memcpy(state, &caller->entries, sizeof(ERR_STATE));
    delete caller;
}

// The newest entry, cleared as ERR_pop_to_mark clears one (these lines have no call for it),
// when it is one a cipher step raises.
void drop_newest_cipher_error() noexcept {
    ERR_STATE* state = ERR_get_state();
    if (state == nullptr || state->top == state->bottom) {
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

}  // namespace vesperline
