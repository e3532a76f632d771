// Emptied vectors kept on each thread with their buffers, for the next vector
// of the kind made there. For short lists copied into objects made and
// destroyed in bursts on one thread (the dispatcher announces a burst of
// belief changes, each with its evidence list, then destroys them as it
// delivers them): a burst outruns the allocator's per-thread cache, and every
// list beyond it is sorted into the allocator's bins and taken out again.
// At most `Limit` vectors of at most `MaxCapacity` elements are kept per
// thread; a thread's are freed when it ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace velmor::util {

template <typename T, std::size_t Limit, std::size_t MaxCapacity>
class SpareVectors {
public:
    // Empty, with the buffer of one given back on this thread if there is one.
    static std::vector<T> take() {
        State& s = state;
        if (s.count == 0) return {};
        return std::move(s.items[--s.count]);
    }

    // Keeps v's buffer, leaving v empty, when there is room and the buffer
    // is small; otherwise v is left as it was, for its owner to free.
    static void give(std::vector<T>& v) noexcept {
        State& s = state;
        if (s.closed || s.count == Limit || v.capacity() == 0 || v.capacity() > MaxCapacity) return;
        if (s.count == s.room && !grow(s)) return;
        v.clear();
        s.items[s.count++] = std::move(v);
    }

private:
    // Trivially destructible, so reaching it costs no guard; Drain frees it.
    struct State {
        std::vector<T>* items;  // room of them, the first count holding buffers
        std::size_t count;
        std::size_t room;
        bool closed;  // the thread is ending: nothing more is kept
    };
    struct Drain {
        ~Drain() {
            State& s = state;
            s.closed = true;
            delete[] s.items;
            s.items = nullptr;
            s.count = s.room = 0;
        }
    };
    // Room grows with the bursts the thread sees, up to Limit.
    static bool grow(State& s) noexcept {
        const std::size_t room = std::min(Limit, s.room == 0 ? std::size_t{64} : s.room * 2);
        auto* items = new (std::nothrow) std::vector<T>[room];
        if (items == nullptr) return false;
        for (std::size_t i = 0; i < s.count; ++i) items[i] = std::move(s.items[i]);
        if (s.items == nullptr) register_drain();
        delete[] s.items;
        s.items = items;
        s.room = room;
        return true;
    }
    static void register_drain() noexcept {
        thread_local Drain drain;
        (void)drain;
    }

    static thread_local State state;
};

template <typename T, std::size_t Limit, std::size_t MaxCapacity>
thread_local typename SpareVectors<T, Limit, MaxCapacity>::State SpareVectors<T, Limit, MaxCapacity>::state{};

}  // namespace velmor::util
