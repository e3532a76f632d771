// How the daemon feeds and reports the proactive alerts: each new system-signal
// sample is checked with the battery read at that moment, and each alert raised
// becomes one log line.
#pragma once

namespace velmor {
struct Alert;
class ProactiveAlerts;
struct PowerState;
struct SystemSignals;
}  // namespace velmor

namespace velmor::daemon {

// Fills in the daemon's thresholds; before start().
void init_alerts(ProactiveAlerts& alerts);

// The system-signals rule: CPU and memory are not measured here (0), so only
// the thermal, battery and crash checks can fire; an unknown battery is -1.
void check_signals(ProactiveAlerts& alerts, const SystemSignals& signals, const PowerState& power);

// The alert log: INFO, component "Alert", "[" title "] " body.
void log_alert(const Alert& alert);

}  // namespace velmor::daemon
