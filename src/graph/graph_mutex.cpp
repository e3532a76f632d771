// Writer-preferring reader/writer lock: one atomic state word for those who
// get in at once, one mutex and two condition variables for those who wait;
// glibc's std::shared_mutex gives no such promise.
#include "graph/graph_mutex.h"

namespace velmor {

// Wake-ups go only to threads that can use them: while a writer is queued no
// reader may enter, so an unlock wakes one writer and leaves readers asleep;
// readers are woken (all at once, they share) only when no writer is queued.
// A woken writer that finds the lock taken after all keeps waiting, and the
// holder's release wakes the next one, so waking one at a time loses no writer.

bool GraphMutex::add_if_clear(std::uint64_t blocking, std::uint64_t add) {
    std::uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & blocking) == 0) {
        if (state_.compare_exchange_weak(s, s + add, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
}

bool GraphMutex::try_enter_reader() { return add_if_clear(~kReaderMask, 1); }

bool GraphMutex::free_for_writer() const {
    return (state_.load(std::memory_order_acquire) & (kReaderMask | kWriter)) == 0;
}

void GraphMutex::lock() {
    std::unique_lock lk(m_);
    state_.fetch_add(kWaitingOne, std::memory_order_relaxed);
    writers_cv_.wait(lk, [this] { return free_for_writer(); });
    // Waiting becomes holding in one step: no reader can slip in between,
    // since the waiting count kept them out all along.
    state_.fetch_add(kWriter - kWaitingOne, std::memory_order_acquire);
}

bool GraphMutex::try_lock() {
    std::lock_guard lk(m_);
    return add_if_clear(kReaderMask | kWriter, kWriter);
}

bool GraphMutex::try_lock_until_steady(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(m_);
    state_.fetch_add(kWaitingOne, std::memory_order_relaxed);
    if (writers_cv_.wait_until(lk, deadline, [this] { return free_for_writer(); })) {
        state_.fetch_add(kWriter - kWaitingOne, std::memory_order_acquire);
        return true;
    }
    const std::uint64_t s = state_.fetch_sub(kWaitingOne, std::memory_order_relaxed) - kWaitingOne;
    // Giving up: readers held back for this writer may go, or, when the lock is
    // free, the next queued writer gets the wake-up this one may have taken.
    const bool wake_readers = (s & ~kReaderMask) == 0 && readers_waiting_ != 0;
    const bool wake_writer = (s >> kWaitingShift) != 0 && (s & (kReaderMask | kWriter)) == 0;
    lk.unlock();
    if (wake_readers) readers_cv_.notify_all();
    if (wake_writer) writers_cv_.notify_one();
    return false;
}

void GraphMutex::unlock() {
    bool wake_writer = false, wake_readers = false;
    {
        std::lock_guard lk(m_);
        const std::uint64_t s = state_.fetch_sub(kWriter, std::memory_order_release) - kWriter;
        wake_writer = (s >> kWaitingShift) != 0;
        wake_readers = !wake_writer && readers_waiting_ != 0;
    }
    if (wake_writer) writers_cv_.notify_one();
    if (wake_readers) readers_cv_.notify_all();
}

void GraphMutex::lock_shared() {
    if (try_enter_reader()) return;
    std::unique_lock lk(m_);
    ++readers_waiting_;
    readers_cv_.wait(lk, [this] { return try_enter_reader(); });
    --readers_waiting_;
}

bool GraphMutex::try_lock_shared() { return try_enter_reader(); }

bool GraphMutex::try_lock_shared_until_steady(std::chrono::steady_clock::time_point deadline) {
    if (try_enter_reader()) return true;
    std::unique_lock lk(m_);
    ++readers_waiting_;
    const bool got = readers_cv_.wait_until(lk, deadline, [this] { return try_enter_reader(); });
    --readers_waiting_;
    return got;
}

void GraphMutex::unlock_shared() {
    const std::uint64_t s = state_.fetch_sub(1, std::memory_order_release) - 1;
    if ((s & kReaderMask) != 0 || (s >> kWaitingShift) == 0) return;
    // The last reader out with a writer queued: the writer tests under m_, so
    // taking m_ before the wake-up means it is either asleep and woken, or
    // has not tested yet and will see no reader.
    { std::lock_guard lk(m_); }
    writers_cv_.notify_one();
}

}  // namespace velmor
