// What the engines keep between calls (kept cipher contexts, the parsed-key cache) hold key
// material and OpenSSL objects. Its owners are here: they learn when that state must die, when a
// thread ends and at exit (thread_exit.h), in a forked child (fork_child.cpp), and when the
// embedding program asks that no key material outlive a call (retention.h). The wipes are in
// wipe.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "retention.h"
#include "thread_exit.h"
#include "wipe.h"

namespace vesperline {

// --- the owners of kept state -----------------------------------------------------------------
//
// Each piece of state kept between calls has one owner, a KeptState (shared by every thread,
// behind one lock) or a ThreadKeptState (one value per thread). The owner alone applies the
// retention setting, and registers itself here, where the one fork handler and the exit step
// reach it. Their value type T holds key material or OpenSSL objects and has
//   void drop() noexcept     wipes and frees all it holds (through OpenSSL);
//   void abandon() noexcept  wipes what it can without calling OpenSSL, and lets the rest go
//                            unfreed (what OpenSSL's teardown at exit has freed).
//
// In a forked child, before fork() returns there, the child's one thread drops what the parent
// kept: a parsed RSA key would otherwise blind with the very values the parent uses, and the
// parent's other threads, which do not exist in the child, would never end theirs. A lock that a
// parent thread held at fork is never waited on: its holder does not exist in the child. What it
// guards may be half changed, so it is abandoned whole, never walked, and the owner starts anew.

class KeptStateOwner {
public:
    KeptStateOwner(const KeptStateOwner&) = delete;
    KeptStateOwner& operator=(const KeptStateOwner&) = delete;

    // The child's only thread, from the fork handler.
    virtual void drop_in_forked_child() noexcept = 0;
    // From the exit step, under the lifecycle lock, while OpenSSL still works.
    virtual void drop_at_openssl_cleanup() noexcept = 0;

protected:
    // Registers. An owner is made with new and never destroyed: the handlers reach it to the end.
    KeptStateOwner() noexcept;
    ~KeptStateOwner() = default;
};

// One value shared by every thread, behind one lock.
template <typename T>
class KeptState final : public KeptStateOwner {
public:
    // Runs `use(T*)` under the lock and returns what it returns. The pointer is null when no key
    // material may be kept; what was kept is then dropped first.
    template <typename Use>
    auto with(Use&& use) {
        Shelf& shelf = *shelf_;
        std::lock_guard<std::mutex> lock(shelf.mutex);
        if (!retains_key_material() || closed_) {
            shelf.value.drop();
            return use(static_cast<T*>(nullptr));
        }
        return use(&shelf.value);
    }

private:
    struct Shelf {
        std::mutex mutex;
        T value;
    };

    void drop_in_forked_child() noexcept override {
        if (shelf_->mutex.try_lock()) {
            shelf_->value.drop();
            shelf_->mutex.unlock();
        } else {
            shelf_ = new Shelf;  // the old one stays as the fork left it, never freed
        }
    }
    void drop_at_openssl_cleanup() noexcept override {
        std::lock_guard<std::mutex> lock(shelf_->mutex);
        shelf_->value.drop();
        closed_ = true;  // nothing is kept from now on
    }

    // Never freed: threads may use it after static destructors have run. Replaced only in a
    // forked child, whose one thread is the only one.
    Shelf* shelf_ = new Shelf;
    bool closed_ = false;
};

// One value per thread. Each thread's is made at its first use and dies with the thread; every
// thread's is dropped in a forked child. One owner per T: the threads' values are T's.
template <typename T>
class ThreadKeptState final : public KeptStateOwner {
public:
    // The calling thread's value; dropped first when no key material may be kept.
    T& mine() {
        thread_local Held held(*this);
        if (!retains_key_material()) {
            held.value.drop();
        }
        return held.value;
    }

private:
    struct Held {
        explicit Held(ThreadKeptState& owner) : owner(owner) {
            // The thread's guard is made first, so it ends after this: it ends the thread's
            // OpenSSL state.
            enter_engine_thread();
            owner.add(this);
            this_thread_ = this;
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            this_thread_ = nullptr;
            owner.remove(this);
            if (!end_thread_kept_state([](void* held) { static_cast<Held*>(held)->value.drop(); },
                                       this)) {
                value.abandon();
            }
        }

        ThreadKeptState& owner;
        T value;
    };

    struct Registry {
        std::mutex mutex;
        std::vector<Held*> threads;
    };

    void add(Held* held) {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        registry_->threads.push_back(held);
    }
    void remove(Held* held) {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        std::vector<Held*>& threads = registry_->threads;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            if (threads[i] == held) {
                threads[i] = threads.back();
                threads.pop_back();
                break;
            }
        }
    }

    void drop_in_forked_child() noexcept override {
        if (registry_->mutex.try_lock()) {
            // The parent's other threads are gone; what they kept goes now. Each value is
            // touched only by its own thread, and the only thread left is this one.
            for (Held* held : registry_->threads) {
                held->value.drop();
            }
            registry_->threads.clear();
            registry_->mutex.unlock();
        } else {
            registry_ = new Registry;  // the old list stays as the fork left it, never freed
        }
        // Only this thread's stays registered: the memory of the others' may be reused for the
        // child's new threads.
        if (Held* mine = this_thread_) {
            mine->value.drop();
            registry_->threads.push_back(mine);
        }
    }
    void drop_at_openssl_cleanup() noexcept override {}  // each thread ends its own

    static thread_local Held* this_thread_;
    Registry* registry_ = new Registry;  // as KeptState's shelf
};

template <typename T>
thread_local typename ThreadKeptState<T>::Held* ThreadKeptState<T>::this_thread_ = nullptr;

}  // namespace vesperline
