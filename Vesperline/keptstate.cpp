#include "keptstate.h"

#include <cstdlib>

#include "lifecycle.h"

namespace vesperline {

Lifecycle& lifecycle() {
    static Lifecycle& state = *new Lifecycle;
    return state;
}

KeptStateOwner::KeptStateOwner() noexcept {
    (void)fork_handler_registered();
    Lifecycle& state = lifecycle();
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::size_t count = state.owner_count.load();
    if (count == state.owners.size()) {
        std::abort();  // a new owner needs a larger table; every owner is known at build time
    }
    state.owners[count] = this;
    state.owner_count.store(count + 1);
}

}  // namespace vesperline
