// The caller's error queue set aside and put back through the calls OpenSSL 3.2 added for it.
// The queue is moved one segment at a time: the entries above its newest mark go into a saved
// state (OSSL_ERR_STATE_save_to_mark), then the marks on the entry below them are counted off
// (ERR_pop_to_mark, while nothing stands above a mark), and so on down to the oldest entry.
// Putting back runs the other way: each segment is restored, oldest first, and its newest entry
// gets its marks again (ERR_set_mark).
#include "engine_failure.h"

#include <array>
#include <new>
#include <type_traits>

#include <openssl/crypto.h>
#include <openssl/err.h>

#if OPENSSL_VERSION_NUMBER < 0x30200000L
#error "OpenSSL before 3.2 has no calls for this; CMake builds compat/error_queue_3_0.cpp instead"
#endif

namespace vesperline {

namespace {

// What OSSL_ERR_STATE_new makes: opaque from 4.0 on, and used only through its calls here.
using SavedEntries = std::remove_pointer_t<decltype(OSSL_ERR_STATE_new())>;

// The ring holds 16 entries (15 usable) on every line so far; one segment more than entries is
// the most the walk below makes. A larger ring in a later line would drop the oldest rest.
constexpr int kMostSegments = 32;

}  // namespace

struct CallerErrors {
    struct Segment {
        SavedEntries* entries;  // null for an empty segment (a mark on the newest entry)
        int marks_below;        // the marks on the newest entry of the next older segment
    };
    std::array<Segment, kMostSegments> segments;  // newest first
    int count = 0;
};

CallerErrors* set_caller_errors_aside(void*& /*queue*/) noexcept {
    // ERR_set_mark refuses an empty queue: the one check that an empty queue costs.
    if (ERR_set_mark() == 0) {
        return nullptr;
    }
    ERR_clear_last_mark();  // it marked the newest entry, which nothing stands above
    CallerErrors* caller = new (std::nothrow) CallerErrors;
    if (caller == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    for (;;) {
        SavedEntries* entries = nullptr;
        if (ERR_count_to_mark() > 0) {
            entries = caller->count < kMostSegments ? OSSL_ERR_STATE_new() : nullptr;
            if (entries == nullptr) {
                ERR_clear_error();  // out of room: the rest is dropped, not left to decide
                break;
            }
            OSSL_ERR_STATE_save_to_mark(entries);
        } else if (caller->count == kMostSegments) {
            ERR_clear_error();
            break;
        }
        int marks = 0;
        bool emptied = false;
        while (ERR_count_to_mark() == 0) {  // the newest entry is marked, or none is left
            if (ERR_pop_to_mark() == 0) {
                emptied = true;
                break;
            }
            ++marks;
        }
        caller->segments[caller->count++] = {entries, marks};
        if (emptied) {
            break;
        }
    }
    return caller;
}

void put_caller_errors_back(void* /*queue*/, CallerErrors* caller,
                            bool may_have_queued) noexcept {
    // What the operation queued goes; ERR_set_mark tells, in one call, whether it queued anything.
    if ((may_have_queued || caller != nullptr) && ERR_set_mark() != 0) {
        ERR_clear_error();
    }
    if (caller == nullptr) {
        return;
    }
    for (int i = caller->count - 1; i >= 0; --i) {
        const CallerErrors::Segment& segment = caller->segments[i];
        if (segment.entries != nullptr) {
            OSSL_ERR_STATE_restore(segment.entries);
            OSSL_ERR_STATE_free(segment.entries);
        }
        for (int mark = 0; i > 0 && mark < caller->segments[i - 1].marks_below; ++mark) {
            ERR_set_mark();
        }
    }
    delete caller;
}

void drop_newest_cipher_error() noexcept {
#if OPENSSL_VERSION_NUMBER >= 0x30300000L
    const int library = ERR_GET_LIB(ERR_peek_last_error());
    if (library == ERR_LIB_EVP || library == ERR_LIB_PROV) {
        ERR_pop();
    }
#endif
    // 3.2 has no ERR_pop; there every scope begins at once (openssl_line::drops_newest_error).
}

}  // namespace vesperline
