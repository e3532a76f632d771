// The reply object of the socket's HEALTH command, from a metrics reading, the
// power state and, when a system-signals source exists, its reading.
#pragma once

#include <optional>
#include <string>

#include "intelligence/orchestration/system_metrics.h"
#include "ipc/ipc_services.h"

namespace velmor::ipc {

std::string build_health_json(const intelligence::SystemMetrics& metrics, const PowerReading& power,
                              const std::optional<SignalsReading>& signals,
                              const std::optional<LogReading>& log = std::nullopt);

// "Normal" (0) to "Emergency" (4); "Unknown" for any other level.
const char* thermal_label(int level);

}  // namespace velmor::ipc
