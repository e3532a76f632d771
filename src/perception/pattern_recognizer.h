// Notices two processes interacting the same way again and again: three
// events of one kind (spawn, block, feed) between one source and one target
// within five seconds make a pattern, reported once for the engine's life.
#pragma once

#include <array>
#include <cstddef>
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
    // Pairs are swept first at this many, then whenever their number doubles
    // from what the last sweep kept; reported hashes are capped at the second.
    static constexpr std::size_t kFirstPairSweep = 4096;
    static constexpr std::size_t kMaxReported = 65536;
    static constexpr std::uint64_t kWindowNs = 5'000'000'000ULL;
    static constexpr std::uint32_t kMinOccurrences = 3;

    explicit PatternRecognizer(const util::Clock& clock = util::SystemClock::instance());

    // The patterns this event completed for the first time.
    std::vector<DetectedPattern> process_event(const normalization::UnifiedEvent& event);

    // Sizes of the two tables (tests of their bounds).
    std::size_t pair_count() const { return pair_windows_.size(); }
    std::size_t reported_count() const { return reported_.size(); }

private:
    // One pair's entries, oldest first from `head`, with a running count per
    // edge type so that a busy pair's event costs the same as a quiet one's.
    // A vector with a moving head, not a deque: a deque allocates a block of
    // half a kilobyte for the first entry, and most pairs hold one or two.
    struct PairWindow {
        std::vector<PatternEntry> entries;
        std::size_t head = 0;
        std::array<std::uint32_t, 4> counts{};

        std::size_t size() const { return entries.size() - head; }
        const PatternEntry& oldest() const { return entries[head]; }
        const PatternEntry& newest() const { return entries.back(); }
        void pop_oldest();
    };

    void sweep_pairs(std::uint64_t now, std::uint64_t keep_key);
    void remember_reported(std::uint64_t hash);

    const util::Clock& clock_;
    // key: source pid in the upper 32 bits, target pid in the lower 32.
    std::unordered_map<std::uint64_t, PairWindow> pair_windows_;
    std::unordered_set<std::uint64_t> reported_;
    std::deque<std::uint64_t> reported_order_;  // oldest report first
    std::size_t next_pair_sweep_ = kFirstPairSweep;
};

}  // namespace velmor::inference
