// The store under its real callers at once: the orchestrator storing and
// updating, web workers importing, querying, tracing and exporting, and saves
// racing a load. Every export seen mid-run is a whole, parseable document.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::intelligence {
namespace {

// Every export read mid-run must parse, the final count must match what both writers added, and
// the saved file must reload to an identical export.
TEST(KnowledgeStoreConcurrency, WritersReadersAndFilesTogether) {
    velmor::testing::ManualClock clock;
    velmor::testing::TempDir dir;
    const std::string path = dir.file("knowledge_store.json");
    KnowledgeStore store(clock);
    constexpr int kPerWriter = 300;
    // Set only after both writers are joined; the three readers poll it and stop on their first
    // pass after it turns true.
    std::atomic<bool> writers_done{false};
    std::atomic<int> bad_exports{0};

    // Two writers first, then three readers that run until the writers end.
    std::thread threads[] = {std::thread([&] {
        for (int i = 0; i < kPerWriter; ++i) {
            KnowledgeItem item;
            item.subject = "w" + std::to_string(i);
            // The first item cites nothing; each later one cites id i, so the readers' dependents
            // and provenance walks have links to follow.
            if (i > 0) item.evidence_ids = {static_cast<std::uint64_t>(i)};
            const auto id = store.store(item);
            store.update_confidence(id, 0.5, 0.5, "decay");
            clock.advance_ns(1000);
        }
    }), std::thread([&] {
        const std::string doc = R"({"items":[{"id":1,"subject":"i"},{"id":2,"evidence_ids":[1]}]})";
        // 150 imports of two elements add 300 items; ids the store already holds are handed fresh
        // ones, so no import replaces an item.
        for (int i = 0; i < kPerWriter / 2; ++i) store.import_json(doc);
    }), std::thread([&] {
        while (!writers_done.load()) {
            KnowledgeStore::QueryFilter filter;
            filter.min_confidence = 0.4;
            store.query(filter);
            // The item count is used as an id; whether that id is held at that moment depends on
            // how the writers interleave.
            store.trace_provenance(store.get_item_count());
            store.get_dependents(1);
            store.get_average_confidence();
        }
    }), std::thread([&] {
        while (!writers_done.load()) {
            const std::string text = store.export_json();
            if (!nlohmann::json::accept(text)) ++bad_exports;
        }
    }), std::thread([&] {
        while (!writers_done.load()) {
            store.save_to_file(path);
            // Each pass saves the live store while the writers change it, then reads that file
            // into a separate store.
            KnowledgeStore reader(clock);
            reader.load_from_file(path);
        }
    })};
    threads[0].join();
    threads[1].join();
    // Set between the joins: set earlier, readers could stop before the writers finish; left
    // unset, joining the readers would never return.
    writers_done = true;
    for (std::size_t i = 2; i < std::size(threads); ++i) threads[i].join();

    EXPECT_EQ(bad_exports.load(), 0);
    // 300 items from store() plus 150 imports of 2 elements: 600 in all.
    EXPECT_EQ(store.get_item_count(), static_cast<std::uint64_t>(kPerWriter + kPerWriter));
    ASSERT_TRUE(store.save_to_file(path));
    KnowledgeStore restarted(clock);
    EXPECT_EQ(restarted.load_from_file(path), store.get_item_count());
    EXPECT_EQ(restarted.export_json(), store.export_json());
}

}  // namespace
}  // namespace velmor::intelligence
