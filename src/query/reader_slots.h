// How many queries may read the graph at one time: one per processor the
// daemon may run on. More readers than processors only take turns on them, and
// a reader taken off its processor while it holds the graph's lock keeps the
// graph builder waiting for whole scheduling rounds instead of one query's hold.
#pragma once

#include <atomic>

namespace velmor::query {

class ReaderSlots {
public:
    explicit ReaderSlots(unsigned count) : free_(static_cast<int>(count == 0 ? 1 : count)) {}
    ReaderSlots(const ReaderSlots&) = delete;
    ReaderSlots& operator=(const ReaderSlots&) = delete;

    bool try_acquire() {
        int n = free_.load(std::memory_order_relaxed);
        while (n > 0) {
            if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    void release() { free_.fetch_add(1, std::memory_order_release); }

    // The processors this process may run on (its affinity), at least one.
    static unsigned processors();

private:
    std::atomic<int> free_;
};

// One slot already taken with try_acquire, given back when it goes out of scope.
class ReaderSlot {
public:
    ReaderSlot() = default;
    explicit ReaderSlot(ReaderSlots& slots) : slots_(&slots) {}
    ReaderSlot(ReaderSlot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    ReaderSlot& operator=(ReaderSlot&&) = delete;
    ~ReaderSlot() {
        if (slots_ != nullptr) slots_->release();
    }
    explicit operator bool() const { return slots_ != nullptr; }

private:
    ReaderSlots* slots_ = nullptr;
};

}  // namespace velmor::query
