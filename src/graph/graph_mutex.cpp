// Writer-preferring reader/writer lock built on one mutex and two condition
// variables; glibc's std::shared_mutex gives no such promise.
#include "graph/graph_mutex.h"

namespace velmor {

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
    bool got = writers_cv_.wait_until(lk, deadline, [this] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    if (got) {
        writer_ = true;
        return true;
    }
    // Readers held back for this writer may go now that it has given up.
    if (writers_waiting_ == 0 && !writer_) readers_cv_.notify_all();
    return false;
}

void GraphMutex::unlock() {
    {
        std::lock_guard lk(m_);
        writer_ = false;
    }
    // Everyone re-checks: readers yield again if a writer is still queued.
    writers_cv_.notify_all();
    readers_cv_.notify_all();
}

void GraphMutex::lock_shared() {
    std::unique_lock lk(m_);
    readers_cv_.wait(lk, [this] { return !writer_ && writers_waiting_ == 0; });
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
    if (!readers_cv_.wait_until(lk, deadline, [this] { return !writer_ && writers_waiting_ == 0; })) return false;
    ++readers_;
    return true;
}

void GraphMutex::unlock_shared() {
    bool wake_writer = false;
    {
        std::lock_guard lk(m_);
        --readers_;
        wake_writer = readers_ == 0 && writers_waiting_ != 0;
    }
    if (wake_writer) writers_cv_.notify_all();
}

unsigned GraphMutex::waiting_writers() const {
    std::lock_guard lk(m_);
    return writers_waiting_;
}

}  // namespace velmor
