// Features of process events (spawn and exit): CPU time and parent from the
// process table, open descriptors, the spawn rate per pid, exit code and
// lifetime from the event's metadata.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "normalization/feature_extractor.h"

namespace velmor::normalization {

class ProcessFeatureExtractor : public IFeatureExtractor {
public:
    // proc_root is the process file system to read, "/proc" outside tests.
    explicit ProcessFeatureExtractor(std::string proc_root = "/proc");

    SemanticCategory category() const override { return SemanticCategory::ProcessSpawn; }
    bool handles(SemanticCategory c) const override {
        return c == SemanticCategory::ProcessSpawn || c == SemanticCategory::ProcessExit;
    }
    FeatureMap extract(const UnifiedEvent& event) override;

    // Outputs are written only on success. CPU time counts 100 ticks a second.
    bool read_proc_stat(std::uint32_t pid, std::uint64_t& cpu_time_ms, std::uint32_t& parent_pid,
                        std::uint64_t& user_ticks, std::uint64_t& system_ticks) const;
    // -1 when the descriptor folder cannot be opened.
    std::int32_t count_open_fds(std::uint32_t pid) const;
    // Records one spawn and answers how many of the pid's spawns lie within the
    // last minute (one exactly 60 s old still counts).
    float update_spawn_rate(std::uint32_t pid, std::uint64_t time_ns);

    // Number of pids with spawn history; bounded by the pids seen within a minute.
    std::size_t tracked_pids() const { return spawn_times_.size(); }

private:
    void forget_idle_pids(std::uint64_t now);

    std::string proc_root_;
    // Oldest first. Only the graph builder's thread calls extract.
    std::unordered_map<std::uint32_t, std::deque<std::uint64_t>> spawn_times_;
    std::size_t sweep_at_;
};

}  // namespace velmor::normalization
