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

#include "util/thread_free_list.h"

namespace velmor::util {

template <std::size_t Size, std::size_t Batch, std::size_t Limit>
class HandOffBlocks {
    using List = ThreadFreeList<Size, HandOffBlocks>;
    using FreeBlock = typename List::FreeBlock;

public:
    static_assert(Batch > 0 && Limit > 0);

    static void* take() {
#ifndef __SANITIZE_ADDRESS__
        if (List::count() == 0 && !List::closed()) refill();
        if (void* block = List::pop()) return block;
#endif
        return ::operator new(Size);
    }

    static void give(void* p) noexcept {
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer must see every block freed, to catch a use after it.
        if (List::push(p)) {
            if (List::count() == 2 * Batch) hand_off();
            return;
        }
#endif
        ::operator delete(p, Size);
    }

    // Blocks held by the calling thread, and waiting on the shared stack.
    static std::size_t held() { return List::count(); }
    static std::size_t shared() { return shared_stack().batches.load() * Batch; }

private:
    // A batch on the shared stack is a chain of Batch blocks; its first
    // block's second word links it to the batch below.
    struct BatchHead {
        FreeBlock block;
        BatchHead* below;
    };
    static_assert(Size >= sizeof(BatchHead), "a batch's first block holds the link to the next batch");

    struct Shared {
        std::mutex mutex;
        BatchHead* top = nullptr;
        std::atomic<std::size_t> batches{0};  // written under the mutex
    };

    // Never destroyed: a thread may give a block back while the program ends.
    static Shared& shared_stack() {
        static Shared* s = new Shared;
        return *s;
    }

    // The newest Batch of the list's 2 * Batch blocks go to the stack, or
    // back to the allocator when it is full.
    static void hand_off() noexcept {
        FreeBlock* first = List::detach(Batch);
        FreeBlock* rest = first->next;
        auto* batch = new (first) BatchHead{FreeBlock{rest}, nullptr};
        Shared& s = shared_stack();
        {
            std::lock_guard lock(s.mutex);
            if (s.batches.load(std::memory_order_relaxed) < Limit) {
                batch->below = s.top;
                s.top = batch;
                s.batches.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        ::operator delete(static_cast<void*>(batch), Size);
        while (rest != nullptr) {
            FreeBlock* next = rest->next;
            ::operator delete(static_cast<void*>(rest), Size);
            rest = next;
        }
    }

    static void refill() {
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
        List::attach(&batch->block, Batch);
    }
};

}  // namespace velmor::util
