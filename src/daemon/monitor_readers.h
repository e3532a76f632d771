// The power monitor, the system-signal collector and the orchestrator's last
// system reading as the IPC server's health answer reads them: the monitors
// fresh on the caller's thread, cut down to what the answer shows.
#pragma once

#include "ipc/ipc_services.h"

namespace velmor {
class PowerMonitor;
class SystemSignalsCollector;
}  // namespace velmor

namespace velmor::daemon {

class PowerMonitorReader final : public ipc::PowerReader {
public:
    explicit PowerMonitorReader(const PowerMonitor& monitor) : monitor_(monitor) {}
    ipc::PowerReading current() override;

private:
    const PowerMonitor& monitor_;
};

class SignalsCollectorReader final : public ipc::SignalsReader {
public:
    explicit SignalsCollectorReader(const SystemSignalsCollector& collector) : collector_(collector) {}
    ipc::SignalsReading collect() override;

private:
    const SystemSignalsCollector& collector_;
};

// What the orchestrator measured in its last cycle; all zero before its first,
// which the health answer takes as "measure now".
class OrchestratorMetricsReader final : public ipc::MetricsReader {
public:
    intelligence::SystemMetrics last_system_metrics() override;
};

}  // namespace velmor::daemon
