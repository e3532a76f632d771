// How many queries may read the graph at one time: one per processor the
// daemon may run on. More readers than processors only take turns on them, and
// a reader taken off its processor while it holds the graph's lock keeps the
// graph builder waiting for whole scheduling rounds instead of one query's hold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmor::query {

class ReaderSlots {
public:
    explicit ReaderSlots(unsigned count) : free_(count == 0 ? 1 : count) {}
    ReaderSlots(const ReaderSlots&) = delete;
    ReaderSlots& operator=(const ReaderSlots&) = delete;

    bool try_acquire() {
        std::lock_guard lock(mutex_);
        if (free_ == 0) return false;
        --free_;
        return true;
    }
    // Waits at most `limit` for a slot. A slot is held for one query's read of
    // the graph, so the wait is short; it sleeps until one is given back
    // rather than polling.
    bool acquire_for(std::chrono::nanoseconds limit) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, limit, [&] { return free_ > 0; })) return false;
        --free_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

    // The processors this process may run on (its affinity), at least one.
    static unsigned processors();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
};

// One slot already taken with try_acquire or acquire_for, given back when it
// goes out of scope.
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
