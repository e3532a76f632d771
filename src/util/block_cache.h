// Blocks of one size kept on each thread for reuse, most recently freed
// first. For an object made and destroyed in bursts on one thread (the bus's
// dispatcher announces thousands of belief changes, then destroys them as it
// delivers them): the general allocator would sort each of them into its bins
// and take it out again, reading the headers of neighbouring free chunks that
// have long left the cache; here a block is taken and given back by a pointer
// written into the block itself. At most `Limit` blocks are kept per thread;
// any beyond go back to the allocator, and a thread's blocks are freed when
// it ends.
#pragma once

#include <cstddef>
#include <new>

namespace velmor::util {

template <std::size_t Size, std::size_t Limit>
class BlockCache {
public:
    static_assert(Size >= sizeof(void*), "a free block holds the link to the next one");

    static void* take() {
#ifndef __SANITIZE_ADDRESS__
        State& s = state;
        if (FreeBlock* block = s.head) {
            s.head = block->next;
            --s.count;
            return block;
        }
#endif
        return ::operator new(Size);
    }

    static void give(void* p) noexcept {
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer must see every block freed, to catch a use after it.
        State& s = state;
        if (!s.closed && s.count < Limit) {
            if (!s.drain_registered) register_drain();
            s.head = new (p) FreeBlock{s.head};
            ++s.count;
            return;
        }
#endif
        ::operator delete(p, Size);
    }

    // Blocks held by the calling thread.
    static std::size_t held() { return state.count; }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // Trivially destructible, so reaching it costs no guard; Drain empties it.
    struct State {
        FreeBlock* head;
        std::size_t count;
        bool drain_registered;
        bool closed;  // the thread is ending: blocks given now go straight back
    };
    struct Drain {
        ~Drain() {
            State& s = state;
            s.closed = true;
            while (FreeBlock* block = s.head) {
                s.head = block->next;
                ::operator delete(static_cast<void*>(block), Size);
            }
            s.count = 0;
        }
    };
    static void register_drain() noexcept {
        thread_local Drain drain;
        (void)drain;
        state.drain_registered = true;
    }

    static thread_local State state;
};

template <std::size_t Size, std::size_t Limit>
thread_local typename BlockCache<Size, Limit>::State BlockCache<Size, Limit>::state{};

}  // namespace velmor::util
