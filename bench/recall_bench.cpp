// Recall on a busy week: the plain-English answers and the search against the
// bare read of the journal they are built from (the sessions of the month, 200
// edits, 200 reports and one sort by start), at 8,400 and 84,000 sessions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "activity/activity_store.h"
#include "briefing/activity_answer.h"
#include "briefing/timeline_search.h"
#include "logging/logging.h"
#include "support/journal_fixture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace velmor;

// Thirty days in milliseconds (30 × 86,400,000), the span the bare read goes back over from the
// journal's own now.
constexpr std::uint64_t kLookBackMs = 2'592'000'000;

// Members are destroyed in reverse order, so the store goes before the clock and the temporary
// directory its file lives in.
struct Journal {
    testing::TempDir dir;
    testing::ManualClock clock;
    std::unique_ptr<activity::ActivityStore> store;
    std::uint64_t now_ms = 0;
};

// One journal per size, loaded once for every benchmark that uses it.
Journal& journal(std::size_t sessions) {
    // A function-local static keeps each journal until the program exits, and operator[] inserts
    // an empty slot on a size's first use, which the check below then fills, so loading happens
    // once per size however many benchmarks ask.
    static std::map<std::size_t, std::unique_ptr<Journal>> cache;
    auto& slot = cache[sessions];
    if (!slot) {
        slot = std::make_unique<Journal>();
        // Nanoseconds to milliseconds; the week of sessions is laid out relative to this value, so
        // the look-back and the answers see the same now.
        slot->now_ms = slot->clock.now_ns() / 1'000'000ULL;
        slot->store = testing::load_journal(slot->dir.file("activity.json"),
                                            testing::week_journal(slot->now_ms, sessions), slot->clock);
    }
    return *slot;
}

void BM_BareRead(benchmark::State& state) {
    Journal& j = journal(static_cast<std::size_t>(state.range(0)));
    const std::uint64_t since = j.now_ms - kLookBackMs;
    for (auto _ : state) {
        auto sessions = j.store->sessions_since(since);
        auto edits = j.store->file_edits_since(since, 200);
        auto claims = j.store->agent_claims_since(since, 200);
        // The order sessions_since returns is not relied on, so the sort by start is part of the
        // baseline the builders are weighed against.
        std::sort(sessions.begin(), sessions.end(),
                  [](const activity::AppSession& a, const activity::AppSession& b) { return a.start_ms < b.start_ms; });
        // Each result is passed to DoNotOptimize so the compiler cannot drop any of the three
        // reads.
        benchmark::DoNotOptimize(sessions.data());
        benchmark::DoNotOptimize(edits.data());
        benchmark::DoNotOptimize(claims.data());
    }
}

// Shared loop for the answer benchmarks; range(0) picks the journal size, and the manual clock
// fixes what yesterday means.
void answer(benchmark::State& state, const std::string& question) {
    Journal& j = journal(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto a = briefing::answer_activity_question(j.store.get(), question, j.clock);
        benchmark::DoNotOptimize(a.text.data());
    }
}

void BM_AnswerSlack(benchmark::State& state) { answer(state, "Slack"); }
void BM_AnswerYesterday(benchmark::State& state) { answer(state, "what was I doing yesterday"); }

void BM_SearchSlack(benchmark::State& state) {
    Journal& j = journal(static_cast<std::size_t>(state.range(0)));
    briefing::BriefingContext ctx;
    ctx.activity = j.store.get();
    ctx.clock = &j.clock;
    for (auto _ : state) {
        auto doc = briefing::build_timeline_search_json(ctx, "Slack", 20);
        benchmark::DoNotOptimize(doc.data());
    }
}

// Interleaved, so the baseline and the builders share the machine's load.
BENCHMARK(BM_BareRead)->Arg(8400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerSlack)->Arg(8400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerYesterday)->Arg(8400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchSlack)->Arg(8400)->Unit(benchmark::kMicrosecond);
// At 84,000 sessions only the bare read and the Slack answer run; the yesterday answer and the
// search are measured at 8,400 alone.
BENCHMARK(BM_BareRead)->Arg(84000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerSlack)->Arg(84000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
