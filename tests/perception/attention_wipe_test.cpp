// The attention engine after a data wipe: scores, priorities and history are
// forgotten, so the history file saved later is empty, and scoring goes on.
#include <gtest/gtest.h>

#include "event_bus/event_bus.h"
#include "normalization/unified_event.h"
#include "perception/attention_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::attention {
namespace {

// Builds a DataFlow "write" event from actor "pid:12", which is scored three times and then once
// more after the wipe.
normalization::UnifiedEvent seen_event() {
    normalization::UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(normalization::SemanticCategory::DataFlow);
    event.set_operation("write");
    event.set_source_actor({0, "pid:12", "secret-tool", {}});
    return event;
}

TEST(AttentionWipe, ClearAllForgetsScoresPrioritiesAndHistory) {
    testing::TempDir dir;
    testing::ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine{bus, clock};
    for (int i = 0; i < 3; ++i) engine.score_event(seen_event());
    ASSERT_FALSE(engine.history().empty());
    ASSERT_FALSE(engine.get_top_priorities(10).empty());

    // clear_all empties the history, the priority queue and the backlog in one call.
    engine.clear_all();
    EXPECT_TRUE(engine.history().empty());
    EXPECT_TRUE(engine.get_top_priorities(10).empty());
    EXPECT_TRUE(engine.get_backlog().empty());
    const std::string path = dir.file("attention_history.json");
    ::testing::internal::CaptureStdout();
    engine.save_attention_history(path);
    ::testing::internal::GetCapturedStdout();
    // The saved history file then contains exactly "[]".
    EXPECT_EQ(testing::read_file(path), "[]");

    // The engine keeps working after the wipe: the next score is recorded, and the history holds
    // just that one entry.
    engine.score_event(seen_event());
    EXPECT_EQ(engine.history().size(), 1u);
}

}  // namespace
}  // namespace velmor::attention
