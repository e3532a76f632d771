// An unbounded FIFO guarded by one mutex. It carries collector events to the
// graph builder and agent claims to the claim worker; consumers poll it with
// dequeue or drain. An idle consumer may instead wait, for a bounded time, for
// the next element (wait_for_element), so it need not wake a thousand times a
// second to find the queue empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace velmor {

template <typename T>
class ThreadSafeQueue {
public:
    void enqueue(T value) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(value));
        }
        cv.notify_one();
    }

    // Moves the oldest element into out; false, with out untouched, when empty.
    bool dequeue(T& out) {
        std::lock_guard lock(mutex);
        if (queue.empty()) return false;
        out = std::move(queue.front());
        queue.pop_front();
        return true;
    }

    // Appends up to max of the oldest elements, in order, to out under one
    // lock acquisition; returns how many were moved.
    std::size_t drain(std::vector<T>& out, std::size_t max) {
        std::lock_guard lock(mutex);
        std::size_t moved = 0;
        while (moved < max && !queue.empty()) {
            out.push_back(std::move(queue.front()));
            queue.pop_front();
            ++moved;
        }
        return moved;
    }

    // Returns once the queue holds an element or `timeout` has passed; true when
    // it holds one. Never takes an element.
    template <class Rep, class Period>
    bool wait_for_element(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [this] { return !queue.empty(); });
    }

private:
    std::deque<T> queue;
    std::mutex mutex;
    std::condition_variable cv;
};

}  // namespace velmor
