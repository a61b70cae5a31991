// The one fork handler: in a forked child, before fork() returns there, the child's one thread
// drops what the parent kept (keptstate.h says why).
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "keptstate.h"
#include "lifecycle.h"

namespace vesperline {

namespace {

void on_fork_child() {
    // A parent thread may have held the lifecycle lock at fork; it does not exist here.
    Lifecycle& state = lifecycle();
    new (&state.mutex) std::mutex;
    for (std::size_t i = 0; i < state.owner_count.load(); ++i) {
        state.owners[i]->drop_in_forked_child();
    }
}

// Registered when the library is loaded, so no fork can come between a first use and the handler.
const bool g_fork_handler_registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

}  // namespace

bool fork_handler_registered() noexcept { return g_fork_handler_registered; }

}  // namespace vesperline
