// The pruner's sweep loop; see pruner.h. The graph's lock is only ever tried,
// never waited for, and the warm hand-over runs after it is released, so a
// sweep never holds the graph while it writes files.
#include "graph/pruner.h"

#include <mutex>
#include <vector>

#include "logging/logging.h"
#include "storage/warm_storage.h"

namespace velmor {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;

std::uint64_t seconds_to_ns(std::uint64_t seconds) {
    return seconds > UINT64_MAX / kNsPerSecond ? UINT64_MAX : seconds * kNsPerSecond;
}

void info(const std::string& message) { Logger::log(LogLevel::INFO, "Pruner", message); }

}  // namespace

Pruner::Pruner(TemporalGraph& graph, std::uint64_t ttl_seconds, std::uint64_t interval_seconds_)
    : Pruner(graph, ttl_seconds, interval_seconds_, util::SystemClock::instance(), std::chrono::milliseconds(1000)) {}

Pruner::Pruner(TemporalGraph& graph, std::uint64_t ttl_seconds, std::uint64_t interval_seconds_,
               const util::Clock& clock, std::chrono::milliseconds step)
    : graph_(graph), clock_(clock), step_(step.count() > 0 ? step : std::chrono::milliseconds(1)) {
    set_ttl_seconds(ttl_seconds);
    interval_seconds = interval_seconds_;
}

Pruner::~Pruner() { stop(); }

void Pruner::set_ttl_seconds(std::uint64_t seconds) { ttl_ns = seconds_to_ns(seconds); }

void Pruner::start() {
    std::lock_guard lk(stop_mutex_);
    if (running.exchange(true)) return;
    // Taken here, not on the thread, so the first interval counts from start().
    anchor_ns_ = clock_.monotonic_ns();
    thread_ = std::thread([this] { run(); });
}

void Pruner::stop() {
    {
        std::lock_guard lk(stop_mutex_);
        if (!running.exchange(false)) return;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Pruner::wait_step() {
    std::unique_lock lk(stop_mutex_);
    stop_cv_.wait_for(lk, step_, [this] { return !running.load(); });
    return running.load();
}

void Pruner::run() {
    info("Starting background thread (interval=" + std::to_string(interval_seconds.load()) +
         "s, ttl=" + std::to_string(ttl_ns.load() / kNsPerSecond) + "s)...");
    while (running.load()) {
        const std::uint64_t wait_ns = seconds_to_ns(interval_seconds.load());
        bool stopping = false;
        while (clock_.monotonic_ns() - anchor_ns_ < wait_ns) {
            if (!wait_step()) {
                stopping = true;
                break;
            }
        }
        if (stopping || !running.load()) break;
        sweep();
        anchor_ns_ = clock_.monotonic_ns();
        // An interval of 0 must not spin on the graph's lock.
        if (wait_ns == 0 && !wait_step()) break;
    }
    info("Background thread stopped.");
}

bool Pruner::sweep() {
    std::lock_guard handover(handover_mutex);
    std::unique_lock lk(graph_.mutex, std::try_to_lock);
    if (!lk.owns_lock()) return false;  // busy: skipped silently, tried again next interval
    const std::uint64_t now = clock_.now_ns();
    info("Sweeping graph for edges older than TTL...");
    const std::uint64_t ttl = ttl_ns.load();
    const std::uint64_t cutoff = now > ttl ? now - ttl : 0;

    // Only the edges this sweep removes go to warm storage, so each edge reaches
    // it exactly once and nothing left in the graph is stored twice.
    std::vector<CausalEdge> removed;
    graph_.prune(cutoff, warm != nullptr ? &removed : nullptr);
    lk.unlock();

    if (warm != nullptr && !removed.empty()) warm->append_edges(removed);

    const std::uint64_t compress_every = compress_interval_seconds.load();
    const std::uint64_t now_s = now / kNsPerSecond;
    if (compress_every != 0 && running.load() && now_s - last_compress_sweep_ >= compress_every) {
        graph_.compress_closed_edges(cutoff);
        last_compress_sweep_ = now_s;
    }
    sweeps_.fetch_add(1);
    return true;
}

}  // namespace velmor
