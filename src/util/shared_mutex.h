// A reader/writer lock for stores that one busy thread changes many times a
// second and other threads now and then read: the uncontended lock and unlock
// each take one atomic read-modify-write, where glibc's rwlock takes more, and
// on that path every one of them waits for the memory reads issued before it.
// Readers enter whenever no writer holds it, as with glibc's default rwlock.
// A thread that must wait spins briefly, then sleeps on the lock's word;
// every release that finds a sleeper wakes them all to try again.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor::util {

class SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() noexcept {
        std::uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
            lock_slow();
        }
    }
    // A writer that gets in keeps the sleepers' mark, so its release wakes them.
    bool try_lock() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        return (s & (kWriter | kReaders)) == 0 &&
               state_.compare_exchange_strong(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() noexcept {
        // Clears the sleepers' mark with the writer: they all wake and try again.
        if ((state_.exchange(0, std::memory_order_release) & kSleepers) != 0) state_.notify_all();
    }

    void lock_shared() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & kWriter) != 0 ||
            !state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            lock_shared_slow();
        }
    }
    bool try_lock_shared() noexcept {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & kWriter) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
        }
        return false;
    }
    void unlock_shared() noexcept {
        const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
        // The last reader out wakes the sleepers: writers waiting for it.
        if ((before & kReaders) == 1 && (before & kSleepers) != 0) {
            state_.fetch_and(~kSleepers, std::memory_order_relaxed);
            state_.notify_all();
        }
    }

private:
    static constexpr std::uint32_t kWriter = 1U << 31;
    static constexpr std::uint32_t kSleepers = 1U << 30;
    static constexpr std::uint32_t kReaders = kSleepers - 1;
    static constexpr int kSpins = 100;

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Tries `enter` (true: got it) while spinning, then marks the word and
    // sleeps until it changes, until `enter` succeeds.
    template <typename Enter, typename Blocked>
    void wait_for(Enter enter, Blocked blocked) noexcept {
        for (;;) {
            for (int i = 0; i < kSpins; ++i) {
                if (enter()) return;
                pause();
            }
            std::uint32_t s = state_.load(std::memory_order_relaxed);
            if (!blocked(s)) continue;
            // The mark tells every release to wake the sleepers; the sleep
            // ends as soon as the word differs from what was marked.
            if ((s & kSleepers) == 0 &&
                !state_.compare_exchange_strong(s, s | kSleepers, std::memory_order_relaxed)) {
                continue;
            }
            state_.wait(s | kSleepers, std::memory_order_relaxed);
        }
    }
    void lock_slow() noexcept {
        wait_for([this] { return try_lock(); }, [](std::uint32_t s) { return (s & (kWriter | kReaders)) != 0; });
    }
    void lock_shared_slow() noexcept {
        wait_for([this] { return try_lock_shared(); }, [](std::uint32_t s) { return (s & kWriter) != 0; });
    }

    std::atomic<std::uint32_t> state_{0};
};

}  // namespace velmor::util
