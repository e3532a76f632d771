// Claim grading. Scores add up from independent shares (file 0.4, process 0.3,
// time 0.2, outcome 0.1), so a full match is 1.0 and a bare time match is weak.
#include "claims/agent_corroborator.h"

#include <algorithm>
#include <string>

namespace velmor {

namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000ULL;

// True when `earlier` lies more than `span_ns` before `reference`. Unsigned
// times: a snapshot stamped after the reference is never "before" it.
bool more_than_before(std::uint64_t earlier, std::uint64_t reference, std::uint64_t span_ns) {
    // The first test keeps the unsigned subtraction from wrapping. Example: earlier 10, reference
    // 5 gives false, not a huge gap.
    return earlier < reference && reference - earlier > span_ns;
}

// Text against decimal: "0042" never matches key 42. An empty inode or a zero key never matches.
bool inode_matches(const std::string& inode, std::uint64_t resource_key) {
    return !inode.empty() && resource_key != 0 && inode == std::to_string(resource_key);
}

}  // namespace

// A cap of 0 is raised to 1, so the window always keeps the newest snapshot.
AgentCorroborator::AgentCorroborator(std::uint32_t window_ms, const util::Clock& clock,
                                     std::size_t max_snapshots)
    : window_ms_(window_ms), clock_(clock), max_snapshots_(std::max<std::size_t>(max_snapshots, 1)) {}

std::size_t AgentCorroborator::window_size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return window_.size();
}

void AgentCorroborator::clear_window() {
    std::lock_guard<std::mutex> lock(mutex_);
    window_.clear();
}

// Time eviction stops at the first snapshot still in span. The size cap then drops the oldest,
// whatever their times.
void AgentCorroborator::evict_old_events(std::uint64_t reference_ns) {
    const std::uint64_t span = static_cast<std::uint64_t>(window_ms_) * kNsPerMs;
    while (!window_.empty() && more_than_before(window_.front().timestamp_ns, reference_ns, span)) {
        window_.pop_front();
    }
    while (window_.size() > max_snapshots_) window_.pop_front();
}

void AgentCorroborator::push_kernel_event(const KernelEventSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mutex_);
    window_.push_back(snapshot);
    // An unstamped snapshot is evicted against the clock's time instead.
    evict_old_events(snapshot.timestamp_ns != 0 ? snapshot.timestamp_ns : clock_.now_ns());
}

// Example: a file write with matching inode (0.4) and pid (0.3), 250 ms off in a 500 ms window
// (closeness 0.5 → 0.1), SUCCESS against a non-failed edge (0.1). That gives 0.9, enough to
// corroborate.
float AgentCorroborator::score_candidate(const AgentClaim& claim, const KernelEventSnapshot& snapshot) const {
    const std::uint64_t t_claim = claim.reported_at_ns;
    const std::uint64_t t_snap = snapshot.timestamp_ns;
    const std::uint64_t dt = t_claim > t_snap ? t_claim - t_snap : t_snap - t_claim;
    const std::uint64_t window_ns = static_cast<std::uint64_t>(claim.window_ms) * kNsPerMs;
    // A zero score can never beat best_score, so out-of-window snapshots are never picked.
    if (dt > window_ns) return 0.0f;

    float score = 0.0f;
    if (is_file_claim(claim.claim_type) && inode_matches(claim.claimed_action.inode, snapshot.resource_key)) {
        score = 0.4f;
    }
    if (claim.claimed_action.pid != 0 && claim.claimed_action.pid == snapshot.src_pid) score += 0.3f;
    // A zero window avoids division by zero; dt is then 0 and the time share is skipped.
    if (window_ns != 0) {
        const double closeness = 1.0 - static_cast<double>(dt) / static_cast<double>(window_ns);
        score += 0.2f * static_cast<float>(std::max(0.0, closeness));
    }
    // An outcome the agent did not state earns half the outcome share.
    if (claim.claimed_outcome == ClaimedOutcome::UNKNOWN) {
        score += 0.05f;
    } else if ((claim.claimed_outcome == ClaimedOutcome::SUCCESS) != snapshot.failed) {
        score += 0.1f;
    }
    return std::min(score, 1.0f);
}

ConflictType AgentCorroborator::detect_conflict(const AgentClaim& claim, const KernelEventSnapshot& snapshot,
                                                bool has_candidate) const {
    const bool claims_success = claim.claimed_outcome == ClaimedOutcome::SUCCESS;
    if (!has_candidate) return claims_success ? ConflictType::SYSCALL_ABSENT : ConflictType::NONE;

    // A failed syscall is reported before any pid mismatch.
    if (claims_success && snapshot.failed) return ConflictType::SYSCALL_FAILED;

    const std::uint32_t claimed_pid = claim.claimed_action.pid;
    // A pid counts as wrong only when both sides know it.
    if (claimed_pid != 0 && snapshot.src_pid != 0 && claimed_pid != snapshot.src_pid) {
        return ConflictType::WRONG_PID;
    }
    // Only a FEEDS edge carries a file identity (inode or pipe id) in its resource
    // key; a wait address or a packed pair says nothing about which file was written.
    const std::string& inode = claim.claimed_action.inode;
    // Equal pids are required, so an inode mismatch is charged only to the claimed process.
    if (claim.claim_type == ClaimType::FILE_WRITE && claimed_pid == snapshot.src_pid &&
        snapshot.edge_type == EdgeType::FEEDS && !inode.empty() && snapshot.resource_key != 0 &&
        inode != std::to_string(snapshot.resource_key)) {
        return ConflictType::WRONG_INODE;
    }
    return ConflictType::NONE;
}

void AgentCorroborator::corroborate(AgentClaim& claim) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Eviction is measured from the claim's own time, not from the newest snapshot.
    evict_old_events(claim.reported_at_ns != 0 ? claim.reported_at_ns : clock_.now_ns());

    // The grade is computed afresh; ids from an earlier grading must not survive it.
    claim.corroborating_event_id = 0;
    claim.possible_match_id = 0;

    const std::uint64_t claim_window_ns = static_cast<std::uint64_t>(claim.window_ms) * kNsPerMs;
    KernelEventSnapshot* best = nullptr;
    float best_score = 0.0f;
    for (auto& snapshot : window_) {
        // Skips snapshots too far before the claim; later ones are bounded by score_candidate's
        // distance check.
        if (more_than_before(snapshot.timestamp_ns, claim.reported_at_ns, claim_window_ns)) continue;
        const float score = score_candidate(claim, snapshot);
        if (score > best_score) {  // strict: of equal scores the earliest wins
            best_score = score;
            best = &snapshot;
        }
    }

    if (best == nullptr) {
        // Nothing observed is not a contradiction: the collector may simply not see it.
        claim.status = ClaimStatus::REPORTED;
        claim.match_confidence = 0.0f;
        claim.conflict_type = ConflictType::NONE;
        return;
    }

    claim.match_confidence = best_score;
    claim.conflict_type = detect_conflict(claim, *best, /*has_candidate=*/true);
    // A conflict outranks any score: the claim is CONTRADICTED even at 0.9.
    if (claim.conflict_type != ConflictType::NONE) {
        claim.status = ClaimStatus::CONTRADICTED;
        claim.possible_match_id = best->edge_id;
    } else if (best_score >= kCorroborateScore) {
        claim.status = ClaimStatus::CORROBORATED;
        claim.corroborating_event_id = best->edge_id;
        // Marks the snapshot so drain_unclaimed_events does not report it.
        best->attributed_claim_id = claim.claim_id;
    } else {
        claim.status = ClaimStatus::REPORTED;
        // Scores from 0.5 up to 0.85 keep REPORTED but name the edge.
        if (best_score >= kPossibleMatchScore) claim.possible_match_id = best->edge_id;
    }
}

std::vector<std::uint64_t> AgentCorroborator::drain_unclaimed_events() {
    std::vector<std::uint64_t> ids;
    // Before any socket claim arrives it returns at once, without taking the lock; snapshots then
    // leave only by eviction.
    if (!claims_seen.load()) return ids;

    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = clock_.now_ns();
    const std::uint64_t span = static_cast<std::uint64_t>(window_ms_) * kNsPerMs;
    // Clamped so an early clock gives cutoff 0 instead of wrapping.
    const std::uint64_t cutoff = now > span ? now - span : 0;
    auto aged_unclaimed = [cutoff](const KernelEventSnapshot& s) {
        return s.timestamp_ns < cutoff && s.attributed_claim_id.empty();
    };
    for (const auto& snapshot : window_) {
        if (aged_unclaimed(snapshot)) ids.push_back(snapshot.edge_id);
    }
    if (!ids.empty()) {
        // The same predicate erases exactly the reported snapshots; ids come out in window order.
        window_.erase(std::remove_if(window_.begin(), window_.end(), aged_unclaimed), window_.end());
    }
    return ids;
}

}  // namespace velmor
