// Blocks of one size kept on each thread for reuse, most recently freed
// first. For an object made and destroyed in bursts on one thread (the bus's
// dispatcher announces thousands of belief changes, then destroys them as it
// delivers them): the general allocator would sort each of them into its bins
// and take it out again, reading the headers of neighbouring free chunks that
// have long left the cache. Here the free blocks' addresses sit in an array
// of the thread's own, so taking one reads nothing of the block: a burst
// takes back blocks freed a burst ago, long gone from the cache, and a list
// linked through the blocks made each take wait for the block before it. The
// block after the one taken is requested for writing meanwhile, so that it
// is there when the next object is built in it. At most `Limit` blocks are
// kept per thread; any beyond go back to the allocator, and a thread's
// blocks are freed when it ends.
#pragma once

#include <cstddef>
#include <new>

namespace velmor::util {

template <std::size_t Size, std::size_t Limit>
class BlockCache {
public:
    static_assert(Limit > 0);

    static void* take() {
#ifndef __SANITIZE_ADDRESS__
        State& s = state;
        if (s.count > 0) {
            void* block = s.blocks[--s.count];
            if (s.count > 0) {
                const char* next = static_cast<const char*>(s.blocks[s.count - 1]);
                for (std::size_t at = 0; at < Size; at += 64) __builtin_prefetch(next + at, 1);
            }
            return block;
        }
#endif
        return ::operator new(Size);
    }

    static void give(void* p) noexcept {
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer must see every block freed, to catch a use after it.
        State& s = state;
        if (!s.closed && s.count < Limit && (s.blocks != nullptr || open())) {
            s.blocks[s.count++] = p;
            return;
        }
#endif
        ::operator delete(p, Size);
    }

    // Blocks held by the calling thread.
    static std::size_t held() { return state.count; }

private:
    // Trivially destructible, so reaching it costs no guard; Drain empties it.
    struct State {
        void** blocks;  // Limit long once the thread has given a block
        std::size_t count;
        bool closed;  // the thread is ending: blocks given now go straight back
    };
    struct Drain {
        ~Drain() {
            State& s = state;
            s.closed = true;
            while (s.count > 0) ::operator delete(s.blocks[--s.count], Size);
            delete[] s.blocks;
            s.blocks = nullptr;
        }
    };
    // The thread's array, and the drain that frees it; false when there is
    // no memory for the array (the block then goes back to the allocator).
    static bool open() noexcept {
        void** blocks = new (std::nothrow) void*[Limit];
        if (blocks == nullptr) return false;
        thread_local Drain drain;
        (void)drain;
        state.blocks = blocks;
        return true;
    }

    static thread_local State state;
};

template <std::size_t Size, std::size_t Limit>
thread_local typename BlockCache<Size, Limit>::State BlockCache<Size, Limit>::state{};

}  // namespace velmor::util
