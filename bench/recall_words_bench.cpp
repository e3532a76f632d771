// Cost of the journal's shared vocabulary per request: consolidating a week of
// focus sessions into runs and moments (the timeline's window), and reading
// and routing one question.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "briefing/journal_names.h"
#include "briefing/question_routing.h"
#include "briefing/recall_query.h"
#include "briefing/session_consolidation.h"

namespace {

using namespace velmor;

// A fixed now in milliseconds, and seven days of 86,400,000 ms each.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr std::uint64_t kWeekMs = 604'800'000ULL;

// A busy week: closed sessions over 40 labels in several spellings, with a
// short detour now and then and some system noise, as the journal records them.
std::vector<activity::AppSession> week(std::size_t n) {
    // Twenty spellings; indices 20 to 39 reuse them with a " Beta" suffix, giving the 40 labels.
    static const char* const kApps[] = {"Slack", "Google Chrome", "Cursor", "Terminal", "Mail", "Notes", "Safari",
                                        "Figma", "Zoom", "Spotify", "Xcode", "iTerm", "Notion", "Discord",
                                        "Messages", "Preview", "Finder", "Calendar", "Music", "Photos"};
    std::vector<activity::AppSession> out;
    out.reserve(n);
    const std::uint64_t start = kNow - kWeekMs;
    // For n = 8,400 the step is 72,000 ms; n must be at least 1 and small enough that the step
    // exceeds 1,000, or the length below wraps.
    const std::uint64_t step = kWeekMs / n;
    for (std::size_t i = 0; i < n; ++i) {
        // 7 and 40 share no factor, so every 40 sessions cover all 40 labels once; for example i =
        // 3 gives 21, "Google Chrome Beta".
        const std::size_t app = (i * 7) % 40;
        std::string name = app < 20 ? kApps[app] : std::string(kApps[app - 20]) + " Beta";
        // The Dock rewrite comes after the path one and wins when both match, as at i = 36 (36 % 5
        // == 1 and 36 % 11 == 3).
        if (i % 5 == 1) name = "/Applications/" + name + ".app";
        if (i % 11 == 3) name = "Dock";
        const std::uint64_t s = start + i * step;
        // Every ninth session is a 5 s detour; the rest fill their step less one second, e.g.
        // 71,000 ms at n = 8,400, leaving a gap before the next.
        const std::uint64_t len = i % 9 == 4 ? 5'000 : step - 1'000;
        // The session id comes from its start, and the bundle id follows the label index, so the
        // plain and Beta spellings get different bundle ids.
        out.push_back({"sess-" + std::to_string(s), name, "com.example." + std::to_string(app), s, s + len});
    }
    return out;
}

void BM_ConsolidateWeek(benchmark::State& state) {
    const auto sessions = week(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto runs = briefing::consolidate_sessions(sessions, kNow, {90000, 15000});
        benchmark::DoNotOptimize(runs);
    }
    // Items are the sessions of every iteration, so the report gives a per-session rate.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConsolidateWeek)->Arg(8400)->Unit(benchmark::kMillisecond);

void BM_MomentsWeek(benchmark::State& state) {
    // The consolidation runs once before the loop, so only the moments are timed.
    const auto runs = briefing::consolidate_sessions(week(static_cast<std::size_t>(state.range(0))), kNow,
                                                     {90000, 15000});
    for (auto _ : state) {
        auto moments = briefing::build_moments(runs, kNow, 1'200'000);
        benchmark::DoNotOptimize(moments);
    }
    // Reports how many runs the week collapses into, the input size the moments time depends on.
    state.counters["runs"] = static_cast<double>(runs.size());
}
BENCHMARK(BM_MomentsWeek)->Arg(8400)->Unit(benchmark::kMillisecond);

const char* const kQuestions[] = {
    "what was I doing yesterday afternoon in Slack?",
    "when did I edit notes.txt last monday",
    "meeting at 10am about the budget review",
    "why is my mac so slow",
    "what changed in the last hour",
};

void BM_ParseQuestion(benchmark::State& state) {
    const std::string q = kQuestions[state.range(0)];
    for (auto _ : state) {
        auto parsed = briefing::parse_recall_query(q, kNow);
        benchmark::DoNotOptimize(parsed);
    }
}
// Parsing covers only the first three questions, while routing below covers all five.
BENCHMARK(BM_ParseQuestion)->DenseRange(0, 2);

void BM_RouteQuestion(benchmark::State& state) {
    const std::string q = kQuestions[state.range(0)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(briefing::should_prefer_journal_for_ask(q));
        benchmark::DoNotOptimize(briefing::looks_like_bare_app_question(q));
        benchmark::DoNotOptimize(briefing::looks_like_activity_question(q));
    }
}
BENCHMARK(BM_RouteQuestion)->DenseRange(0, 4);

void BM_RouteLongQuestion(benchmark::State& state) {
    std::string q;
    while (q.size() < 8192) q += "what was I doing yesterday in Slack at 3pm? ";
    for (auto _ : state) benchmark::DoNotOptimize(briefing::looks_like_activity_question(q));
}
BENCHMARK(BM_RouteLongQuestion);

}  // namespace

BENCHMARK_MAIN();
