// The journal routes of the HTTP API on a busy week: the historical-pattern
// summary (7 and 30 days; and with sessions recorded as starting decades ago,
// whose split into local days must cost no more than ordinary ones), and the
// timeline route against its builder called directly.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include "briefing/timeline_document.h"
#include "logging/logging.h"
// The tests' journal writer, clock and folder, reached from here so the
// benchmark needs no include path of its own.
#include "../tests/support/journal_fixture.h"
#include "../tests/support/manual_clock.h"
#include "../tests/support/temp_dir.h"
#include "web/web_handler.h"

namespace {

using namespace velmor;

constexpr std::uint64_t kNowMs = 1'765'000'000'000;

struct Rig {
    testing::TempDir dir;
    testing::ManualClock clock{kNowMs * 1'000'000};
    std::unique_ptr<activity::ActivityStore> journal;
    std::unique_ptr<web::WebHandler> handler;

    explicit Rig(std::size_t ancient_sessions) {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        testing::JournalRecords records = testing::week_journal(kNowMs);
        // Closed a few hours ago, opened at the epoch's first second onwards.
        for (std::size_t i = 0; i < ancient_sessions; ++i) {
            records.sessions.push_back({"", "Ancient " + std::to_string(i % 7), "", 1 + i, kNowMs - 3'600'000 - i});
        }
        journal = testing::load_journal(dir.file("activity.json"), records, clock);
        handler = std::make_unique<web::WebHandler>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    journal.get(), nullptr, nullptr, nullptr, dir.path().string(), "");
        handler->set_clock(clock);
    }
};

void quiet() { Logger::set_min_level(LogLevel::ERROR); }

void BM_HistoricalPatterns(benchmark::State& state) {
    quiet();
    Rig rig(static_cast<std::size_t>(state.range(1)));
    const std::string path = "/api/v1/patterns/historical?days=" + std::to_string(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        web::WebResponse r = rig.handler->handle_historical_patterns_api(path);
        bytes = r.body.size();
        benchmark::DoNotOptimize(r.body.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
// days, sessions recorded as starting near the epoch (on top of 8400 ordinary ones)
BENCHMARK(BM_HistoricalPatterns)->Args({7, 0})->Args({30, 0})->Args({7, 200})->Unit(benchmark::kMillisecond);

void BM_TimelineRoute(benchmark::State& state) {
    quiet();
    Rig rig(0);
    for (auto _ : state) {
        web::WebResponse r = rig.handler->handle_timeline_api("/api/v1/timeline?limit=500");
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(BM_TimelineRoute)->Unit(benchmark::kMillisecond);

void BM_TimelineBuilderDirect(benchmark::State& state) {
    quiet();
    Rig rig(0);
    const briefing::BriefingContext context = rig.handler->make_briefing_context();
    for (auto _ : state) {
        std::string body = briefing::build_timeline_json(context, 500, 0, true);
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(BM_TimelineBuilderDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
