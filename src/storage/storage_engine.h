// Owner of the on-disk tiers for edges that left the in-memory graph (warm,
// archive, summaries) and of the promotion thread that moves old warm segments
// into the archive. The pruner appends to its warm tier; queries read both tiers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "storage/archive_storage.h"
#include "storage/summarized_storage.h"
#include "storage/warm_storage.h"
#include "util/clock.h"

namespace velmor::storage {

class StorageEngine {
public:
    explicit StorageEngine(const std::string& base, const util::Clock& clock = util::SystemClock::instance());
    // Stops, then destroys the summary tier (which writes its file), the archive and the warm tier.
    ~StorageEngine();
    StorageEngine(const StorageEngine&) = delete;
    StorageEngine& operator=(const StorageEngine&) = delete;

    void start();
    void stop();
    bool is_running() const { return running.load(); }
    // One pass: archives every warm segment whose hour ended more than one
    // promotion interval ago. Those that could not be archived stay in the
    // warm tier for the next pass.
    struct Promotion {
        std::size_t not_moved = 0;
        int error = 0;  // why the first of them was not (an errno)
    };
    Promotion promote_old_segments();

    std::uint64_t get_warm_edge_count() const { return warm ? warm->get_edge_count() : 0; }
    std::uint64_t get_archive_segment_count() const { return archive ? archive->get_archived_segment_count() : 0; }
    std::uint64_t promotion_pass_count() const { return passes_.load(); }

    // Public: start-up, the pruner's set-up and queries reach the tiers directly.
    const std::string base_dir;
    std::unique_ptr<WarmStorage> warm;
    std::unique_ptr<ArchiveStorage> archive;
    std::unique_ptr<SummarizedStorage> summary;
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    // Seconds; written by start-up and the live reload, read once per cycle.
    std::atomic<std::int64_t> promotion_interval{3600};

private:
    void promotion_loop();

    const util::Clock& clock_;
    std::thread thread_;
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    std::atomic<std::uint64_t> passes_{0};
};

}  // namespace velmor::storage
