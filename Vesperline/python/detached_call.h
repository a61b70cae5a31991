// Engine work that may block or run long, run detached from a free-threaded interpreter, so
// that a garbage collection or any other stop-the-world pause in another thread need not wait
// for it. Where the GIL is on this is call_engine itself: the lock stays held through every
// engine call.
#pragma once

#include <cstddef>
#include <exception>

#include "boundary.h"
#include "forced_unwind.h"
#include "thread_exit.h"

namespace vesperline {

// Digests and ciphers of fewer bytes than this stay attached: detaching and attaching again
// cost about what such a call does (docs/performance.md has the measurement).
inline constexpr std::size_t kDetachAtBytes = 2048;

// Runs `step` as call_engine does; on a free-threaded build, when `detach` holds, with the
// thread detached. The step reaches no Python object but through what attaches again for its
// moment (the result sinks, the check for signals), and every argument it reads is immutable
// or the call's own copy. The engine's exception becomes the Python one once attached again.
template <typename Step>
bool call_engine_detached(bool detach, Step&& step) {
    if constexpr (!compat::kFreeThreaded) {
        return call_engine(step);
    } else {
        if (!detach) {
            return call_engine(step);
        }
        std::exception_ptr failure;
        compat::Detached detached;
        try {
            // A finalising interpreter does not wait for a detached thread; the exit step does.
            const WorkTheExitWaitsFor work;
            step();
        } VESPERLINE_CATCH_ALL {
            failure = std::current_exception();
        }
        detached.attach();
        return call_engine([&] {
            if (failure) {
                std::rethrow_exception(failure);
            }
        });
    }
}

}  // namespace vesperline
