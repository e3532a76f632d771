// Allocations that fail on purpose, as they do on a machine out of memory:
// while armed, the n-th allocation of at least a given size throws
// std::bad_alloc, and every other one succeeds. This replaces the program's
// global operator new, so exactly one file of a test program of its own
// includes it (velmor_tests' SEPARATE).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace velmor::testing {

namespace allocation_fault_detail {
// 0: disarmed.
inline std::atomic<std::size_t> min_bytes{0};
// Allocations of at least min_bytes still to pass before the one that fails.
inline std::atomic<long> to_pass{0};
inline std::atomic<std::size_t> failed{0};

inline bool fails(std::size_t size) {
    const std::size_t at_least = min_bytes.load(std::memory_order_relaxed);
    if (at_least == 0 || size < at_least) return false;
    if (to_pass.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
    failed.fetch_add(1, std::memory_order_relaxed);
    return true;
}
}  // namespace allocation_fault_detail

// From now on the nth (1 for the next) allocation of at least min_bytes fails.
inline void fail_large_allocation(std::size_t min_bytes, long nth) {
    allocation_fault_detail::failed.store(0);
    allocation_fault_detail::to_pass.store(nth - 1);
    allocation_fault_detail::min_bytes.store(min_bytes);
}

// Disarms; the number of allocations that failed since it was armed.
inline std::size_t allocation_faults_since_armed() {
    allocation_fault_detail::min_bytes.store(0);
    return allocation_fault_detail::failed.load();
}

}  // namespace velmor::testing

// The replacements take their memory from malloc, so free is what gives it
// back; the compiler, seeing free called in an operator delete, cannot know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (velmor::testing::allocation_fault_detail::fails(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
