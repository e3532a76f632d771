// Mode rules: every transition goes through AdaptiveSampler::set_mode, whose
// callbacks keep the log's flush mode and the pipeline gate in step.

#include "daemon/mode_rules.h"

#include "config/velmor_config.h"
#include "intelligence/orchestration/pipeline_gate.h"

namespace velmor::daemon {

// Any string other than the three names, "auto" or a misspelling alike, maps to AUTO. Each field
// is stored on its own, so another thread may briefly see new and old fields side by side, but
// never a half-written value.
void ModeSettings::publish(const VelmorConfig& config) {
    ModeSetting m = ModeSetting::AUTO;
    if (config.velmor_mode == "quiet") m = ModeSetting::QUIET;
    else if (config.velmor_mode == "observe") m = ModeSetting::OBSERVE;
    else if (config.velmor_mode == "investigate") m = ModeSetting::INVESTIGATE;
    velmor_mode.store(m);
    quiet_on_battery.store(config.quiet_on_battery);
    quiet_battery_threshold.store(static_cast<int>(config.quiet_battery_threshold));
    quiet_on_lid_close.store(config.quiet_on_lid_close);
}

// The pin is set first and cleared only in the fallback, so any unknown string acts like "auto":
// observe, unpinned.
void initial_mode(const std::string& velmor_mode, OperationalMode& mode, bool& pinned) {
    pinned = true;
    if (velmor_mode == "quiet") mode = OperationalMode::QUIET;
    else if (velmor_mode == "investigate") mode = OperationalMode::INVESTIGATE;
    else if (velmor_mode == "observe") mode = OperationalMode::OBSERVE;
    else {
        mode = OperationalMode::OBSERVE;
        pinned = false;
    }
}

ModeRules::ModeRules(AdaptiveSampler& sampler, const ModeSettings& settings, const util::Clock& clock)
    : sampler_(sampler), settings_(settings), clock_(clock) {}

void ModeRules::install_callbacks() {
    // Registered before the stamp callback. The log flushes immediately in every mode except
    // quiet, and the pipeline gate is told each new mode.
    sampler_.register_callback([this](OperationalMode mode) {
        if (set_flush_mode) set_flush_mode(mode != OperationalMode::QUIET);
        intelligence::PipelineGate::instance().store(mode);
    });
    sampler_.register_callback([this](OperationalMode mode) {
        // Each switch into investigate restarts the clock that expire_investigate measures from.
        if (mode == OperationalMode::INVESTIGATE) investigate_started_ns.store(clock_.now_ns());
    });
}

// Example: the sampler is in quiet and a WHY query arrives; activity is recorded, last_query_ns is
// stamped, then the switch to investigate fires the callbacks and investigate_started_ns is
// stamped too.
void ModeRules::on_query() {
    if (record_activity) record_activity();
    last_query_ns.store(clock_.now_ns());
    // Overrides a pin; an investigate mode already in force (pinned or not) stays as it is.
    if (sampler_.current_mode() != OperationalMode::INVESTIGATE) sampler_.set_mode(OperationalMode::INVESTIGATE, false);
}

void ModeRules::on_power(const PowerReport& p) {
    if (publish_power) publish_power(query::PowerState{p.battery_percent, p.on_ac, p.lid_open});
    // Rising edges only: the lid opening or mains returning. Both previous values start true, so
    // the first report can never count as a wake.
    const bool woke = (!previous_lid_open_ && p.lid_open) || (!previous_on_ac_ && p.on_ac);
    if (woke && recalibrate) recalibrate();
    previous_lid_open_ = p.lid_open;
    previous_on_ac_ = p.on_ac;
    // Edge tracking and publishing happen before this check, so a pinned or non-auto mode still
    // sees wakes.
    if (!automatic_unpinned()) return;
    // With threshold 20, battery 15 and no mains, the rule holds; a battery of -1 (unknown) never
    // triggers it.
    const bool battery_rule = settings_.quiet_on_battery.load() && p.battery_percent >= 0 &&
                              p.battery_percent < settings_.quiet_battery_threshold.load() && !p.on_ac;
    const bool lid_rule = settings_.quiet_on_lid_close.load() && !p.lid_open;
    const OperationalMode mode = sampler_.current_mode();
    if ((battery_rule || lid_rule) && mode != OperationalMode::QUIET) {
        sampler_.set_mode(OperationalMode::QUIET, false);
    } else if (!battery_rule && !lid_rule && mode == OperationalMode::QUIET) {
        sampler_.set_mode(OperationalMode::OBSERVE, false);
    }
}

// Moves only between observe and quiet; investigate is left to its own expiry.
void ModeRules::on_idle(bool idle) {
    if (!automatic_unpinned()) return;
    const OperationalMode mode = sampler_.current_mode();
    if (idle && mode == OperationalMode::OBSERVE) sampler_.set_mode(OperationalMode::QUIET, false);
    else if (!idle && mode == OperationalMode::QUIET) sampler_.set_mode(OperationalMode::OBSERVE, false);
}

// Only observe is raised, so a quiet mode is not woken by attention.
void ModeRules::on_high_attention() {
    if (automatic_unpinned() && sampler_.current_mode() == OperationalMode::OBSERVE)
        sampler_.set_mode(OperationalMode::INVESTIGATE, false);
}

bool ModeRules::expire_investigate() {
    if (sampler_.current_mode() != OperationalMode::INVESTIGATE || !automatic_unpinned()) return false;
    // The later of the switch and the last query, so queries keep investigate alive. Example:
    // switch at 1000 s, query at 1200 s; with the 300 s limit, it expires at 1500 s.
    const std::uint64_t t = std::max(investigate_started_ns.load(), last_query_ns.load());
    // Nothing stamped yet, so there is no start to measure from.
    if (t == 0) return false;
    // Unsigned difference: a wall clock set back before t also counts as expired.
    if (clock_.now_ns() - t < kInvestigateIdleNs) return false;
    sampler_.set_mode(OperationalMode::OBSERVE, false);
    return true;
}

}  // namespace velmor::daemon
