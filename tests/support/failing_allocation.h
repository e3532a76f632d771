// Allocations that fail on purpose, as they do on a machine out of memory, so
// a test shows what a load does then without using that memory. While a
// FailingAllocations object lives on a thread, operator new there throws
// std::bad_alloc for requests of at least `from` bytes: every one of them, or
// only the nth. It replaces the global operator new and delete (plain malloc
// and free otherwise), so only one file of a test program may include it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace velmor::testing {

namespace failing_allocation_detail {
inline thread_local bool armed = false;
inline thread_local std::size_t fail_from = 0;
inline thread_local long to_pass = -1;          // -1: every one from fail_from fails
inline thread_local long failed = 0;
inline constexpr long kNeverAgain = 1L << 62;
inline thread_local long made = 0;  // every allocation this thread asked for

inline bool fails(std::size_t size) {
    ++made;
    if (!armed || size < fail_from) return false;
    if (to_pass >= 0) {
        // Only the nth: the ones before it pass, and so does every one after.
        if (to_pass-- != 0) return false;
        to_pass = kNeverAgain;
    }
    ++failed;
    return true;
}
}  // namespace failing_allocation_detail

class FailingAllocations {
public:
    // Every allocation of at least `from` bytes fails.
    explicit FailingAllocations(std::size_t from) : FailingAllocations(from, 0) {}
    // Only the nth (1 for the next) allocation of at least `from` bytes fails.
    FailingAllocations(std::size_t from, long nth)
        : previous_armed_(failing_allocation_detail::armed),
          previous_from_(failing_allocation_detail::fail_from),
          previous_to_pass_(failing_allocation_detail::to_pass) {
        failing_allocation_detail::armed = true;
        failing_allocation_detail::fail_from = from;
        failing_allocation_detail::to_pass = nth - 1;
        failed_before_ = failing_allocation_detail::failed;
    }
    ~FailingAllocations() {
        failing_allocation_detail::armed = previous_armed_;
        failing_allocation_detail::fail_from = previous_from_;
        failing_allocation_detail::to_pass = previous_to_pass_;
    }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // How many allocations failed since this object was made.
    long failures() const { return failing_allocation_detail::failed - failed_before_; }

private:
    bool previous_armed_;
    std::size_t previous_from_;
    long previous_to_pass_;
    long failed_before_ = 0;
};

// How many allocations this thread has made: a load's own count is the
// difference across it.
inline long allocations_made_on_this_thread() { return failing_allocation_detail::made; }

}  // namespace velmor::testing

// Never inlined, so the compiler never pairs a malloc it cannot see with a
// delete it can.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (velmor::testing::failing_allocation_detail::fails(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
