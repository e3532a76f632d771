// Allocations that fail on purpose: while a FailingAllocations object lives on
// a thread, every operator new there of at least `from` bytes throws
// std::bad_alloc, so a test shows what a load does when memory runs out
// without using that memory. It replaces the global operator new and delete
// (plain malloc and free otherwise), so only one file of a test program may
// include it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace velmor::testing {

namespace failing_allocation_detail {
inline thread_local std::size_t fail_from = 0;  // 0: nothing fails
}  // namespace failing_allocation_detail

class FailingAllocations {
public:
    explicit FailingAllocations(std::size_t from) : previous_(failing_allocation_detail::fail_from) {
        failing_allocation_detail::fail_from = from;
    }
    ~FailingAllocations() { failing_allocation_detail::fail_from = previous_; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

private:
    std::size_t previous_;
};

}  // namespace velmor::testing

// Never inlined, so the compiler never pairs a malloc it cannot see with a
// delete it can.
[[gnu::noinline]] void* operator new(std::size_t size) {
    const std::size_t from = velmor::testing::failing_allocation_detail::fail_from;
    if (from != 0 && size >= from) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
