// Writer-preferring reader/writer lock built on one mutex and two condition
// variables; glibc's std::shared_mutex gives no such promise.
#include "graph/graph_mutex.h"

namespace velmor {

// Wake-ups go only to threads that can use them: while a writer is queued no
// reader may enter, so an unlock wakes one writer and leaves readers asleep;
// readers are woken (all at once, they share) only when no writer is queued.
// A woken writer that finds the lock taken after all keeps waiting, and the
// holder's release wakes the next one, so waking one at a time loses no writer.

void GraphMutex::lock() {
    std::unique_lock lk(m_);
    ++writers_waiting_;
    writers_cv_.wait(lk, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
}

bool GraphMutex::try_lock() {
    std::lock_guard lk(m_);
    if (writer_ || readers_ != 0) return false;
    writer_ = true;
    return true;
}

bool GraphMutex::try_lock_until_steady(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(m_);
    ++writers_waiting_;
    const bool got = writers_cv_.wait_until(lk, deadline, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    if (got) {
        writer_ = true;
        return true;
    }
    // Giving up: readers held back for this writer may go, or, when the lock is
    // free, the next queued writer gets the wake-up this one may have taken.
    const bool wake_readers = writers_waiting_ == 0 && !writer_ && readers_waiting_ != 0;
    const bool wake_writer = writers_waiting_ != 0 && !writer_ && readers_ == 0;
    lk.unlock();
    if (wake_readers) readers_cv_.notify_all();
    if (wake_writer) writers_cv_.notify_one();
    return false;
}

void GraphMutex::unlock() {
    bool wake_writer = false, wake_readers = false;
    {
        std::lock_guard lk(m_);
        writer_ = false;
        wake_writer = writers_waiting_ != 0;
        wake_readers = !wake_writer && readers_waiting_ != 0;
    }
    if (wake_writer) writers_cv_.notify_one();
    if (wake_readers) readers_cv_.notify_all();
}

void GraphMutex::lock_shared() {
    std::unique_lock lk(m_);
    ++readers_waiting_;
    readers_cv_.wait(lk, [this] { return !writer_ && writers_waiting_ == 0; });
    --readers_waiting_;
    ++readers_;
}

bool GraphMutex::try_lock_shared() {
    std::lock_guard lk(m_);
    if (writer_ || writers_waiting_ != 0) return false;
    ++readers_;
    return true;
}

bool GraphMutex::try_lock_shared_until_steady(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(m_);
    ++readers_waiting_;
    const bool got = readers_cv_.wait_until(lk, deadline, [this] { return !writer_ && writers_waiting_ == 0; });
    --readers_waiting_;
    if (got) ++readers_;
    return got;
}

void GraphMutex::unlock_shared() {
    bool wake_writer = false;
    {
        std::lock_guard lk(m_);
        --readers_;
        wake_writer = readers_ == 0 && writers_waiting_ != 0;
    }
    if (wake_writer) writers_cv_.notify_one();
}

}  // namespace velmor
