// The local git connector: finds the repositories below the configured roots
// and, every five minutes, records each one's five newest commits in the
// activity journal and announces the repository to the world model. git runs
// as a child under the daemon's child rules, set up so that a repository can
// make it neither run a program nor reach the network; its output is all the
// connector relies on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "connectors/connector.h"
#include "connectors/poll_worker.h"
#include "event_bus/event_bus.h"
#include "platform/child_process.h"
#include "util/clock.h"

namespace velmor::connectors {

class GitLocalConnector final : public Connector {
public:
    struct Options {
        std::chrono::milliseconds poll_interval{300'000};
        std::chrono::milliseconds git_time_limit{10'000};
        // Folders examined per scan; the rest of a larger tree is left out.
        std::size_t max_folders = 10'000;
        // Also times the warnings about a skipped repository (monotonic).
        const util::Clock* clock = &util::SystemClock::instance();
    };

    // A repository that git cannot read is warned about at most this often.
    static constexpr std::uint64_t kSkipWarningIntervalNs = 3600ULL * 1'000'000'000ULL;

    static constexpr int kMaxDepth = 5;
    static constexpr std::size_t kMaxSubjectCharacters = 80;

    GitLocalConnector(activity::ActivityStore& store, event_bus::EventBus& bus, std::vector<std::string> roots,
                      Options options);
    GitLocalConnector(activity::ActivityStore& store, event_bus::EventBus& bus, std::vector<std::string> roots)
        : GitLocalConnector(store, bus, std::move(roots), Options{}) {}
    ~GitLocalConnector() override;

    static std::unique_ptr<Connector> create(activity::ActivityStore& store, event_bus::EventBus& bus,
                                             std::vector<std::string> roots) {
        return std::make_unique<GitLocalConnector>(store, bus, std::move(roots));
    }

    ConnectorManifest manifest() const override;
    void start() override;
    // Also kills a git child that is running, so it returns at once.
    void stop() override;
    bool is_running() const override { return worker_.is_running(); }

    // One pass over every root; runs on the poll thread, or in tests directly.
    void scan_repos();

    // The journal touches (path text, time in ms) that git's output gives for
    // the repository at repo_path. A last line cut off by the output limit
    // is left out.
    static std::vector<std::pair<std::string, std::uint64_t>> commit_touches(const std::string& repo_path,
                                                                             std::string_view output,
                                                                             bool truncated);

    // The argument vector of the git run for one repository.
    static std::vector<std::string> git_log_command(const std::string& repo_path);
    // The environment every git run gets on top of the child minimum.
    static std::vector<std::pair<std::string, std::string>> git_environment();

private:
    struct Scan;
    void scan_folder(Scan& scan, const std::string& path, int depth);
    void process_repository(const std::string& path);
    // ceiling, when not empty, is the GIT_CEILING_DIRECTORIES of the run.
    platform::ChildResult run_git(const std::vector<std::string>& argv, const std::string& ceiling);
    // True when git was cancelled or killed at the time limit (warned about
    // at most once an interval per repository).
    bool ended_without_answer(const platform::ChildResult& result, const std::string& path);
    bool warned_recently(const std::unordered_map<std::string, std::uint64_t>& warned,
                         const std::string& path) const;
    void note_warning(std::unordered_map<std::string, std::uint64_t>& warned, const std::string& path);

    activity::ActivityStore& store_;
    event_bus::EventBus& bus_;
    const std::vector<std::string> roots_;
    const Options options_;
    platform::ChildCanceller canceller_;
    bool folder_limit_logged_ = false;  // poll thread only
    // Repository path to when it was last warned about (poll thread only).
    std::unordered_map<std::string, std::uint64_t> unreadable_warned_;
    std::unordered_map<std::string, std::uint64_t> timeout_warned_;
    PollWorker worker_;
};

}  // namespace velmor::connectors
