// Memory running out partway through a replay: the walk ends at that frame as
// at a structural break, what came before stays applied, the graph's lock is
// let go, and the file is named for start-up to keep aside. A failure in an
// older generation names the log after it too, which was not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "graph/temporal_graph.h"
#include "log_frames.h"
#include "support/failing_allocation.h"
#include "support/log_capture.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
using velmor::testing::FailingAllocations;

class ReplayOutOfMemoryTest : public ::testing::Test, public LogFixture {};

TEST_F(ReplayOutOfMemoryTest, TheWalkEndsAtTheFrameAndTheFileIsNamedBroken) {
    // Frames of about 120 bytes; the log rotates once it passes 400, so frames
    // 1 to 4 go to ".1" and the rest to the log (a frame with long names, 2,
    // makes ".1" full earlier).
    struct Case {
        const char* name;
        std::uint64_t failing_seq;  // its names are long enough to need memory that is not there
        bool in_previous_generation;
    };
    const Case cases[] = {
        {"in the log", 5, false},
        {"in the previous generation", 2, true},
    };
    constexpr std::size_t kLongName = 64 << 10;
    constexpr std::size_t kFailFrom = 32 << 10;  // far above any allocation of the short records or a log line
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(log);
        std::filesystem::remove(log + kRotatedSuffix);
        {
            auto wal = open(0, 400);
            for (std::uint64_t seq = 1; seq <= 7; ++seq) {
                CausalEdge e;
                e.src_id = (100ULL << 32) | seq;
                e.dst_id = (200ULL << 32) | seq;
                e.start_ts = 1000 + seq;
                e.metadata = seq;
                const std::string suffix = seq == c.failing_seq ? std::string(kLongName, 'n') : "";
                wal->log_add_edge(e, "src" + suffix, "dst" + suffix);
            }
        }
        const auto previous = seqs_of(log + kRotatedSuffix);
        ASSERT_FALSE(previous.empty());
        ASSERT_EQ(std::count(previous.begin(), previous.end(), c.failing_seq) == 1, c.in_previous_generation);

        TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
        auto k = keys();
        std::optional<FailingAllocations> short_of_memory;
        ReplayOptions o;
        o.from_position = 1;
        // Memory runs short just as the frame is applied: its names cannot be held.
        o.progress = [&](std::uint64_t seq, std::uint64_t) {
            if (seq == c.failing_seq) short_of_memory.emplace(kFailFrom);
        };
        velmor::testing::LogCapture lines;
        ReplayResult r = replay_log(log, g, *k, o).result;
        const bool failed = short_of_memory.has_value();
        short_of_memory.reset();
        ASSERT_TRUE(failed);
        const std::string read = c.in_previous_generation ? log + kRotatedSuffix : log;
        EXPECT_EQ(lines.count("[ERROR] [Wal] Replay of " + read + " ended at sequence " +
                              std::to_string(c.failing_seq) + ": out of memory while replaying (std::bad_alloc)"),
                  1u)
            << lines.text();

        ASSERT_EQ(r.breaks.size(), 1u);
        EXPECT_EQ(r.breaks[0].seq, c.failing_seq);
        EXPECT_EQ(r.breaks[0].kind, "truncation");
        EXPECT_EQ(r.breaks[0].message, "out of memory while replaying (std::bad_alloc)");
        EXPECT_FALSE(r.ok);
        const std::vector<std::string> broken =
            c.in_previous_generation ? std::vector<std::string>{log + kRotatedSuffix, log} : std::vector<std::string>{log};
        EXPECT_EQ(r.broken_files, broken);
        std::vector<std::uint64_t> applied;
        for (const auto& [id, e] : g.edges) applied.push_back(e.metadata);
        std::sort(applied.begin(), applied.end());
        std::vector<std::uint64_t> before;
        for (std::uint64_t seq = 1; seq < c.failing_seq; ++seq) before.push_back(seq);
        EXPECT_EQ(applied, before) << "what came before the failure stays applied, nothing after it";
        EXPECT_TRUE(g.mutex.try_lock()) << "the graph's lock is let go";
        g.mutex.unlock();
    }
}

}  // namespace
}  // namespace velmor::wal
