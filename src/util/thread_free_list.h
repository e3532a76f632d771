// The per-thread list of free blocks behind the hand-off blocks: blocks of one
// size linked through their first word, most recently pushed first, and freed
// with the thread; chains of them pass between threads whole. Each user passes
// itself as `Owner`, so that each has lists of its own.
#pragma once

#include <cstddef>
#include <new>

namespace velmor::util {

template <std::size_t Size, typename Owner>
class ThreadFreeList {
public:
    static_assert(Size >= sizeof(void*), "a free block holds the link to the next one");

    struct FreeBlock {
        FreeBlock* next;
    };

    // The most recently pushed block, or null.
    static void* pop() noexcept {
        State& s = state;
        FreeBlock* block = s.head;
        if (block == nullptr) return nullptr;
        s.head = block->next;
        --s.count;
        return block;
    }

    // False once the thread is ending: the caller then frees the block.
    static bool push(void* p) noexcept {
        State& s = state;
        if (s.closed) return false;
        if (!s.drain_registered) register_drain();
        s.head = new (p) FreeBlock{s.head};
        ++s.count;
        return true;
    }

    // The newest `n` blocks (n at most count()), as a chain ending in null.
    static FreeBlock* detach(std::size_t n) noexcept {
        State& s = state;
        FreeBlock* first = s.head;
        FreeBlock* last = first;
        for (std::size_t i = 1; i < n; ++i) last = last->next;
        s.head = last->next;
        s.count -= n;
        last->next = nullptr;
        return first;
    }

    // A chain of `n` blocks ending in null, put on an empty list.
    static void attach(FreeBlock* chain, std::size_t n) noexcept {
        State& s = state;
        if (!s.drain_registered) register_drain();
        s.head = chain;
        s.count = n;
    }

    static std::size_t count() noexcept { return state.count; }
    static bool closed() noexcept { return state.closed; }

private:
    // Trivially destructible, so reaching it costs no guard; Drain empties it.
    struct State {
        FreeBlock* head;
        std::size_t count;
        bool drain_registered;
        bool closed;  // the thread is ending: blocks pushed now go straight back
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

template <std::size_t Size, typename Owner>
thread_local typename ThreadFreeList<Size, Owner>::State ThreadFreeList<Size, Owner>::state{};

}  // namespace velmor::util
