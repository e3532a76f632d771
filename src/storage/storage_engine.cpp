// The storage engine's promotion thread; see storage_engine.h.
#include "storage/storage_engine.h"

#include <chrono>

#include "logging/logging.h"

namespace velmor::storage {

// The archive keeps a pointer to the warm tier's lock, so the warm tier is built first and, in the
// destructor, reset last.
StorageEngine::StorageEngine(const std::string& base, const util::Clock& clock) : base_dir(base), clock_(clock) {
    warm = std::make_unique<WarmStorage>(base_dir + "/warm", clock_);
    archive = std::make_unique<ArchiveStorage>(base_dir + "/archive", &warm->lock(), clock_);
    summary = std::make_unique<SummarizedStorage>(base_dir + "/summary");
}

StorageEngine::~StorageEngine() {
    // Joining the promotion thread first means no pass is still using a tier when it is destroyed.
    stop();
    summary.reset();
    archive.reset();
    warm.reset();
}

void StorageEngine::start() {
    // A second start while running returns here; after a stop, running is false again, so start
    // launches a fresh thread.
    if (running.exchange(true)) return;
    stop_requested = false;
    thread_ = std::thread([this] { promotion_loop(); });
    Logger::log(LogLevel::INFO, "StorageEngine", "Started");
}

void StorageEngine::stop() {
    // Only the call that turns running from true to false goes on to join, so a repeated stop does
    // nothing.
    if (!running.exchange(false)) return;
    {
        // Set under wait_mutex_ so the loop cannot test the predicate and then miss this notify
        // before it sleeps.
        std::lock_guard lk(wait_mutex_);
        stop_requested = true;
    }
    wait_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    Logger::log(LogLevel::INFO, "StorageEngine", "Stopped");
}

StorageEngine::Promotion StorageEngine::promote_old_segments() {
    Promotion out;
    if (!warm || !archive) return out;
    const std::int64_t interval = promotion_interval.load();
    const std::uint64_t seconds = interval > 0 ? static_cast<std::uint64_t>(interval) : 0;
    // Saturating: a huge interval archives nothing rather than wrapping around.
    constexpr std::uint64_t kMaxSeconds = UINT64_MAX / 1'000'000'000ULL;
    const std::uint64_t span = seconds > kMaxSeconds ? UINT64_MAX : seconds * 1'000'000'000ULL;
    const std::uint64_t now = clock_.now_ns();
    // Example: an interval of 3600 gives a span of 3.6e12 ns and a cutoff one hour before now; a
    // zero or negative interval makes the cutoff now, and a span larger than now makes it 0.
    const std::uint64_t cutoff = now > span ? now - span : 0;
    warm->promote_segments(cutoff);
    for (const std::string& path : warm->take_promoted_segments()) {
        const int error = archive->append_segment(path);
        if (error == 0) continue;
        // Post-increment: error keeps the errno of the first failure only, while not_moved counts
        // every failure.
        if (out.not_moved++ == 0) out.error = error;
    }
    return out;
}

void StorageEngine::promotion_loop() {
    while (!stop_requested.load()) {
        (void)promote_old_segments();  // what stays is tried again next pass
        passes_.fetch_add(1);
        // Below 1 s the thread still waits one second: passes back to back would spin.
        const std::int64_t interval = std::max<std::int64_t>(promotion_interval.load(), 1);
        std::unique_lock lk(wait_mutex_);
        for (std::int64_t i = 0; i < interval && !stop_requested.load(); ++i) {
            wait_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_requested.load(); });
        }
    }
}

}  // namespace velmor::storage
