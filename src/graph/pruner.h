// The background sweep that keeps the graph bounded: on a period it prunes old
// closed edges and orphaned dead entities, hands what it removed to the warm
// storage tier, and now and then compresses the history of old closed edges.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "graph/temporal_graph.h"
#include "util/clock.h"

namespace velmor {

namespace storage {
class WarmStorage;
}

class Pruner {
public:
    Pruner(TemporalGraph& graph, std::uint64_t ttl_seconds, std::uint64_t interval_seconds);
    // Tests: the wait between sweeps is measured on `clock` and re-checked every `step`.
    Pruner(TemporalGraph& graph, std::uint64_t ttl_seconds, std::uint64_t interval_seconds, const util::Clock& clock,
           std::chrono::milliseconds step);
    ~Pruner();
    Pruner(const Pruner&) = delete;
    Pruner& operator=(const Pruner&) = delete;

    void start();
    void stop();

    // Settings the live reload may change while the thread runs.
    void set_ttl_seconds(std::uint64_t seconds);  // saturates instead of wrapping
    std::uint64_t ttl_seconds() const { return ttl_ns.load() / 1'000'000'000ULL; }

    // One sweep now, as the thread runs it. False when the graph was busy and
    // the sweep was skipped.
    bool sweep();
    std::uint64_t sweep_count() const { return sweeps_.load(); }

    storage::WarmStorage* warm = nullptr;  // not owned; null: nothing is handed over
    // Held by a sweep from taking the graph until what it removed is in warm
    // storage, so a data wipe that holds it sees no hand-over land after it.
    // Taken before the graph's lock.
    std::mutex handover_mutex;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> ttl_ns{0};
    std::atomic<std::uint64_t> interval_seconds{60};
    std::atomic<std::uint64_t> compress_interval_seconds{0};  // 0: never compress

private:
    void run();
    bool wait_step();

    TemporalGraph& graph_;
    const util::Clock& clock_;
    const std::chrono::milliseconds step_;
    // Wall-clock second of the last compression; 0 so the first sweep compresses.
    std::uint64_t last_compress_sweep_ = 0;
    std::uint64_t anchor_ns_ = 0;  // monotonic time the current wait counts from
    std::atomic<std::uint64_t> sweeps_{0};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::thread thread_;
};

}  // namespace velmor
