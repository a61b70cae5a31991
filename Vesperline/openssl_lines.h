// What the OpenSSL lines the engines build against do differently, each said once here. The
// calls an old line needs and a newer one removed are compiled only for that line, in compat/.
#pragma once

#include <openssl/opensslv.h>

namespace vesperline::openssl_line {

// OpenSSL 3.2 added the calls that move a thread's error queue aside with its marks
// (OSSL_ERR_STATE_save_to_mark and its peers, ERR_count_to_mark). 3.0 and 3.1 have none, and
// there compat/error_queue_3_0.cpp moves it through the queue's layout instead.
constexpr bool moves_errors_by_layout = OPENSSL_VERSION_NUMBER < 0x30200000L;

// The newest queued error can be dropped alone: ERR_pop from 3.3 on, the layout before 3.2.
// On 3.2 alone it cannot, so a scope that would begin on demand begins at once there.
constexpr bool drops_newest_error =
    moves_errors_by_layout || OPENSSL_VERSION_NUMBER >= 0x30300000L;

// OpenSSL 3 tears itself down from an exit handler of its own (OPENSSL_cleanup, registered with
// atexit when it is first set up). OpenSSL 4 does not clean up at exit; only when a program asks
// for it with OPENSSL_cleanup() does its library destructor do it, after every exit handler.
constexpr bool cleans_up_at_exit = OPENSSL_VERSION_MAJOR < 4;

}  // namespace vesperline::openssl_line
