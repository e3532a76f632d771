// The local git connector: finds the repositories below the configured roots
// and, every five minutes, records each one's five newest commits in the
// activity journal and announces the repository to the world model. git runs
// as a child under the daemon's child rules; its output is all it relies on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
        const util::Clock* clock = &util::SystemClock::instance();
    };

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

private:
    struct Scan;
    void scan_folder(Scan& scan, const std::string& path, int depth);
    void process_repository(const std::string& path);

    activity::ActivityStore& store_;
    event_bus::EventBus& bus_;
    const std::vector<std::string> roots_;
    const Options options_;
    platform::ChildCanceller canceller_;
    bool folder_limit_logged_ = false;  // poll thread only
    PollWorker worker_;
};

}  // namespace velmor::connectors
