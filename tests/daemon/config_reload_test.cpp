// Live reload: the exact lines for a table of file edits and their hand-over to
// the running components.

#include <gtest/gtest.h>

#include <vector>

#include "config/config_reload.h"
#include "config/velmor_config.h"

using velmor::OperationalMode;
using velmor::VelmorConfig;

namespace {

// Stands in for the running components and turns each hand-over into a string, so a case can
// compare the exact calls made.
struct Recorder final : velmor::ReloadTargets {
    // The calls are kept in the order the reload made them, and that order is part of each check.
    std::vector<std::string> calls;
    void set_ttl_ns(std::uint64_t ns) override { calls.push_back("ttl_ns=" + std::to_string(ns)); }
    // Records the mode as its integer value, with " pinned" appended when it is pinned;
    // velmor_mode "quiet" shows as "mode=0 pinned".
    void set_mode(OperationalMode m, bool pinned) override {
        calls.push_back("mode=" + std::to_string(static_cast<int>(m)) + (pinned ? " pinned" : ""));
    }
    // Drops the four values and records only that the call happened, so one call stands for any
    // change to the weights.
    void set_attention_weights(float, float, float, float) override { calls.push_back("weights"); }
    void set_attention_window_ns(std::uint64_t ns) override { calls.push_back("window_ns=" + std::to_string(ns)); }
    void set_max_pids_quiet(int n) override { calls.push_back("quiet_pids=" + std::to_string(n)); }
};

}  // namespace

// Each case edits a default config and diffs it against another default one. The test then
// compares both the returned lines and the calls made to the targets.
TEST(ConfigReload, LinesAndHandOvers) {
    struct Case {
        const char* what;
        std::function<void(VelmorConfig&)> edit;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    // TTL is handed over in nanoseconds: 3600 s gives 3600000000000. For UINT64_MAX / 2 seconds
    // the product overflows, so the expected value is clamped at UINT64_MAX. Some keys, such as
    // batch_size, print both an Applied and an Ignored line.
    const Case cases[] = {
        {"unchanged", [](VelmorConfig&) {}, {"No configuration changes detected"}, {}},
        {"ttl", [](VelmorConfig& c) { c.ttl_seconds = 3600; },
         {"Applied: ttl_seconds: 86400 → 3600"}, {"ttl_ns=3600000000000"}},
        {"ttl saturates in nanoseconds", [](VelmorConfig& c) { c.ttl_seconds = UINT64_MAX / 2; },
         {"Applied: ttl_seconds: 86400 → " + std::to_string(UINT64_MAX / 2)},
         {"ttl_ns=" + std::to_string(UINT64_MAX)}},
        {"web port and log level", [](VelmorConfig& c) { c.web_port = 9999; c.log_level = "DEBUG"; },
         {"Applied: log_level: INFO → DEBUG", "Ignored (requires restart): web_port (requires restart)"}, {}},
        {"idle minutes", [](VelmorConfig& c) { c.quiet_on_idle_minutes = 5; },
         {"Applied: quiet_on_idle_minutes: 10 → 5",
          "Ignored (requires restart): quiet_on_idle_minutes (requires restarting IdleMonitor to take effect)"}, {}},
        {"batch size", [](VelmorConfig& c) { c.batch_size = 64; },
         {"Applied: batch_size: 256 → 64",
          "Ignored (requires restart): batch_size (requires restarting GraphBuilder to take effect)"}, {}},
        {"two weights", [](VelmorConfig& c) { c.attention_weight_rate = 0.5f; c.attention_weight_recency = 0.2f; },
         {"Applied: attention_weights updated"}, {"weights"}},
        {"float threshold", [](VelmorConfig& c) { c.attention_alert_threshold = 0.85f; },
         {"Applied: attention_alert_threshold: 0.800000 → 0.850000"}, {}},
        {"window", [](VelmorConfig& c) { c.attention_window_seconds = 60; },
         {"Applied: attention_window_seconds: 300 → 60"}, {"window_ns=60000000000"}},
        {"privacy not compared", [](VelmorConfig& c) { c.privacy.mode = velmor::PrivacyMode::PAUSED; },
         {"No configuration changes detected"}, {}},
        {"mode pinned", [](VelmorConfig& c) { c.velmor_mode = "quiet"; },
         {"Applied: velmor_mode: auto → quiet"}, {"mode=0 pinned"}},
        {"quiet pids, secret and simulation",
         [](VelmorConfig& c) { c.max_pids_fd_sample_quiet = 3; c.ipc_secret = "s3cret"; c.force_simulation = true; },
         {"Applied: max_pids_fd_sample_quiet: 0 → 3",
          "Ignored (requires restart): force_simulation (requires restart)",
          "Ignored (requires restart): ipc_secret (requires restart)"},
         {"quiet_pids=3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both records start from the defaults that the lines reveal, such as ttl 86400,
        // batch_size 256 and web_port 9477, so the edit is the only difference.
        VelmorConfig running;
        VelmorConfig next;
        c.edit(next);
        Recorder targets;
        EXPECT_EQ(running.diff_and_apply(next, targets), c.lines);
        EXPECT_EQ(targets.calls, c.calls);
    }
}

TEST(ConfigReload, OnlyLiveKeysChangeTheRunningRecord) {
    VelmorConfig running;
    VelmorConfig next;
    next.ttl_seconds = 60;
    next.web_port = 1234;
    next.intelligence_enabled = false;
    // A plain ReloadTargets is used here, where the calls are not checked.
    velmor::ReloadTargets none;
    running.diff_and_apply(next, none);
    EXPECT_EQ(running.ttl_seconds, 60u);
    // web_port stays at its default, so it still differs from next and the second diff repeats its
    // Ignored line. ttl is now 60 in both records, so it drops out.
    EXPECT_EQ(running.web_port, 9477);
    EXPECT_TRUE(running.intelligence_enabled);
    // A second reload of the same file reports nothing new.
    EXPECT_EQ(running.diff_and_apply(next, none), (std::vector<std::string>{
                                                      "Ignored (requires restart): web_port (requires restart)"}));
}
