// Process features from the process table and the event's metadata.

#include "normalization/process_feature_extractor.h"

#include <algorithm>

#include "normalization/metadata_text.h"
#include "platform/proc_pidinfo.h"

namespace velmor::normalization {

namespace {

constexpr std::uint64_t kSpawnWindowNs = 60'000'000'000ULL;
constexpr std::uint64_t kTicksPerSecond = 100;
// Pids whose history is all out of the window are dropped once the map holds
// this many; the next sweep waits until it has doubled.
constexpr std::size_t kMinSweepSize = 4096;

}  // namespace

ProcessFeatureExtractor::ProcessFeatureExtractor(std::string proc_root)
    : proc_root_(std::move(proc_root)), sweep_at_(kMinSweepSize) {}

bool ProcessFeatureExtractor::read_proc_stat(std::uint32_t pid, std::uint64_t& cpu_time_ms,
                                             std::uint32_t& parent_pid, std::uint64_t& user_ticks,
                                             std::uint64_t& system_ticks) const {
    auto stat = platform::read_proc_stat(pid, proc_root_);
    if (!stat) return false;
    parent_pid = static_cast<std::uint32_t>(stat->parent_pid);
    user_ticks = stat->user_ticks;
    system_ticks = stat->system_ticks;
    cpu_time_ms = (stat->user_ticks + stat->system_ticks) * 1000 / kTicksPerSecond;
    return true;
}

std::int32_t ProcessFeatureExtractor::count_open_fds(std::uint32_t pid) const {
    return platform::count_open_fds(pid, proc_root_);
}

float ProcessFeatureExtractor::update_spawn_rate(std::uint32_t pid, std::uint64_t now) {
    if (spawn_times_.size() >= sweep_at_) forget_idle_pids(now);
    auto& times = spawn_times_[pid];
    times.push_back(now);
    while (!times.empty() && now - times.front() > kSpawnWindowNs) times.pop_front();
    return static_cast<float>(times.size());
}

// A pid whose newest spawn is out of the window would have its whole queue
// trimmed by its next spawn anyway, so forgetting it changes no answer; it keeps
// a long-running daemon from holding one queue for every pid it ever saw.
void ProcessFeatureExtractor::forget_idle_pids(std::uint64_t now) {
    for (auto it = spawn_times_.begin(); it != spawn_times_.end();) {
        if (it->second.empty() || now - it->second.back() > kSpawnWindowNs) {
            it = spawn_times_.erase(it);
        } else {
            ++it;
        }
    }
    sweep_at_ = std::max(kMinSweepSize, spawn_times_.size() * 2);
}

FeatureMap ProcessFeatureExtractor::extract(const UnifiedEvent& event) {
    FeatureMap features;
    std::optional<std::uint32_t> pid = source_pid(event);
    if (!pid || *pid == 0) return features;

    std::uint64_t cpu_time_ms = 0, user_ticks = 0, system_ticks = 0;
    std::uint32_t parent_pid = 0;
    if (read_proc_stat(*pid, cpu_time_ms, parent_pid, user_ticks, system_ticks)) {
        features["cpu_time_ms"] = static_cast<float>(cpu_time_ms);
        features["parent_pid"] = static_cast<float>(parent_pid);
        features["cpu_burst_count"] = static_cast<float>(user_ticks + system_ticks);
    }

    std::int32_t fds = count_open_fds(*pid);
    if (fds >= 0) features["open_fd_count"] = static_cast<float>(fds);

    if (event.get_category() == SemanticCategory::ProcessSpawn) {
        features["spawn_rate_per_min"] = update_spawn_rate(*pid, static_cast<std::uint64_t>(event.timestamp));
    }

    std::string exit_code = metadata_text(event, "exit_code");
    if (!exit_code.empty()) {
        if (auto code = to_i32(exit_code)) features["exit_code"] = static_cast<float>(*code);
    }

    if (event.has_metadata("birth_ts") && event.has_metadata("death_ts")) {
        auto birth = to_u64(metadata_text(event, "birth_ts"));
        auto death = to_u64(metadata_text(event, "death_ts"));
        if (birth && death && *death >= *birth) {
            features["lifetime_ms"] = static_cast<float>((*death - *birth) / 1'000'000);
        }
    }
    return features;
}

}  // namespace velmor::normalization
