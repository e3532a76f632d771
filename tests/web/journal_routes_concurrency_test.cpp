// The moment statistics read the graph's entities while the graph builder
// changes them, and the pattern summary reads the journal while focus changes
// are recorded: every read must happen under the owner's lock.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "activity/activity_store.h"
#include "graph/temporal_graph.h"
#include "privacy/privacy_manager.h"
#include "support/temp_dir.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

TEST(JournalRoutesConcurrency, ReadsRaceNoWriter) {
    // Bounded: the readers walk the whole journal, so an endless writer made
    // the test quadratic in its own running time.
    constexpr std::uint32_t kWrites = 20000;
    testing::TempDir dir;
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    TemporalGraph graph(3600, 0.0f);
    activity::ActivityStore journal(dir.file("activity.json"));
    WebHandler handler(nullptr, &graph, nullptr, nullptr, nullptr, nullptr, &journal, nullptr, nullptr, nullptr,
                       dir.path().string(), "");
    handler.proc_stats_source.proc_root = dir.file("proc");  // no processes: nothing to sample
    handler.proc_stats_source.sleep = [](std::chrono::milliseconds) {};

    std::atomic<bool> stop{false};
    std::atomic<bool> written{false};
    std::thread builder([&] {
        for (std::uint32_t i = 1; i <= kWrites && !stop.load(); ++i) {
            {
                std::unique_lock lock(graph.mutex);
                Entity& e = graph.get_or_create_entity(i % 50 + 1, i % 2 ? "Safari" : "Mail", i);
                ++e.edge_count;
                if (i % 7 == 0) e.death_ts = i;
            }
            journal.record_app_focus(i % 2 ? "Safari" : "Mail", "", activity::ActivityStore::now_ms() + i);
        }
        written = true;
    });

    std::uint64_t last = 0;
    // At least 200 rounds, and on until a round that began after the writer
    // was done, so some read sees its work.
    for (int round = 0;; ++round) {
        const bool after_writer = written.load();
        WebResponse stats = handler.handle_moment_stats_api("/api/v1/moment/stats?app=Safari");
        ASSERT_EQ(stats.status, 200);
        auto doc = nlohmann::json::parse(stats.body);
        last = std::max(last, doc["graph_events"].get<std::uint64_t>());
        WebResponse patterns = handler.handle_historical_patterns_api("/api/v1/patterns/historical?days=1");
        ASSERT_EQ(patterns.status, 200);
        ASSERT_TRUE(nlohmann::json::accept(patterns.body));
        if (round >= 199 && after_writer) break;
    }
    stop = true;
    builder.join();
    EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace velmor::web
