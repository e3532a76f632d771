// What a data wipe clears in the claim service and the corroborator: claims
// queued and not yet graded, and the window of kernel events, while the
// service still stops cleanly and takes new claims afterwards.
#include <gtest/gtest.h>

#include "ingestion_fixture.h"
#include "platform/exe_path.h"

namespace velmor {
namespace {

using testing::IngestionRig;

AgentClaim queued_claim() {
    AgentClaim c;
    c.agent_id = "agent";
    c.agent_session_id = "wiped-session";
    c.claim_type = ClaimType::FILE_WRITE;
    c.claimed_action.path = "/srv/before-wipe.txt";
    return c;
}

TEST(ClaimWipe, QueuedClaimsAreDroppedAndTheServiceGoesOn) {
    IngestionRig r({platform::exe_path(::getpid()).value_or("")});
    std::string error;
    for (int i = 0; i < 3; ++i) ASSERT_NE(r.service->submit_claim(queued_claim(), r.self(), error), "") << error;
    ASSERT_EQ(r.service->queued_claims(), 3u);

    r.service->clear_queued_claims();
    EXPECT_EQ(r.service->queued_claims(), 0u);

    // A claim after the wipe is graded and listed; the stop mark still ends the worker.
    AgentClaim after = queued_claim();
    after.agent_session_id = "after-wipe";
    ASSERT_NE(r.service->submit_claim(after, r.self(), error), "") << error;
    r.service->start();
    r.service->stop();
    const auto listed = r.service->query_claims("", 0, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].agent_session_id, "after-wipe");
}

// The worker and the clear both take claims off the queue: each is counted off once.
TEST(ClaimWipe, ClearingWhileTheWorkerRunsKeepsTheCountRight) {
    IngestionRig r({platform::exe_path(::getpid()).value_or("")});
    r.service->start();
    std::string error;
    for (int i = 0; i < 50; ++i) r.service->submit_claim(queued_claim(), r.self(), error);
    r.service->clear_queued_claims();
    r.service->stop();
    EXPECT_EQ(r.service->queued_claims(), 0u);
    EXPECT_LE(r.service->query_claims("", 0, "").size(), 50u);
}

TEST(ClaimWipe, CorroboratorWindowIsEmptied) {
    IngestionRig r;
    for (std::uint64_t i = 1; i <= 4; ++i) {
        KernelEventSnapshot s;
        s.edge_id = i;
        s.timestamp_ns = r.clock.now_ns();
        r.corroborator.push_kernel_event(s);
    }
    ASSERT_EQ(r.corroborator.window_size(), 4u);
    r.corroborator.clear_window();
    EXPECT_EQ(r.corroborator.window_size(), 0u);
}

}  // namespace
}  // namespace velmor
