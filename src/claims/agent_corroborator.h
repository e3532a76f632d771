// Grades agent claims against what the daemon saw itself: a short sliding window
// of snapshots of freshly added graph edges, each claim scored against every
// snapshot in it. Also reports edges that aged out without any claim.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "claims/agent_claim.h"
#include "util/clock.h"

namespace velmor {

class AgentCorroborator {
public:
    // Scores at or above these grade a claim CORROBORATED, or name a possible match.
    static constexpr float kCorroborateScore = 0.85f;
    static constexpr float kPossibleMatchScore = 0.5f;
    // Eviction is by time and stops at the first recent snapshot; a snapshot stamped
    // in the future would hold everything behind it. This cap keeps the window bounded
    // whatever the timestamps are.
    static constexpr std::size_t kDefaultMaxSnapshots = 65536;

    explicit AgentCorroborator(std::uint32_t window_ms,
                               const util::Clock& clock = util::SystemClock::instance(),
                               std::size_t max_snapshots = kDefaultMaxSnapshots);

    AgentCorroborator(const AgentCorroborator&) = delete;
    AgentCorroborator& operator=(const AgentCorroborator&) = delete;

    // Called by the graph builder while it holds the graph's exclusive lock.
    void push_kernel_event(const KernelEventSnapshot& snapshot);

    // Sets status, match_confidence, conflict_type and one of the two edge ids.
    void corroborate(AgentClaim& claim);

    // Removes and returns, oldest first, the edge ids of snapshots older than the
    // window that no claim was attributed to. Empty until a socket claim was seen.
    std::vector<std::uint64_t> drain_unclaimed_events();

    // Set by the ingestion service on every accepted socket claim; never cleared.
    std::atomic<bool> claims_seen{false};

    std::uint32_t window_ms() const { return window_ms_; }
    std::size_t window_size() const;
    // Forgets every kernel event of the window (data wipe).
    void clear_window();

private:
    float score_candidate(const AgentClaim& claim, const KernelEventSnapshot& snapshot) const;
    ConflictType detect_conflict(const AgentClaim& claim, const KernelEventSnapshot& snapshot,
                                 bool has_candidate) const;
    void evict_old_events(std::uint64_t reference_ns);  // caller holds mutex_

    const std::uint32_t window_ms_;
    const util::Clock& clock_;
    const std::size_t max_snapshots_;
    mutable std::mutex mutex_;
    std::deque<KernelEventSnapshot> window_;
};

}  // namespace velmor
