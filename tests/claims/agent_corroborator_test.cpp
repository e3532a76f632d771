// Grading claims against a window of observed edges, and what ages out of it.
#include "claims/agent_corroborator.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace velmor {
namespace {

// Nanoseconds per millisecond; snapshot and claim times are in nanoseconds.
constexpr std::uint64_t kMs = 1'000'000ULL;
// A fixed base time in nanoseconds. Every case is an offset from it, and the manual clock starts
// there.
constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ULL;

KernelEventSnapshot snap(std::uint64_t edge_id, std::uint64_t t, std::uint32_t pid, std::uint64_t key,
                         EdgeType type = EdgeType::FEEDS, bool failed = false) {
    KernelEventSnapshot s;
    s.edge_id = edge_id;
    s.timestamp_ns = t;
    s.src_pid = pid;
    // The destination pid is always one above the source, so the two never coincide.
    s.dst_pid = pid + 1;
    s.resource_key = key;
    s.edge_type = type;
    s.failed = failed;
    return s;
}

AgentClaim claim(ClaimType type, std::uint64_t t, std::uint32_t pid, std::string inode, ClaimedOutcome outcome) {
    AgentClaim c;
    c.claim_id = "c-1";
    c.agent_id = "agent";
    c.claim_type = type;
    // The window comes from the type, as a real claim's would: 500 ms for the file claims below.
    c.window_ms = claim_type_window_ms(type);
    c.reported_at_ns = t;
    c.claimed_action.pid = pid;
    c.claimed_action.inode = std::move(inode);
    c.claimed_outcome = outcome;
    return c;
}

// Expected result of one grading. In the table, at most one of the corroborating and possible ids
// is non-zero.
struct Grade {
    ClaimStatus status;
    float confidence;
    ConflictType conflict;
    std::uint64_t corroborating;
    std::uint64_t possible;
};

struct Case {
    const char* name;
    std::vector<KernelEventSnapshot> window;
    AgentClaim claim;
    Grade expect;
};

using CT = ClaimType;
using CO = ClaimedOutcome;
using CS = ClaimStatus;
using CF = ConflictType;

// A conflict costs its share of the score. A wrong inode on a write drops the 0.4 file share,
// leaving 0.6. A wrong pid drops the 0.3 pid share, leaving 0.3. A failed syscall under a claimed
// success drops the 0.1 outcome share, leaving 0.9. The failed syscall is the conflict reported
// even when the pid also differs, which leaves only time's 0.2.
TEST(AgentCorroborator, GradesClaimsAgainstTheWindow) {
    const auto write = [](std::uint64_t t, std::uint32_t pid, std::string inode, CO o) {
        return claim(CT::FILE_WRITE, t, pid, std::move(inode), o);
    };
    // The confidences fit these shares: 0.2 for time, 0.3 for pid, 0.4 for a file match, and 0.1
    // for an outcome that holds (0.05 when unknown). The time share falls linearly to 0 at the
    // window edge: an edge 10 ms from a 500 ms claim gives 0.2*(1-10/500)=0.196, so 0.996.
    // Conflict-free scores of 0.9 and up come back CORROBORATED; 0.8 and below stay REPORTED, with
    // the edge as a possible match.
    const Case cases[] = {
        {"empty window", {}, write(kT0, 42, "77", CO::SUCCESS), {CS::REPORTED, 0.0f, CF::NONE, 0, 0}},
        {"full match", {snap(5, kT0, 42, 77)}, write(kT0, 42, "77", CO::SUCCESS),
         {CS::CORROBORATED, 1.0f, CF::NONE, 5, 0}},
        {"full match, outcome unknown", {snap(5, kT0, 42, 77)}, write(kT0, 42, "77", CO::UNKNOWN),
         {CS::CORROBORATED, 0.95f, CF::NONE, 5, 0}},
        {"no pid: possible match", {snap(5, kT0, 42, 77)}, write(kT0, 0, "77", CO::SUCCESS),
         {CS::REPORTED, 0.7f, CF::NONE, 0, 5}},
        {"pid only", {snap(5, kT0, 42, 77)}, claim(CT::GENERIC, kT0, 42, "", CO::SUCCESS),
         {CS::REPORTED, 0.6f, CF::NONE, 0, 5}},
        {"time and unknown outcome only", {snap(5, kT0, 42, 77)}, claim(CT::GENERIC, kT0, 0, "", CO::UNKNOWN),
         {CS::REPORTED, 0.25f, CF::NONE, 0, 0}},
        {"half the window away halves the time share", {snap(5, kT0 + 250 * kMs, 42, 77)},
         write(kT0, 42, "77", CO::SUCCESS), {CS::CORROBORATED, 0.9f, CF::NONE, 5, 0}},
        {"file share needs a file claim", {snap(5, kT0, 42, 77)}, claim(CT::NETWORK, kT0, 42, "77", CO::SUCCESS),
         {CS::REPORTED, 0.6f, CF::NONE, 0, 5}},
        {"inode text must equal the key's decimal text", {snap(5, kT0, 42, 77)},
         claim(CT::FILE_READ, kT0, 42, "077", CO::SUCCESS), {CS::REPORTED, 0.6f, CF::NONE, 0, 5}},
        {"claimed failure that failed", {snap(5, kT0, 42, 77, EdgeType::FEEDS, true)},
         write(kT0, 42, "77", CO::FAILURE), {CS::CORROBORATED, 1.0f, CF::NONE, 5, 0}},
        {"wrong pid", {snap(5, kT0, 42, 77)}, claim(CT::GENERIC, kT0, 43, "", CO::SUCCESS),
         {CS::CONTRADICTED, 0.3f, CF::WRONG_PID, 0, 5}},
        {"wrong inode", {snap(5, kT0, 42, 77)}, write(kT0, 42, "78", CO::SUCCESS),
         {CS::CONTRADICTED, 0.6f, CF::WRONG_INODE, 0, 5}},
        {"wrong inode with no pid on either side", {snap(5, kT0, 0, 77)}, write(kT0, 0, "78", CO::SUCCESS),
         {CS::CONTRADICTED, 0.3f, CF::WRONG_INODE, 0, 5}},
        {"other inode on a read is no conflict", {snap(5, kT0, 42, 77)},
         claim(CT::FILE_READ, kT0, 42, "78", CO::SUCCESS), {CS::REPORTED, 0.6f, CF::NONE, 0, 5}},
        {"a wait address is not a file", {snap(5, kT0, 42, 0xdead, EdgeType::BLOCKS)},
         write(kT0, 42, "78", CO::SUCCESS), {CS::REPORTED, 0.6f, CF::NONE, 0, 5}},
        {"syscall failed", {snap(5, kT0, 42, 77, EdgeType::FEEDS, true)}, write(kT0, 42, "77", CO::SUCCESS),
         {CS::CONTRADICTED, 0.9f, CF::SYSCALL_FAILED, 0, 5}},
        {"syscall failed wins over wrong pid", {snap(5, kT0, 42, 77, EdgeType::FEEDS, true)},
         claim(CT::GENERIC, kT0, 43, "", CO::SUCCESS), {CS::CONTRADICTED, 0.2f, CF::SYSCALL_FAILED, 0, 5}},
        {"outside the claim's window", {snap(5, kT0 + 501 * kMs, 42, 77)}, write(kT0, 42, "77", CO::SUCCESS),
         {CS::REPORTED, 0.0f, CF::NONE, 0, 0}},
        {"window edge still scores", {snap(5, kT0 - 500 * kMs, 42, 77)}, write(kT0, 42, "77", CO::SUCCESS),
         {CS::REPORTED, 0.8f, CF::NONE, 0, 5}},
        {"claim without time matches nothing", {snap(5, kT0, 42, 77)}, write(0, 42, "77", CO::SUCCESS),
         {CS::REPORTED, 0.0f, CF::NONE, 0, 0}},
        {"best score wins", {snap(5, kT0, 9, 1), snap(6, kT0 + 10 * kMs, 42, 77)}, write(kT0, 42, "77", CO::SUCCESS),
         {CS::CORROBORATED, 0.996f, CF::NONE, 6, 0}},
        {"equal scores: earliest wins", {snap(5, kT0 - 100 * kMs, 42, 77), snap(6, kT0 + 100 * kMs, 42, 77)},
         write(kT0, 42, "77", CO::SUCCESS), {CS::CORROBORATED, 0.96f, CF::NONE, 5, 0}},
        {"longer window of a spawn claim", {snap(5, kT0 + 1500 * kMs, 42, 0, EdgeType::SPAWNS)},
         claim(CT::PROCESS_SPAWN, kT0, 42, "", CO::SUCCESS), {CS::REPORTED, 0.5f, CF::NONE, 0, 5}},
    };
    // Each case gets its own clock and a 5000 ms corroborator, so no snapshot carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ManualClock clock(kT0);
        AgentCorroborator corroborator(5000, clock);
        for (const auto& s : c.window) corroborator.push_kernel_event(s);
        // Graded on a copy so the const table stays untouched.
        AgentClaim graded = c.claim;
        corroborator.corroborate(graded);
        EXPECT_EQ(graded.status, c.expect.status);
        EXPECT_NEAR(graded.match_confidence, c.expect.confidence, 1e-4);
        EXPECT_EQ(graded.conflict_type, c.expect.conflict);
        EXPECT_EQ(graded.corroborating_event_id, c.expect.corroborating);
        EXPECT_EQ(graded.possible_match_id, c.expect.possible);
    }
}

// With an empty window, ids left over from an earlier grading must still be reset to 0.
TEST(AgentCorroborator, RegradingClearsStaleIds) {
    testing::ManualClock clock(kT0);
    AgentCorroborator corroborator(5000, clock);
    AgentClaim c = claim(ClaimType::FILE_WRITE, kT0, 42, "77", ClaimedOutcome::SUCCESS);
    c.corroborating_event_id = 99;
    c.possible_match_id = 98;
    corroborator.corroborate(c);
    EXPECT_EQ(c.corroborating_event_id, 0u);
    EXPECT_EQ(c.possible_match_id, 0u);
}

// With a 1000 ms window, a snapshot goes only once it is more than 1000 ms older than the newest
// one pushed. Snapshot 1 survives the push at +1000 ms and leaves at +1001 ms, leaving 2, 3 and 4.
TEST(AgentCorroborator, PushEvictsByTheNewestObservationOnly) {
    testing::ManualClock clock(kT0);
    AgentCorroborator corroborator(1000, clock);
    corroborator.push_kernel_event(snap(1, kT0, 1, 0));
    corroborator.push_kernel_event(snap(2, kT0 + 500 * kMs, 1, 0));
    corroborator.push_kernel_event(snap(3, kT0 + 1000 * kMs, 1, 0));  // exactly the window: 1 stays
    EXPECT_EQ(corroborator.window_size(), 3u);
    corroborator.push_kernel_event(snap(4, kT0 + 1001 * kMs, 1, 0));  // 1 is now more than 1000 ms old
    EXPECT_EQ(corroborator.window_size(), 3u);

    // Eviction stops at the first recent snapshot, even if older ones follow it.
    corroborator.push_kernel_event(snap(5, kT0 + 100 * kMs, 1, 0));
    // The late push at +100 ms adds a fourth entry and evicts nothing.
    EXPECT_EQ(corroborator.window_size(), 4u);

    // A snapshot without a time is judged against now.
    clock.set_now_ns(kT0 + 60'000 * kMs);
    // With now 60 s past the base, every held snapshot is more than 1000 ms old. The window ends
    // empty, the timeless push included.
    corroborator.push_kernel_event(snap(6, 0, 1, 0));
    EXPECT_EQ(corroborator.window_size(), 0u);
}

TEST(AgentCorroborator, FutureStampedSnapshotCannotGrowTheWindowWithoutBound) {
    testing::ManualClock clock(kT0);
    // The third argument caps the window at 8 snapshots, whatever their times.
    AgentCorroborator corroborator(1000, clock, /*max_snapshots=*/8);
    // Stamped an hour ahead, this oldest entry never becomes old enough, so time eviction stops at
    // it.
    corroborator.push_kernel_event(snap(1, kT0 + 3'600'000 * kMs, 1, 0));  // an hour ahead: blocks eviction
    std::size_t largest = 0;
    for (std::uint64_t i = 0; i < 100; ++i) {
        // Pushes 2000 ms apart, so each is older than the 1000 ms window relative to the next.
        corroborator.push_kernel_event(snap(10 + i, kT0 + i * 2000 * kMs, 1, 0));
        largest = std::max(largest, corroborator.window_size());
    }
    // While the future snapshot sits at the front, the cap, not time, bounds the window.
    EXPECT_EQ(largest, 8u);
    // Once the cap dropped the blocking snapshot, time eviction works again.
    EXPECT_EQ(corroborator.window_size(), 1u);

    AgentClaim c = claim(ClaimType::GENERIC, kT0 + 99 * 2000 * kMs, 1, "", ClaimedOutcome::SUCCESS);
    corroborator.corroborate(c);
    // The last snapshot pushed is 10+99 = 109, at the claim's exact time. A GENERIC claim with
    // only a matching pid reaches just a possible match.
    EXPECT_EQ(c.possible_match_id, 109u);
}

TEST(AgentCorroborator, CorroborateEvictsRelativeToTheClaim) {
    testing::ManualClock clock(kT0);
    AgentCorroborator corroborator(1000, clock);
    corroborator.push_kernel_event(snap(1, kT0, 1, 0));
    corroborator.push_kernel_event(snap(2, kT0 + 900 * kMs, 1, 0));
    // The claim is at +1500 ms. Snapshot 1, at the base, is 1500 ms before it and goes; snapshot
    // 2, at +900 ms, is 600 ms before it and stays.
    AgentClaim c = claim(ClaimType::GENERIC, kT0 + 1500 * kMs, 0, "", ClaimedOutcome::UNKNOWN);
    corroborator.corroborate(c);
    EXPECT_EQ(corroborator.window_size(), 1u);
}

TEST(AgentCorroborator, DrainReportsOnlyAgedUnattributedEdgesAfterFirstSocketClaim) {
    testing::ManualClock clock(kT0);
    AgentCorroborator corroborator(1000, clock);
    // Snapshot 1 matches the claim below; snapshots 2 and 3 match none.
    corroborator.push_kernel_event(snap(1, kT0, 42, 77));
    corroborator.push_kernel_event(snap(2, kT0 + 10 * kMs, 7, 0));
    corroborator.push_kernel_event(snap(3, kT0 + 20 * kMs, 8, 0));
    AgentClaim c = claim(ClaimType::FILE_WRITE, kT0, 42, "77", ClaimedOutcome::SUCCESS);
    corroborator.corroborate(c);
    ASSERT_EQ(c.status, ClaimStatus::CORROBORATED);

    clock.set_now_ns(kT0 + 5000 * kMs);
    // Draining reports nothing until claims_seen is set, which an accepted socket claim does.
    EXPECT_TRUE(corroborator.drain_unclaimed_events().empty()) << "no socket claim yet";
    EXPECT_EQ(corroborator.window_size(), 3u) << "aged snapshots stay until pushes evict them";

    corroborator.claims_seen = true;
    clock.set_now_ns(kT0 + 1015 * kMs);  // cutoff kT0 + 15 ms: only edge 2 is old and unclaimed
    EXPECT_EQ(corroborator.drain_unclaimed_events(), (std::vector<std::uint64_t>{2}));
    clock.set_now_ns(kT0 + 5000 * kMs);
    // Edge 2 was removed by the first drain, so only edge 3, now past the cutoff, is returned. The
    // third drain finds nothing left.
    EXPECT_EQ(corroborator.drain_unclaimed_events(), (std::vector<std::uint64_t>{3}));
    EXPECT_TRUE(corroborator.drain_unclaimed_events().empty());
    EXPECT_EQ(corroborator.window_size(), 1u) << "the attributed edge is never drained";
}

}  // namespace
}  // namespace velmor
