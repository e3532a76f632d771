// The rules that switch the operational mode (quiet, observe, investigate): the
// query hook, the power and idle rules, the high-attention rule, the investigate
// expiry, and the callback that keeps the log's flush mode and the pipeline gate
// in step with the mode. They run on many threads; each acts only through
// AdaptiveSampler::set_mode and reads settings a reload may change from atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "modes/adaptive_sampler.h"
#include "query/collaborators.h"
#include "util/clock.h"

namespace velmor {
struct VelmorConfig;
}

namespace velmor::daemon {

enum class ModeSetting : std::uint8_t { AUTO, QUIET, OBSERVE, INVESTIGATE };

// The four settings the rules read, published by the main thread (start-up and
// reload) so rules on other threads never see a half-written value.
struct ModeSettings {
    std::atomic<ModeSetting> velmor_mode{ModeSetting::AUTO};
    std::atomic<bool> quiet_on_battery{true};
    std::atomic<int> quiet_battery_threshold{20};
    std::atomic<bool> quiet_on_lid_close{true};

    void publish(const VelmorConfig& config);
    bool automatic() const { return velmor_mode.load() == ModeSetting::AUTO; }
};

// Initial mode and pin from velmor_mode: "auto" is observe, unpinned; the others pinned.
void initial_mode(const std::string& velmor_mode, OperationalMode& mode, bool& pinned);

// A power report as the rules read it.
struct PowerReport {
    int battery_percent = -1;  // -1: unknown
    bool on_ac = true;
    bool lid_open = true;
};

class ModeRules {
public:
    static constexpr std::uint64_t kInvestigateIdleNs = 300'000'000'000ULL;

    ModeRules(AdaptiveSampler& sampler, const ModeSettings& settings, const util::Clock& clock);

    // Hooks to the rest of the daemon; any may be empty.
    std::function<void(bool immediate)> set_flush_mode;  // the log's flush mode
    std::function<void()> record_activity;               // the idle monitor: a query is activity
    std::function<void()> recalibrate;                   // the clock offset
    std::function<void(const query::PowerState&)> publish_power;

    // Registers the flush-mode-and-gate callback, then the investigate stamp.
    void install_callbacks();

    // A query that reports user activity (WHY, TRACE, INVESTIGATE, ASK).
    void on_query();
    void on_power(const PowerReport& report);
    void on_idle(bool idle);
    void on_high_attention();
    // The health check's investigate expiry; true when it switched to observe.
    bool expire_investigate();

    std::atomic<std::uint64_t> investigate_started_ns{0};
    std::atomic<std::uint64_t> last_query_ns{0};

private:
    bool automatic_unpinned() const { return settings_.automatic() && !sampler_.is_pinned(); }

    AdaptiveSampler& sampler_;
    const ModeSettings& settings_;
    const util::Clock& clock_;
    // Touched only by the power monitor's thread.
    bool previous_lid_open_ = true;
    bool previous_on_ac_ = true;
};

}  // namespace velmor::daemon
