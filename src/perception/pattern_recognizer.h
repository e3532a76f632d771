// Notices two processes interacting the same way again and again: three
// events of one kind (spawn, block, feed) between one source and one target
// within five seconds make a pattern, reported once for the engine's life.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph_records.h"
#include "normalization/unified_event.h"
#include "util/clock.h"

namespace velmor::inference {

struct PatternEntry {
    std::uint64_t time_ns = 0;
    EdgeType edge_type = EdgeType::SPAWNS;
    std::uint64_t source_pid = 0;
    std::uint64_t target_pid = 0;
};

struct DetectedPattern {
    std::string name;  // "pattern_" + the hash in lower-case hex, no leading zeros
    std::uint64_t structural_hash = 0;
    std::uint32_t occurrence_count = 0;
    std::vector<std::uint64_t> pids;  // distinct pids of the pair's window
};

// FNV-1a over three whole 64-bit words: source, target, type.
std::uint64_t compute_structural_hash(std::uint64_t source, std::uint64_t target, EdgeType type);
std::string pattern_name_from_hash(std::uint64_t hash);

class PatternRecognizer {
public:
    explicit PatternRecognizer(const util::Clock& clock = util::SystemClock::instance());

    // The patterns this event completed for the first time.
    std::vector<DetectedPattern> process_event(const normalization::UnifiedEvent& event);

    // Sizes of the two tables (tests of their bounds).
    std::size_t pair_count() const { return pair_windows_.size(); }
    std::size_t reported_count() const { return reported_.size(); }

private:
    const util::Clock& clock_;
    // key: source pid in the upper 32 bits, target pid in the lower 32.
    std::unordered_map<std::uint64_t, std::deque<PatternEntry>> pair_windows_;
    std::unordered_set<std::uint64_t> reported_;
};

}  // namespace velmor::inference
