// The graph's reader/writer lock. It prefers writers: once a writer holds or
// waits for it, new readers (blocking or try) stay out, so a stream of queries
// can never starve the graph builder. Usable with std::shared_lock/unique_lock.
// A reader that finds no writer holding or waiting enters and leaves with one
// atomic operation each: the engines take the shared lock several times per
// graph event, and the internal mutex is only for those who must wait.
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
    unsigned waiting_writers() const {
        return static_cast<unsigned>(state_.load(std::memory_order_relaxed) >> kWaitingShift);
    }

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
    // Adds `add` to the state in one step, unless a bit of `blocking` is set.
    bool add_if_clear(std::uint64_t blocking, std::uint64_t add);
    // One reader in, if no writer holds or waits.
    bool try_enter_reader();
    // No reader and no writer holds it.
    bool free_for_writer() const;

    // The state word: readers holding in the low 32 bits, then one bit for a
    // writer holding, then the number of writers waiting. A reader may enter
    // exactly when the bits above the readers' are all clear. Readers change
    // their count without m_; writers change theirs only under m_, so a
    // sleeper's test under m_ and its wake-up cannot miss each other.
    static constexpr std::uint64_t kReaderMask = 0xffffffffULL;
    static constexpr std::uint64_t kWriter = 1ULL << 32;
    static constexpr unsigned kWaitingShift = 33;
    static constexpr std::uint64_t kWaitingOne = 1ULL << kWaitingShift;

    std::atomic<std::uint64_t> state_{0};
    mutable std::mutex m_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    unsigned readers_waiting_ = 0;  // readers asleep until no writer holds or waits; under m_
};

}  // namespace velmor
