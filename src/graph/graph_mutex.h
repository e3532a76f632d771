// The graph's reader/writer lock. It prefers writers: once a writer holds or
// waits for it, new readers (blocking or try) stay out, so a stream of queries
// can never starve the graph builder. Usable with std::shared_lock/unique_lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace velmor {

class GraphMutex {
public:
    GraphMutex() = default;
    GraphMutex(const GraphMutex&) = delete;
    GraphMutex& operator=(const GraphMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_until(std::chrono::steady_clock::now() + d);
    }
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& d) {
        return try_lock_shared_until(std::chrono::steady_clock::now() + d);
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& t) {
        return try_lock_until_steady(to_steady(t));
    }
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& t) {
        return try_lock_shared_until_steady(to_steady(t));
    }

    // Number of writers blocked in lock()/try_lock_for(). Read without the
    // internal mutex, so a long reader can ask it often and step aside.
    unsigned waiting_writers() const { return writers_waiting_.load(std::memory_order_relaxed); }

private:
    template <class Clock, class Duration>
    static std::chrono::steady_clock::time_point to_steady(const std::chrono::time_point<Clock, Duration>& t) {
        if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
            return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(t);
        } else {
            return std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - Clock::now());
        }
    }
    bool try_lock_until_steady(std::chrono::steady_clock::time_point deadline);
    bool try_lock_shared_until_steady(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex m_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    unsigned readers_ = 0;          // shared holders
    // Writers queued; readers yield to them. Changed only under m_.
    std::atomic<unsigned> writers_waiting_{0};
    unsigned readers_waiting_ = 0;  // readers asleep until no writer holds or waits
    bool writer_ = false;           // exclusive holder present
};

}  // namespace velmor
