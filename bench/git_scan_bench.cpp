// One git connector scan of 50 repositories among about 2,000 folders beside a
// shell loop that runs the same git command for each repository (knowing
// where they are, with no walk and no journal): the connector's cost over
// git's own. Goal: the scan at most 1.3x the loop. The walk alone over the
// same number of folders shows how much of the difference it is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "connectors/connector_observation_event.h"
#include "connectors/git_fixture.h"
#include "connectors/git_local_connector.h"
#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace {

constexpr int kGroups = 20;
constexpr int kSubfolders = 10;
constexpr int kLeaves = 9;
constexpr int kRepositories = 50;
constexpr std::uint64_t kNowS = 1'700'000'000;

// root/gN/sM/fK: 20 + 200 + 1,800 folders; f0 of the first 50 s-folders is a
// repository of six commits.
struct Tree {
    Tree() {
        setenv("HOME", home.path().c_str(), 1);
        for (int g = 0; g < kGroups; ++g) {
            for (int s = 0; s < kSubfolders; ++s) {
                for (int f = 0; f < kLeaves; ++f) {
                    const std::string dir = home.file("Projects/g" + std::to_string(g) + "/s" + std::to_string(s) +
                                                      "/f" + std::to_string(f));
                    const int index = g * kSubfolders + s;
                    if (f == 0 && index < kRepositories) {
                        std::vector<std::pair<std::string, std::uint64_t>> commits;
                        for (int c = 0; c < 6; ++c) {
                            commits.emplace_back("commit " + std::to_string(c) + " of " + std::to_string(index),
                                                 kNowS - 86'400 + static_cast<std::uint64_t>(index * 60 + c));
                        }
                        velmor::testing::make_repo(dir, commits);
                        repositories.push_back(dir);
                    } else {
                        std::filesystem::create_directories(dir);
                    }
                    std::filesystem::create_directories(home.file("Plain/g" + std::to_string(g) + "/s" +
                                                                  std::to_string(s) + "/f" + std::to_string(f)));
                }
            }
        }
    }
    velmor::testing::TempDir home;
    std::vector<std::string> repositories;
};

Tree& tree() {
    static Tree t;
    return t;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class FixedClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return kNowS * 1'000'000'000ULL; }
    std::uint64_t monotonic_ns() const override { return 1; }
};

void BM_ConnectorScan(benchmark::State& state) {
    Tree& t = tree();
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    static const FixedClock clock;
    velmor::activity::ActivityStore store(t.home.file("activity.json"), clock);
    velmor::event_bus::EventBus bus;
    std::uint64_t announced = 0;
    auto sub = bus.subscribe<velmor::intelligence::ConnectorObservationEvent>(
        [&](const velmor::intelligence::ConnectorObservationEvent&) { ++announced; }, "bench");
    velmor::connectors::GitLocalConnector::Options options;
    options.clock = &clock;
    velmor::connectors::GitLocalConnector connector(store, bus, {"~/Projects"}, options);
    for (auto _ : state) connector.scan_repos();
    if (announced != static_cast<std::uint64_t>(state.iterations()) * kRepositories) {
        state.SkipWithError("not every repository was announced");
    }
    state.counters["journal_edits"] = static_cast<double>(store.all_file_edits().size());
}

// The walk alone: the same folders without a repository, so no git runs.
void BM_WalkWithoutRepositories(benchmark::State& state) {
    Tree& t = tree();
    static const FixedClock clock;
    velmor::activity::ActivityStore store(t.home.file("activity-walk.json"), clock);
    velmor::event_bus::EventBus bus;
    velmor::connectors::GitLocalConnector::Options options;
    options.clock = &clock;
    velmor::connectors::GitLocalConnector connector(store, bus, {"~/Plain"}, options);
    for (auto _ : state) connector.scan_repos();
}

void BM_ShellLoopSameGitCommands(benchmark::State& state) {
    Tree& t = tree();
    std::string script = "for d in";
    for (const auto& r : t.repositories) script += " " + quoted(r);
    script += "; do git --no-pager -c core.fsmonitor=false -C \"$d\" log --no-show-signature -5 "
              "--format='%ct\t%H\t%s' || exit 1; done";
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto r = velmor::platform::run_child({"sh", "-c", script}, {});
        if (!r.succeeded()) state.SkipWithError("the shell loop failed");
        bytes = r.output.size();
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_ConnectorScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkWithoutRepositories)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellLoopSameGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
