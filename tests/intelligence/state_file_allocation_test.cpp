// Running out of memory while an engine's state file loads: wherever one of
// the load's large allocations fails, no exception leaves the load, the store
// starts empty with one ERROR naming the reason, and the next save keeps the
// file aside with its bytes; once no allocation fails, the file loads whole.
#include "support/kept_copies.h"
#include "support/failing_allocation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "event_bus/event_bus.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "perception/attention_engine.h"
#include "perception/memory_engine.h"
#include "reasoning/learning_engine.h"
#include "reasoning/learning_file.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::TempDir;

// Loads with the 1st, 2nd, ... allocation of at least `min_bytes` failing
// until a load sees none fail. Before each, `place` puts the original file
// back; `load` builds a fresh store and loads it; then `failed` or, for the
// last, `whole` checks what the load did, given its log. Returns how many
// loads had an allocation fail.
long sweep_allocation_failures(std::size_t min_bytes, const std::function<void()>& place,
                               const std::function<void()>& load, const std::function<void(const std::string&)>& failed,
                               const std::function<void(const std::string&)>& whole) {
    // At most 999 loads are tried. For each one, a fresh copy of the original file is put in place
    // and the nth allocation of at least min_bytes fails.
    for (long nth = 1; nth < 1000; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        place();
        ::testing::internal::CaptureStdout();
        long faults = 0;
        try {
            // The failing-allocation guard lives only inside the try block. Its failure count is
            // read before it goes out of scope, so the checks and saves in `failed` and `whole`
            // run with ordinary allocation.
            velmor::testing::FailingAllocations short_of_memory(min_bytes, nth);
            load();
            faults = short_of_memory.failures();
        } catch (const std::exception& e) {
            ::testing::internal::GetCapturedStdout();
            ADD_FAILURE() << "the load threw: " << e.what();
            // A load that throws ends the sweep at once, since every later load would be judged
            // against the same fault.
            return nth;
        }
        const std::string log = ::testing::internal::GetCapturedStdout();
        if (faults == 0) {
            whole(log);
            // The first load with no failure is the complete one, so the loads before it are the
            // fault points. If the 5th load sees none fail, the result is 4.
            return nth - 1;
        }
        failed(log);
        // The sweep stops at the first failing check rather than repeating it at each later
        // allocation.
        if (::testing::Test::HasFailure()) return nth;
    }
    ADD_FAILURE() << "every load had an allocation fail";
    return 0;
}

// Runs `run` and returns everything it printed.
std::string capture(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
}

struct StateFileAllocation : ::testing::Test {
    TempDir dir;
    event_bus::EventBus bus;
    velmor::testing::ManualClock clock;

    // The original back at `path`, and nothing kept aside yet.
    void place(const std::string& path, const std::string& original) {
        dir.write(std::filesystem::path(path).filename().string(), original);
        // Kept copies from the previous load are removed, so each save leaves exactly one copy for
        // only_copy to find.
        for (const auto& kept : velmor::testing::kept_copies(path)) std::filesystem::remove_all(kept);
    }
    void expect_kept_aside(const std::string& path, const std::string& original, const std::string& save_log) {
        // The save log must name the kept copy's path, and that copy must hold the original bytes
        // unchanged.
        EXPECT_THAT(save_log, HasSubstr("kept as " + velmor::testing::only_copy(path)));
        EXPECT_EQ(velmor::testing::read_file(velmor::testing::only_copy(path)), original);
    }
};

TEST_F(StateFileAllocation, EpisodeHistory) {
    const std::string path = dir.file("episode_history.json");
    memory::Episode wide;
    wide.id = 1;
    // 100'000 ids of 8 bytes each make about 800 KB, well above the 65'536-byte threshold, so the
    // episode's own storage is among the allocations that fail.
    for (std::uint64_t i = 0; i < 100'000; ++i) wide.entity_ids.push_back(1'000'000 + i);
    memory::Episode small;
    small.id = 2;
    small.title = "small";
    const std::string original = nlohmann::json::array({memory::episode_to_history_json(wide),
                                                        memory::episode_to_history_json(small)})
                                     .dump();
    std::unique_ptr<memory::MemoryEngine> engine;
    const long points = sweep_allocation_failures(
        64 << 10, [&] {
            engine.reset();
            place(path, original);
        },
        [&] {
            engine = std::make_unique<memory::MemoryEngine>(bus, "", clock);
            engine->load_episodes(path);
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("[ERROR] [MemoryEngine] Failed to load episode history from " + path +
                                       ": ran out of memory (std::bad_alloc)"));
            EXPECT_THAT(log, Not(HasSubstr("Loaded")));
            EXPECT_TRUE(engine->get_history().empty());
            EXPECT_TRUE(engine->get_all_episodes().empty());
            // Saving after a failed load moves the original aside and writes an empty history.
            const std::string saved = capture([&] { engine->save_episodes(path); });
            expect_kept_aside(path, original, saved);
            EXPECT_EQ(velmor::testing::read_file(path), "[]");
            // Ids start again at 1, showing that nothing from the file survived into the engine.
            EXPECT_EQ(engine->create_episode("first", "after"), 1u);
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("Loaded 2 episode history entries"));
            ASSERT_TRUE(engine->get_episode(1));
            EXPECT_EQ(engine->get_episode(1)->entity_ids.size(), 100'000u);
        });
    // The text, the parsed list growing, the episode and the table's copy.
    EXPECT_GE(points, 4);
}

TEST_F(StateFileAllocation, AttentionHistory) {
    const std::string path = dir.file("attention_history.json");
    std::string original;
    {
        attention::AttentionEngine source(bus, clock);
        // A source engine scores 1000 belief updates and saves them, so the file holds exactly
        // what the engine itself writes.
        for (std::uint64_t i = 1; i <= 1000; ++i) source.score_belief_update(i, 0.1f, 0.8f);
        capture([&] { source.save_attention_history(path); });
        original = velmor::testing::read_file(path);
    }
    std::unique_ptr<attention::AttentionEngine> engine;
    // 4 << 10 is a 4'096-byte threshold, small enough for this smaller file's allocations to reach
    // it.
    const long points = sweep_allocation_failures(
        4 << 10, [&] {
            engine.reset();
            place(path, original);
        },
        [&] {
            engine = std::make_unique<attention::AttentionEngine>(bus, clock);
            engine->load_attention_history(path);
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("[ERROR] [AttentionEngine] Failed to load attention history from " + path +
                                       ": ran out of memory (std::bad_alloc)"));
            EXPECT_TRUE(engine->history().empty());
            expect_kept_aside(path, original, capture([&] { engine->save_attention_history(path); }));
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("Loaded 1000 attention history entries"));
            EXPECT_EQ(engine->history().size(), 1000u);
        });
    EXPECT_GE(points, 2);
}

TEST_F(StateFileAllocation, KnowledgeStore) {
    const std::string path = dir.file("knowledge_store.json");
    std::string original;
    {
        intelligence::KnowledgeStore source(clock);
        // 2000 items with two evidence ids each, exported as the file text.
        for (int i = 0; i < 2000; ++i) {
            intelligence::KnowledgeItem item;
            item.subject = "s" + std::to_string(i);
            item.evidence_ids = {1, 2};
            source.store(item);
        }
        original = source.export_json();
    }
    std::unique_ptr<intelligence::KnowledgeStore> store;
    std::uint64_t loaded = 0;
    const long points = sweep_allocation_failures(
        32 << 10, [&] {
            store.reset();
            place(path, original);
        },
        [&] {
            store = std::make_unique<intelligence::KnowledgeStore>(clock);
            loaded = store->load_from_file(path);
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("[ERROR] [KnowledgeStore] Knowledge store not loaded from " + path +
                                       ": ran out of memory (std::bad_alloc)"));
            EXPECT_EQ(loaded, 0u);
            EXPECT_EQ(store->get_item_count(), 0u);
            // An empty store exports version 1 with a count of zero and an empty item list.
            EXPECT_EQ(store->export_json(), "{\"version\":1,\"item_count\":0,\"items\":[]}");
            // What is stored afterwards is indexed as in any store.
            intelligence::KnowledgeItem item;
            item.subject = "after";
            const std::uint64_t id = store->store(item);
            // Storing after a failed load indexes the new item like any other, and the count
            // becomes 1.
            EXPECT_EQ(store->get(id)->subject, "after");
            EXPECT_EQ(store->get_item_count(), 1u);
            expect_kept_aside(path, original, capture([&] { store->save_to_file(path); }));
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, Not(HasSubstr("ERROR")));
            EXPECT_EQ(loaded, 2000u);
            // On the complete load the export must match the original byte for byte.
            EXPECT_EQ(store->export_json(), original);
        });
    // The text, the parsed items, storing them, and checking they fit.
    EXPECT_GE(points, 4);
}

TEST_F(StateFileAllocation, LearningFile) {
    const std::string path = dir.file("learning.json");
    // 256 << 10 trailing spaces (262'144 bytes) make reading the text need an allocation above the
    // 65'536-byte threshold. The JSON itself stays small.
    const std::string original =
        learning::format_learning_file({0.5f, 0.25f, 0.25f, 0.2f}, 3) + std::string(256 << 10, ' ');
    std::unique_ptr<learning::LearningEngine> engine;
    const long points = sweep_allocation_failures(
        64 << 10, [&] {
            engine.reset();
            place(path, original);
        },
        [&] {
            engine = std::make_unique<learning::LearningEngine>(bus, path, clock);
            // The engine reads its file in start() and writes it in stop(), which is why the kept
            // copy is checked on stop().
            engine->start();
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("[ERROR] [LearningEngine] Failed to read learning file " + path +
                                       ": ran out of memory (std::bad_alloc)"));
            // A failed load leaves the default lambda of 0.1 in place of the file's 0.2.
            EXPECT_EQ(engine->get_weights().lambda, 0.1f) << "the defaults";
            expect_kept_aside(path, original, capture([&] { engine->stop(); }));
        },
        [&](const std::string& log) {
            EXPECT_THAT(log, HasSubstr("Loaded weights from " + path));
            EXPECT_EQ(engine->get_weights().lambda, 0.2f);
            capture([&] { engine->stop(); });
        });
    EXPECT_GE(points, 1);
}

}  // namespace
}  // namespace velmor
