// Shared by the thread guard and the exit step (thread_exit.cpp), the fork handler
// (fork_child.cpp) and the owners of kept state (keptstate.cpp); not for the engines.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace vesperline {

class KeptStateOwner;

struct Lifecycle {
    // Orders the ends of threads against the exit step, and the exit step against the owners'
    // registration.
    std::mutex mutex;
    // The owners of kept state, in the order they were made. A fixed array: the fork handler
    // reads it in the child, and a registration cannot fail.
    std::array<KeptStateOwner*, 8> owners{};
    std::atomic<std::size_t> owner_count{0};
};

// Never destroyed: threads end, and take its lock, after static destructors have run.
Lifecycle& lifecycle();

// fork_child.cpp's handler, registered when the library is loaded. An owner asks, so that the
// linker keeps that registration.
bool fork_handler_registered() noexcept;

}  // namespace vesperline
