// Blocks of one size made on one thread and freed on another, passed back in
// batches. For objects one thread makes and another destroys, at a high rate
// (the graph builder publishes an event per edge it opens or closes; the bus's
// dispatcher destroys each after delivering it): the general allocator takes
// the maker's arena lock for every block the other thread frees, and the two
// threads, one allocating and one freeing, fight over it. Here each thread
// keeps a list of its own; a thread whose list outgrows a batch hands a batch
// to a shared stack, and a thread whose list is empty takes one from it, so
// the lock is taken once a batch. At most `Limit` batches wait on the stack;
// any beyond, and a thread's own list when it ends, go back to the allocator.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace velmor::util {

template <std::size_t Size, std::size_t Batch, std::size_t Limit>
class HandOffBlocks {
public:
    static_assert(Size >= sizeof(void*), "a free block holds the link to the next one");
    static_assert(Batch > 0 && Limit > 0);

    static void* take() {
#ifndef __SANITIZE_ADDRESS__
        Local& l = local;
        if (l.count == 0 && !l.closed) refill(l);
        if (FreeBlock* block = l.head) {
            l.head = block->next;
            --l.count;
            return block;
        }
#endif
        return ::operator new(Size);
    }

    static void give(void* p) noexcept {
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer must see every block freed, to catch a use after it.
        Local& l = local;
        if (!l.closed) {
            if (!l.drain_registered) register_drain();
            l.head = new (p) FreeBlock{l.head};
            if (++l.count == 2 * Batch) hand_off(l);
            return;
        }
#endif
        ::operator delete(p, Size);
    }

    // Blocks held by the calling thread, and waiting on the shared stack.
    static std::size_t held() { return local.count; }
    static std::size_t shared() {
        Shared& s = shared_stack();
        return s.batches.load() * Batch;
    }

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // A batch on the shared stack is a chain of Batch blocks; its first
    // block's second word links it to the batch below.
    struct BatchHead {
        FreeBlock block;
        BatchHead* below;
    };
    static_assert(Size >= sizeof(BatchHead), "a batch's first block holds the link to the next batch");

    // Trivially destructible, so reaching it costs no guard; Drain empties it.
    struct Local {
        FreeBlock* head;
        std::size_t count;
        bool drain_registered;
        bool closed;  // the thread is ending: blocks given now go straight back
    };
    struct Shared {
        std::mutex mutex;
        BatchHead* top = nullptr;
        std::atomic<std::size_t> batches{0};  // written under the mutex
    };
    struct Drain {
        ~Drain() {
            Local& l = local;
            l.closed = true;
            while (FreeBlock* block = l.head) {
                l.head = block->next;
                ::operator delete(static_cast<void*>(block), Size);
            }
            l.count = 0;
        }
    };

    // Never destroyed: a thread may give a block back while the program ends.
    static Shared& shared_stack() {
        static Shared* s = new Shared;
        return *s;
    }

    // The newest Batch of the list's 2 * Batch blocks go to the stack, or
    // back to the allocator when it is full.
    static void hand_off(Local& l) noexcept {
        FreeBlock* first = l.head;
        FreeBlock* last = first;
        for (std::size_t i = 1; i < Batch; ++i) last = last->next;
        l.head = last->next;
        l.count -= Batch;
        last->next = nullptr;
        Shared& s = shared_stack();
        auto* batch = new (first) BatchHead{FreeBlock{first->next}, nullptr};
        {
            std::lock_guard lock(s.mutex);
            if (s.batches.load(std::memory_order_relaxed) < Limit) {
                batch->below = s.top;
                s.top = batch;
                s.batches.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        while (first != nullptr) {
            FreeBlock* next = first->next;
            ::operator delete(static_cast<void*>(first), Size);
            first = next;
        }
    }

    static void refill(Local& l) {
        Shared& s = shared_stack();
        // Read without the lock: a thread that finds none allocates at once,
        // instead of queueing at the lock for every block.
        if (s.batches.load(std::memory_order_relaxed) == 0) return;
        BatchHead* batch = nullptr;
        {
            std::lock_guard lock(s.mutex);
            if (s.top == nullptr) return;
            batch = s.top;
            s.top = batch->below;
            s.batches.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!l.drain_registered) register_drain();
        l.head = &batch->block;
        l.count = Batch;
    }

    static void register_drain() noexcept {
        thread_local Drain drain;
        (void)drain;
        local.drain_registered = true;
    }

    static thread_local Local local;
};

template <std::size_t Size, std::size_t Batch, std::size_t Limit>
thread_local typename HandOffBlocks<Size, Batch, Limit>::Local HandOffBlocks<Size, Batch, Limit>::local{};

}  // namespace velmor::util
