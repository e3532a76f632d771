// Features of network participants (actor type 3): connection count, byte
// counts, remote port, and byte rates over a ten-second window per pid.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>

#include "normalization/feature_extractor.h"

namespace velmor::normalization {

class NetworkFeatureExtractor : public IFeatureExtractor {
public:
    struct PidWindow {
        struct Sample {
            std::uint64_t time_ns = 0;
            std::uint64_t bytes_received = 0;
            std::uint64_t bytes_sent = 0;
        };
        std::deque<Sample> samples;  // oldest first
    };

    SemanticCategory category() const override { return SemanticCategory::ResourceAccess; }
    FeatureMap extract(const UnifiedEvent& event) override;

    // Appends a sample and drops those more than 10 s older than it (one
    // exactly 10 s old stays).
    void record_sample(std::uint32_t pid, std::uint64_t time_ns, std::uint64_t bytes_received,
                       std::uint64_t bytes_sent);
    // Byte sums over the window divided by its span; 0 without two samples or
    // a positive span.
    void compute_rates(std::uint32_t pid, float& in_rate, float& out_rate) const;

    // Number of pids with a window; bounded by the pids seen within 10 s.
    std::size_t tracked_pids() const { return pid_windows_.size(); }

private:
    void forget_idle_pids(std::uint64_t now);

    // Only the graph builder's thread calls extract.
    std::unordered_map<std::uint32_t, PidWindow> pid_windows_;
    std::size_t sweep_at_ = 4096;
};

}  // namespace velmor::normalization
