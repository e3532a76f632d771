// Finds relationships the collectors did not see directly: two processes
// contending for one CPU core within a short window, and a spawn named by the
// parent pid in an event's features. It only answers; the inference engine
// decides what becomes a graph edge.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "normalization/unified_event.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
}

namespace velmor::inference {

// "pid:1234" or "1234" to 1234 (the standard unsigned-long conversion: leading
// blanks and a sign accepted, stops at the first non-digit, one digit needed,
// a value beyond 64 bits fails). On success the value truncated to 32 bits is
// stored in `pid`; on failure `pid` is left as it was.
bool parse_actor_pid(const std::string& text, std::uint32_t& pid);

struct InferredRelationship {
    std::uint64_t source_id = 0;  // a process id: the core's holder, or the parent
    std::uint64_t target_id = 0;  // the process id of the event's source actor
    std::string relationship_type;  // "CONTENDS", "SPAWNS" (the engine also takes "BLOCKS", "FEEDS")
    float confidence = 0.0f;
    std::vector<std::string> evidence;  // supporting event ids
};

// A process seen on a core from `start_ns` for 50 ms.
struct CpuCoreEntry {
    std::uint32_t pid = 0;
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
};

class RelationshipExtractor {
public:
    explicit RelationshipExtractor(TemporalGraph& graph, const util::Clock& clock = util::SystemClock::instance());

    // detect_contention's results, then detect_spawns's.
    std::vector<InferredRelationship> extract(const normalization::UnifiedEvent& event);
    std::vector<InferredRelationship> detect_contention(const normalization::UnifiedEvent& event);
    std::vector<InferredRelationship> detect_spawns(const normalization::UnifiedEvent& event) const;

    // Entries held for a core (tests).
    std::size_t core_entry_count(std::uint32_t core) const;

private:
    // Entries are appended with the handling time, so they stay ordered by end
    // and expire from the front; a clock stepped back breaks the order, and
    // then one full sweep restores the exact "every expired entry" rule.
    struct CoreWindow {
        std::deque<CpuCoreEntry> entries;
        bool in_order = true;
    };

    TemporalGraph& graph_;  // kept for the engine's sake; nothing here reads it
    const util::Clock& clock_;
    std::unordered_map<std::uint32_t, CoreWindow> per_core_;
};

}  // namespace velmor::inference
