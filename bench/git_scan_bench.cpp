// One git connector scan of 50 repositories among about 2,000 folders beside a
// shell loop that runs the same git command for each repository (knowing
// where they are, with no walk and no journal): the connector's cost over
// git's own. Goal: the scan at most 1.3x the loop. The walk alone over the
// same number of folders shows how much of the difference it is.
// The git children themselves, once as the connector starts them now (the
// read-only settings, the minimal environment) and once as it did before (the
// shorter command, the daemon's whole environment), side by side in one run:
// goal, the hardened children at most 1.2x the previous ones.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
    std::string script;
    for (const auto& r : t.repositories) {
        for (const auto& arg : velmor::connectors::GitLocalConnector::git_log_command(r)) script += quoted(arg) + " ";
        script += "|| exit 1\n";
    }
    velmor::platform::ChildOptions options;
    options.environment = velmor::connectors::GitLocalConnector::git_environment();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto r = velmor::platform::run_child({"sh", "-c", script}, options);
        if (!r.succeeded()) state.SkipWithError("the shell loop failed");
        bytes = r.output.size();
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

// The git child as the connector started it before: this argument vector and
// the daemon's own environment with GIT_TERMINAL_PROMPT added, through a bare
// posix_spawnp (the child runner no longer passes an environment on).
std::vector<std::string> previous_git_log_command(const std::string& repo_path) {
    return {"git", "--no-pager", "-c", "core.fsmonitor=false", "-C", repo_path, "log", "--no-show-signature",
            "-5", "--format=%ct\t%H\t%s"};
}

std::size_t run_previous_child(const std::vector<std::string>& argv) {
    std::vector<std::string> env{"GIT_TERMINAL_PROMPT=0"};
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).rfind("GIT_TERMINAL_PROMPT=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> arg_ptrs;
    std::vector<char*> env_ptrs;
    std::vector<std::string> args = argv;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    for (auto& e : env) env_ptrs.push_back(e.data());
    arg_ptrs.push_back(nullptr);
    env_ptrs.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::size_t bytes = 0;
    char buf[16384];
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) bytes += static_cast<std::size_t>(n);
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    return bytes;
}

// Argument 0: the previous children; 1: the hardened ones, through the child
// runner as the connector starts them. With --benchmark_repetitions and
// --benchmark_enable_random_interleaving the two take turns on the machine.
void BM_GitChildren(benchmark::State& state) {
    Tree& t = tree();
    const bool hardened = state.range(0) == 1;
    velmor::platform::ChildOptions options;
    options.environment = velmor::connectors::GitLocalConnector::git_environment();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& r : t.repositories) {
            if (hardened) {
                const auto result = velmor::platform::run_child(velmor::connectors::GitLocalConnector::git_log_command(r),
                                                                options);
                bytes += result.succeeded() ? result.output.size() : 0;
            } else {
                bytes += run_previous_child(previous_git_log_command(r));
            }
        }
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    if (bytes == 0) state.SkipWithError("git printed nothing");
}

BENCHMARK(BM_ConnectorScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkWithoutRepositories)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellLoopSameGitCommands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitChildren)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
