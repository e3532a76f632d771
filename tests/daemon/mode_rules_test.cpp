// Mode rules over fake power, idle, query and clock sources: after each step the
// mode, the pin, the pipeline gate byte and the log's flush mode.

#include "daemon/mode_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/velmor_config.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "support/manual_clock.h"

using velmor::AdaptiveSampler;
using velmor::OperationalMode;
using velmor::daemon::ModeRules;
using velmor::daemon::ModeSetting;
using velmor::daemon::ModeSettings;
using velmor::daemon::PowerReport;

namespace {

// One-letter aliases keep each row of the step tables on one line.
constexpr auto Q = OperationalMode::QUIET;
constexpr auto O = OperationalMode::OBSERVE;
constexpr auto I = OperationalMode::INVESTIGATE;
// ManualClock counts nanoseconds, so seconds are scaled by 10^9.
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// rules is constructed from sampler, settings and clock, so it must be declared after them. The
// three hooks record the last flush mode, the number of recalibrations and the last published
// power state.
struct Fixture {
    velmor::testing::ManualClock clock;
    AdaptiveSampler sampler;
    ModeSettings settings;
    ModeRules rules{sampler, settings, clock};
    bool immediate_flush = true;
    int calibrations = 0;
    velmor::query::PowerState published;

    // The config is published to settings before initial_mode picks the starting mode and pin, and
    // the callbacks are installed before the sampler receives that mode.
    explicit Fixture(const std::string& velmor_mode) {
        velmor::VelmorConfig config;
        config.velmor_mode = velmor_mode;
        settings.publish(config);
        rules.set_flush_mode = [this](bool immediate) { immediate_flush = immediate; };
        rules.recalibrate = [this] { ++calibrations; };
        rules.publish_power = [this](const velmor::query::PowerState& p) { published = p; };
        OperationalMode mode;
        bool pinned;
        velmor::daemon::initial_mode(velmor_mode, mode, pinned);
        rules.install_callbacks();
        sampler.set_mode(mode, pinned);
    }
};

// The expected state after act runs. A calibrations value of -1 skips the recalibration count.
struct Step {
    const char* what;
    std::function<void(Fixture&)> act;
    OperationalMode mode;
    bool pinned;
    int calibrations;  // -1: not checked
};

// Each step acts first, then checks four things: the sampler's mode and pin, the process-wide
// PipelineGate byte equal to the mode's value, and immediate flushing exactly when the mode is not
// QUIET.
void run_table(Fixture& f, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
        s.act(f);
        SCOPED_TRACE(s.what);
        EXPECT_EQ(f.sampler.current_mode(), s.mode);
        EXPECT_EQ(f.sampler.is_pinned(), s.pinned);
        EXPECT_EQ(velmor::intelligence::PipelineGate::instance().load(), static_cast<std::uint8_t>(s.mode));
        EXPECT_EQ(f.immediate_flush, s.mode != Q);
        if (s.calibrations >= 0) {
            EXPECT_EQ(f.calibrations, s.calibrations);
        }
    }
}

auto power(int battery, bool ac, bool lid) {
    return [=](Fixture& f) { f.rules.on_power(PowerReport{battery, ac, lid}); };
}
auto idle(bool on) {
    return [=](Fixture& f) { f.rules.on_idle(on); };
}
auto query() {
    return [](Fixture& f) { f.rules.on_query(); };
}
auto attention() {
    return [](Fixture& f) { f.rules.on_high_attention(); };
}
// Clock advances accumulate. Expiry after 299 s and then 1 s more is tested at 299 and at 300
// seconds after the same query.
auto expire_after(std::uint64_t seconds) {
    return [=](Fixture& f) {
        f.clock.advance_ns(seconds * kSecond);
        f.rules.expire_investigate();
    };
}

}  // namespace

// Calibrations rise when the charger is plugged in (0→1), when the lid closes (1→2) and when it
// reopens (2→3).
TEST(ModeRules, AutomaticTransitions) {
    Fixture f("auto");
    run_table(f, {
        {"start", [](Fixture&) {}, O, false, 0},
        {"battery 15% below 20 on battery", power(15, false, true), Q, false, 0},
        {"charger plugged in", power(15, true, true), O, false, 1},
        {"unknown battery never fires", power(-1, false, true), O, false, 1},
        {"idle begins", idle(true), Q, false, 1},
        {"high attention in quiet", attention(), Q, false, 1},
        {"idle ends", idle(false), O, false, 1},
        {"high attention in observe", attention(), I, false, 1},
        {"idle never ends investigate", idle(true), I, false, 1},
        {"lid closed", power(80, true, false), Q, false, 2},  // back on AC after the unknown-battery report
        {"lid opened recalibrates", power(80, true, true), O, false, 3},
        {"query", query(), I, false, 3},
        {"not yet expired", expire_after(299), I, false, 3},
        {"expired 300 s after the query", expire_after(1), O, false, 3},
        {"query from quiet", [](Fixture& g) { g.sampler.set_mode(Q, false); g.rules.on_query(); }, I, false, 3},
    });
    // published holds only the last report, lid opened at 80%.
    EXPECT_EQ(f.published.battery_percent, 80);
    EXPECT_TRUE(f.published.lid_open);
}

TEST(ModeRules, PinnedModesYieldOnlyToQueries) {
    Fixture f("observe");
    // A pinned mode ignores power, idle and attention, yet a lid closing then reopening still
    // recalibrates once. A query unpins OBSERVE, while an INVESTIGATE pin survives one.
    run_table(f, {
        {"start pinned", [](Fixture&) {}, O, true, 0},
        {"low battery ignored", power(5, false, true), O, true, 0},
        {"idle ignored", idle(true), O, true, 0},
        {"attention ignored", attention(), O, true, 0},
        {"lid reopened still recalibrates", [](Fixture& g) {
             g.rules.on_power(PowerReport{5, false, false});
             g.rules.on_power(PowerReport{5, false, true});
         }, O, true, 1},
        {"query clears the pin", query(), I, false, 1},
        {"no expiry unless auto", expire_after(1000), I, false, 1},
    });

    Fixture g("investigate");
    run_table(g, {
        {"start pinned investigate", [](Fixture&) {}, I, true, 0},
        {"query keeps the pin", query(), I, true, 0},
        {"no expiry", expire_after(1000), I, true, 0},
    });
}

TEST(ModeRules, ReloadedSettingsReachTheRules) {
    Fixture f("observe");
    velmor::VelmorConfig config;
    config.velmor_mode = "auto";
    config.quiet_on_lid_close = false;
    config.quiet_battery_threshold = 50;
    // The reloaded settings reach the existing rules. set_mode(O, false) clears the pin that
    // "observe" set.
    f.settings.publish(config);
    f.sampler.set_mode(O, false);
    run_table(f, {
        {"lid rule off", power(90, true, false), O, false, -1},
        {"new threshold", power(40, false, false), Q, false, -1},
    });
    // A clock set back before the last query still counts as expired.
    f.rules.on_query();
    // Moving the clock 10 s before the query still makes expire_investigate return true.
    f.clock.set_now_ns(f.clock.now_ns() - 10 * kSecond);
    EXPECT_TRUE(f.rules.expire_investigate());
}
