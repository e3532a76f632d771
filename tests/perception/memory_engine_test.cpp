// The memory engine's table and history: ids, links, closing, queries,
// similarity, imports and the bounds that keep both from growing forever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/memory_engine.h"
#include "support/manual_clock.h"

namespace velmor::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::ManualClock;

// Builds an importable episode whose title names its id; entity ids and status default to none and
// 0.
Episode engine_episode_with(std::uint64_t id, std::vector<std::uint64_t> entity_ids = {}, std::int32_t status = 0) {
    Episode e;
    e.id = id;
    e.title = "episode " + std::to_string(id);
    e.entity_ids = std::move(entity_ids);
    e.status = status;
    return e;
}

// Sorts the ids so the checks do not depend on the order in which the engine returns episodes.
std::vector<std::uint64_t> engine_ids_of(const std::vector<Episode>& episodes) {
    std::vector<std::uint64_t> ids;
    for (const auto& e : episodes) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

struct MemoryEngineTest : ::testing::Test {
    // The 456 ns below the last whole microsecond let the create test show that start times are
    // cut to microseconds.
    ManualClock clock{1'700'000'000'000'123'456ULL};
    event_bus::EventBus bus;
    MemoryEngine engine{bus, "/nonexistent/memory.json", clock};

    // Runs f with stdout captured and returns what it printed, so tests can check the engine's log
    // lines.
    template <typename F>
    std::string logged(F&& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(MemoryEngineTest, CreateStampsDefaultsAndLogsEscapedTitle) {
    std::uint64_t id = 0;
    const std::string log = logged([&] { id = engine.create_episode("build\nfailed", "why the build failed"); });
    // A fresh engine hands out id 1 first; the log escapes the title's newline while the stored
    // title keeps it raw.
    EXPECT_EQ(id, 1u);
    EXPECT_THAT(log, HasSubstr("Created episode 1: build\\nfailed"));
    EXPECT_THAT(log, Not(HasSubstr("build\nfailed")));

    const auto e = engine.get_episode(1);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title, "build\nfailed");
    EXPECT_EQ(e->description, "why the build failed");
    // 1'700'000'000'000'123'456 ns cut to whole microseconds gives ...123'000.
    EXPECT_EQ(e->start_time_ns, 1'700'000'000'000'123'000ULL);
    EXPECT_EQ(e->end_time_ns, 0u);
    EXPECT_EQ(e->status, 0);
    EXPECT_FLOAT_EQ(e->severity, 0.5f);
    EXPECT_FLOAT_EQ(e->similarity_score, 0.0f);
    EXPECT_FALSE(engine.get_episode(2));
    EXPECT_EQ(engine.memory_path(), "/nonexistent/memory.json");
    EXPECT_TRUE(engine.pattern_library().get_all_patterns().empty());
}

TEST_F(MemoryEngineTest, StartAndStopFlipTheFlagOnceEach) {
    const std::string log = logged([&] {
        engine.start();
        engine.start();
        EXPECT_TRUE(engine.is_running());
        engine.stop();
        engine.stop();
    });
    EXPECT_FALSE(engine.is_running());
    // find equals rfind only when the text occurs at most once, so a second start or stop must not
    // log again; the next check makes sure Stopped appears at all.
    EXPECT_EQ(log.find("Started"), log.rfind("Started"));
    EXPECT_EQ(log.find("Stopped"), log.rfind("Stopped"));
    EXPECT_THAT(log, HasSubstr("Stopped"));
}

TEST_F(MemoryEngineTest, LinksAreStoredOnceAndLoggedOnce) {
    const auto id = engine.create_episode("t", "d");
    const std::string log = logged([&] {
        engine.add_belief_to_episode(id, 7);
        engine.add_belief_to_episode(id, 7);
        engine.add_investigation_to_episode(id, 3);
        engine.add_investigation_to_episode(id, 3);
        // Links to an id that is not in the table change nothing and log nothing.
        engine.add_belief_to_episode(99, 1);
        engine.add_investigation_to_episode(99, 1);
    });
    const auto e = engine.get_episode(id);
    EXPECT_THAT(e->belief_ids, ElementsAre(7u));
    EXPECT_THAT(e->investigation_ids, ElementsAre(3u));
    EXPECT_EQ(log.find("Added belief 7 to episode 1"), log.rfind("Added belief 7 to episode 1"));
    EXPECT_THAT(log, HasSubstr("Added investigation 3 to episode 1"));
    EXPECT_THAT(log, Not(HasSubstr("episode 99")));
    EXPECT_EQ(engine.generate_experience_signature(id), "t|1|1");
    // An id not in the table gives an empty signature.
    EXPECT_EQ(engine.generate_experience_signature(99), "");
}

TEST_F(MemoryEngineTest, ClosingChangesTheTableButNotTheHistory) {
    const auto id = engine.create_episode("disk full", "d");
    engine.add_belief_to_episode(id, 4);
    engine.add_belief_to_episode(id, 5);
    // Moving the clock two seconds makes end_time_ns distinguishable from the start time.
    clock.advance_ns(2'000'000'000ULL);
    const std::string log = logged([&] { engine.close_episode(id, "log\rrotation"); });
    EXPECT_THAT(log, HasSubstr("Closed episode 1: log\\rrotation"));

    const auto e = engine.get_episode(id);
    EXPECT_EQ(e->status, 2);
    EXPECT_EQ(e->conclusion, "log\rrotation");
    EXPECT_EQ(e->end_time_ns, clock.now_ns());
    EXPECT_EQ(e->experience_signature, "disk full|2");

    // The history keeps the episode as it was created: the close's status and conclusion and the
    // two belief links added after creation are absent from it.
    const auto history = engine.get_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, 0);
    EXPECT_TRUE(history[0].conclusion.empty());
    EXPECT_TRUE(history[0].belief_ids.empty());

    // Closing again repeats every step; an absent episode changes nothing.
    clock.advance_ns(1000);
    engine.close_episode(id, "again");
    EXPECT_EQ(engine.get_episode(id)->conclusion, "again");
    EXPECT_EQ(engine.get_episode(id)->end_time_ns, clock.now_ns());
    EXPECT_THAT(logged([&] { engine.close_episode(42, "x"); }), Not(HasSubstr("Closed")));
}

TEST_F(MemoryEngineTest, OpenEpisodesAreStatusZeroAndOne) {
    for (std::int32_t status : {0, 1, 2, -1, 7}) {
        // Statuses 0, 1, 2, -1 and 7 become ids 10, 11, 12, 9 and 17; only 10 and 11 count as
        // open.
        ASSERT_TRUE(engine.import_episode(engine_episode_with(static_cast<std::uint64_t>(status + 10), {}, status)));
    }
    EXPECT_THAT(engine_ids_of(engine.get_open_episodes()), ElementsAre(10u, 11u));
    EXPECT_EQ(engine.get_all_episodes().size(), 5u);
}

TEST_F(MemoryEngineTest, EpisodesByEntity) {
    engine.import_episode(engine_episode_with(1, {5, 6}));
    engine.import_episode(engine_episode_with(2, {6}));
    engine.import_episode(engine_episode_with(3, {}));
    EXPECT_THAT(engine_ids_of(engine.get_episodes_by_entity(6)), ElementsAre(1u, 2u));
    EXPECT_THAT(engine_ids_of(engine.get_episodes_by_entity(5)), ElementsAre(1u));
    EXPECT_TRUE(engine.get_episodes_by_entity(9).empty());
}

struct EngineSimilarityCase {
    const char* name;
    std::vector<std::uint64_t> reference;
    std::vector<std::uint64_t> candidate;
    float threshold;
    bool returned;
};

// Every case fits a score equal to the number of candidate entries found in the reference divided
// by the longer list's length, kept when it reaches the threshold: {2, 4} against {1, 2, 3, 4}
// gives 2 / 4 = 0.5, {2, 2} against {2} gives 2 / 2 = 1, and two empty lists are never returned
// whatever the threshold.
TEST_F(MemoryEngineTest, SimilarityTable) {
    const EngineSimilarityCase cases[] = {
        {"Half shared at 0.5", {1, 2, 3, 4}, {2, 4}, 0.5f, true},
        {"Half shared at 0.6", {1, 2, 3, 4}, {2, 4}, 0.6f, false},
        {"Repeats count each time", {2}, {2, 2}, 1.0f, true},
        {"Longer candidate divides", {2}, {2, 3, 4, 5}, 0.25f, true},
        {"Longer candidate divides above", {2}, {2, 3, 4, 5}, 0.26f, false},
        {"Empty candidate at 0", {1}, {}, 0.0f, true},
        {"Empty reference at 0", {}, {1}, 0.0f, true},
        {"Empty reference above 0", {}, {1}, 0.01f, false},
        {"Both empty never", {}, {}, 0.0f, false},
        {"Both empty never, negative threshold", {}, {}, -1.0f, false},
        {"Disjoint", {1, 2}, {3, 4}, 0.01f, false},
    };
    for (const auto& c : cases) {
        // Wiping first frees ids 1 and 2 for each case's reference and candidate.
        engine.clear_all();
        ASSERT_TRUE(engine.import_episode(engine_episode_with(1, c.reference)));
        ASSERT_TRUE(engine.import_episode(engine_episode_with(2, c.candidate)));
        const auto found = engine.find_similar_episodes(1, c.threshold);
        EXPECT_EQ(found.size(), c.returned ? 1u : 0u) << c.name;
        for (const auto& e : found) EXPECT_EQ(e.id, 2u) << c.name << ": the reference itself is skipped";
    }
    // An unknown reference id gives no matches, even at threshold 0.
    EXPECT_TRUE(engine.find_similar_episodes(77, 0.0f).empty());
}

struct EngineImportCase {
    const char* name;
    std::uint64_t seeded;  // imported first when not 0
    std::uint64_t imported;
    bool inserted;
    // The id that the next create_episode returns after the import.
    std::uint64_t next_created;
};

// Accepted ids run from 1 to 2^63 - 2; an accepted id above the counter moves it to id + 1, so
// 2^63 - 2 leads to 2^63 - 1, while 2^63 and the largest u64 are refused and leave the counter
// where the seed put it (seed 2 gives next id 3).
TEST_F(MemoryEngineTest, ImportTable) {
    const EngineImportCase cases[] = {
        {"Id 0 refused", 0, 0, false, 1},
        {"Higher id raises the counter", 2, 500, true, 501},
        {"Lower id leaves the counter", 9, 2, true, 10},
        {"Id in the table refused", 9, 9, false, 10},
        {"Largest accepted id", 0, (1ULL << 63) - 2, true, (1ULL << 63) - 1},
        {"2^63 refused", 0, 1ULL << 63, false, 1},
        {"Largest u64 refused, no wrap to 0", 2, ~0ULL, false, 3},
    };
    for (const auto& c : cases) {
        engine.clear_all();
        if (c.seeded != 0) {
            ASSERT_TRUE(engine.import_episode(engine_episode_with(c.seeded)));
        }
        const std::size_t history_before = engine.get_history().size();
        EXPECT_EQ(engine.import_episode(engine_episode_with(c.imported)), c.inserted) << c.name;
        // The history grows by one exactly when the import is accepted.
        EXPECT_EQ(engine.get_history().size(), history_before + (c.inserted ? 1 : 0)) << c.name;
        EXPECT_EQ(engine.create_episode("n", "d"), c.next_created) << c.name;
    }

    engine.clear_all();
    EXPECT_TRUE(engine.import_episode(engine_episode_with(5)));
    // A second import of the same id is refused and adds nothing to the history.
    EXPECT_FALSE(engine.import_episode(engine_episode_with(5)));
    EXPECT_EQ(engine.get_history().size(), 1u);
}

TEST_F(MemoryEngineTest, HistoryKeepsTheNewestThousandWhileTheTableKeepsAll) {
    for (int i = 0; i < 1001; ++i) engine.create_episode("e", "d");
    const auto history = engine.get_history();
    // 1001 creations overflow the history's thousand and drop id 1, the oldest; the table still
    // holds all 1001.
    ASSERT_EQ(history.size(), 1000u);
    EXPECT_EQ(history.front().id, 2u);
    EXPECT_EQ(history.back().id, 1001u);
    EXPECT_EQ(engine.get_all_episodes().size(), 1001u);
}

TEST_F(MemoryEngineTest, TableKeepsTenThousandAndTheLowestIdLeaves) {
    // Imports 20000 down to 10001, ten thousand episodes, so the lowest id arrives last; the first
    // import already raises the counter to 20001.
    for (std::uint64_t id = 20000; id > 10000; --id) ASSERT_TRUE(engine.import_episode(engine_episode_with(id)));
    ASSERT_EQ(engine.get_all_episodes().size(), MemoryEngine::kMaxTableEpisodes);
    // A new one pushes out the lowest id, whichever arrived first.
    const auto created = engine.create_episode("new", "d");
    EXPECT_EQ(created, 20001u);
    EXPECT_EQ(engine.get_all_episodes().size(), MemoryEngine::kMaxTableEpisodes);
    // Id 10001 leaves even though it arrived last, because eviction goes by lowest id.
    EXPECT_FALSE(engine.get_episode(10001));
    EXPECT_TRUE(engine.get_episode(10002));
    EXPECT_TRUE(engine.get_episode(20001));
    // An import below every id in a full table enters the history but leaves
    // the table at once.
    EXPECT_TRUE(engine.import_episode(engine_episode_with(3)));
    // Id 3 is accepted and recorded at the end of the history, yet it is evicted at once as the
    // lowest id in the full table.
    EXPECT_FALSE(engine.get_episode(3));
    EXPECT_EQ(engine.get_history().back().id, 3u);
}

TEST_F(MemoryEngineTest, ClearAllStartsOverAtIdOne) {
    engine.create_episode("a", "b");
    engine.import_episode(engine_episode_with(40));
    engine.clear_all();
    EXPECT_TRUE(engine.get_all_episodes().empty());
    EXPECT_TRUE(engine.get_history().empty());
    // clear_all also resets the counter, so the next creation reuses id 1 even though id 40 was
    // imported before.
    EXPECT_EQ(engine.create_episode("a", "b"), 1u);
}

}  // namespace
}  // namespace velmor::memory
