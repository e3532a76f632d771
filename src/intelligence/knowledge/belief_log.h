// What the belief engine's two source files share for their log lines.
#pragma once

#include <cstdio>
#include <string>

#include "logging/logging.h"

namespace velmor::intelligence::belief_log {

inline constexpr const char* kComponent = "BeliefEngine";

// 0.550000: the form every number in the engine's log lines takes.
inline std::string fixed6(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", value);
    return buf;
}

inline bool debug_on() { return Logger::get_min_level() == LogLevel::DEBUG; }

inline void log(LogLevel level, const std::string& message) { Logger::log(level, kComponent, message); }

}  // namespace velmor::intelligence::belief_log
