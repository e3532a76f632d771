// The graph builder writing to a log in immediate mode in a folder on disk,
// as the daemon runs it, with the log's group syncs counted: the rig of the
// durable-ingest benchmarks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "event_bus/event_bus.h"
#include "graph/graph_builder.h"
#include "normalization/feature_extractor_registry.h"
#include "wal/key_providers.h"
#include "wal/wal.h"

namespace velmor::bench {

struct DiskFolder {
    std::filesystem::path path;
    explicit DiskFolder(const std::string& stem) {
        // Next to the build, not in a memory file system: fsync must reach a disk.
        path = std::filesystem::current_path() / (stem + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~DiskFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    DiskFolder(const DiskFolder&) = delete;
    DiskFolder& operator=(const DiskFolder&) = delete;
};

class SyncedBuilder {
public:
    explicit SyncedBuilder(const std::filesystem::path& folder, std::uint64_t batch_size = 256)
        : log((folder / "velmor.wal").string(), 100, options(folder, syncs)), builder(graph, queue, log, batch_size) {
        log.chain_trusted = true;
        log.set_flush_mode(true);
        graph.restoring = false;
        builder.set_event_bus(&bus);
        builder.set_extractor_registry(&registry);
    }

    // Until `n` events are applied and their group synced; false after `limit`.
    bool wait_processed(std::uint64_t n, std::chrono::seconds limit = std::chrono::seconds(120)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (builder.events_processed.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::atomic<std::uint64_t> syncs{0};
    wal::Wal log;
    TemporalGraph graph{3600, 0.01f};
    ThreadSafeQueue<VelmorEvent> queue;
    event_bus::EventBus bus;
    normalization::FeatureExtractorRegistry registry;
    GraphBuilder builder;

private:
    static wal::WalOptions options(const std::filesystem::path& folder, std::atomic<std::uint64_t>& syncs) {
        wal::WalOptions o;
        o.key_provider = std::make_unique<wal::FileKeyProvider>((folder / "key").string());
        o.before_group_sync = [&syncs] { syncs.fetch_add(1); };
        return o;
    }
};

}  // namespace velmor::bench
