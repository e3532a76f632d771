// The system-signals rule and the alert log.

#include "daemon/alert_rules.h"

#include "logging/logging.h"
#include "modes/power_monitor.h"
#include "modes/proactive_alerts.h"
#include "modes/system_signals.h"
#include "util/json_escape.h"

namespace velmor::daemon {

void init_alerts(ProactiveAlerts& alerts) {
    alerts.cpu_threshold = 80.0;
    alerts.memory_threshold = 4096.0;
    alerts.thermal_threshold = 2;
    alerts.battery_threshold = 15.0;
    // 300000 ms between crash alerts is five minutes.
    alerts.crash_cooldown_ms = 300000;
}

void check_signals(ProactiveAlerts& alerts, const SystemSignals& signals, const PowerState& power) {
    // Any negative reading maps to -1; 42 becomes 42.0.
    const double battery = power.battery_percent < 0 ? -1.0 : static_cast<double>(power.battery_percent);
    // The crash check receives only the number of crashes in this sample.
    alerts.check_system("system", 0, 0, signals.thermal_level, battery, signals.crashes.size());
}

void log_alert(const Alert& alert) {
    Logger::log(LogLevel::INFO, "Alert", util::log_safe("[" + alert.title + "] " + alert.body));
}

}  // namespace velmor::daemon
