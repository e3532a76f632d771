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

#include "util/thread_free_list.h"

namespace velmor::util {

template <std::size_t Size, std::size_t Limit>
class BlockCache {
    using List = ThreadFreeList<Size, BlockCache>;

public:
    static void* take() {
#ifndef __SANITIZE_ADDRESS__
        if (void* block = List::pop()) return block;
#endif
        return ::operator new(Size);
    }

    static void give(void* p) noexcept {
#ifndef __SANITIZE_ADDRESS__
        // The address sanitizer must see every block freed, to catch a use after it.
        if (List::count() < Limit && List::push(p)) return;
#endif
        ::operator delete(p, Size);
    }

    // Blocks held by the calling thread.
    static std::size_t held() { return List::count(); }
};

}  // namespace velmor::util
