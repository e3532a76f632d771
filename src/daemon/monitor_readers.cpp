// Readings of the power and signal monitors for the health answer.

#include "daemon/monitor_readers.h"

#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "modes/power_monitor.h"
#include "modes/system_signals.h"

namespace velmor::daemon {

// Read on the caller's thread, keeping only the battery percentage and whether mains power is on.
ipc::PowerReading PowerMonitorReader::current() {
    const PowerState state = monitor_.current();
    return ipc::PowerReading{state.battery_percent, state.on_ac};
}

ipc::SignalsReading SignalsCollectorReader::collect() {
    const SystemSignals signals = collector_.collect();
    ipc::SignalsReading reading;
    reading.thermal_level = signals.thermal_level;
    reading.storage_total_bytes = signals.disk_total_bytes;
    reading.storage_free_bytes = signals.disk_free_bytes;
    // The crash figure is just how many crashes this collection listed.
    reading.recent_crash_count = signals.crashes.size();
    return reading;
}

// Holds no state of its own; each call asks the process-wide orchestrator for the metrics of its
// last cycle.
intelligence::SystemMetrics OrchestratorMetricsReader::last_system_metrics() {
    return intelligence::IntelligenceOrchestrator::get_instance().get_last_system_metrics();
}

}  // namespace velmor::daemon
