// A journal that cannot be loaded for want of memory: the start goes on with
// an empty journal, the file is kept aside whole with an ERROR naming why,
// and the next save starts a fresh file beside it. A program of its own: its
// allocator refuses any request from a set size on, while a test asks it to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "activity/activity_store.h"
#include "support/kept_copies.h"
#include "support/failing_allocation.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::activity {
namespace {

constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;

TEST(JournalAllocation, LoadThatRunsOutOfMemoryKeepsTheFileAsideAndStartsEmpty) {
    // 20,000 sessions: 1 MB of text, and a list of 2.2 MB to hold them.
    std::string text = R"({"app_sessions":[)";
    for (std::uint64_t i = 0; i < 20'000; ++i) {
        text += (i ? "," : "");
        text += R"({"app_name":"Editor","start_ms":)" + std::to_string(kNowMs - 100'000 + i) + "}";
    }
    text += "]}";
    ASSERT_LT(2 * text.size(), 20'000 * sizeof(AppSession));
    struct Case {
        const char* name;
        std::size_t refuse_from;
    } cases[] = {
        {"the file's text", text.size() / 2},
        {"the list of sessions", 2 * text.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::ManualClock clock(kNowMs * 1'000'000ULL);
        const std::string file = dir.write("activity.json", text);
        ActivityStore store(file, clock);
        testing::LogCapture log;
        {
            testing::FailingAllocations refusing(c.refuse_from);
            store.load();
        }
        EXPECT_NE(log.text().find("[ERROR] [ActivityStore] Journal " + file +
                                  " could not be read for want of memory (std::bad_alloc) \xE2\x80\x94 starting "
                                  "empty; kept as " + velmor::testing::only_copy(file)),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(store.inventory().session_count, 0u);
        EXPECT_EQ(testing::read_file(velmor::testing::only_copy(file)), text);
        EXPECT_FALSE(std::filesystem::exists(file));

        store.record_agent_claim({"c", "agent", "s", "FILE_WRITE", "/x", "", "SUCCESS", kNowMs});
        EXPECT_EQ(testing::read_file(velmor::testing::only_copy(file)), text);
        ActivityStore reread(file, clock);
        reread.load();
        EXPECT_EQ(reread.all_agent_claims().size(), 1u);
    }
}

}  // namespace
}  // namespace velmor::activity
