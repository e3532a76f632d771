// HEALTH reply: members in a fixed order, quantities with one decimal.

#include "ipc/health_reply.h"

#include "ipc/json_numbers.h"
#include "util/json_escape.h"

namespace velmor::ipc {

namespace {
// Storage sizes are divided by a binary gibibyte, so a total of 2147483648 bytes prints as "2.0".
constexpr double kBytesPerGib = 1024.0 * 1024.0 * 1024.0;
}

const char* thermal_label(int level) {
    switch (level) {
        case 0: return "Normal";
        case 1: return "Fair";
        case 2: return "Serious";
        case 3: return "Critical";
        case 4: return "Emergency";
        default: return "Unknown";
    }
}

std::string build_health_json(const intelligence::SystemMetrics& metrics, const PowerReading& power,
                              const std::optional<SignalsReading>& signals,
                              const std::optional<LogReading>& log) {
    // With no signals source, a default SignalsReading fills the thermal, storage and crash
    // members, so the reply keeps the same member set either way.
    SignalsReading s = signals.value_or(SignalsReading{});
    const double total = static_cast<double>(s.storage_total_bytes);
    const double free = static_cast<double>(s.storage_free_bytes);
    // The used share is rounded to a whole percent, and a zero total prints "0" instead of
    // dividing by zero. For example, 100 GiB total with 25 GiB free gives (100−25)/100×100 = "75".
    std::string used_pct = s.storage_total_bytes == 0 ? "0" : format_fixed((total - free) / total * 100.0, 0);

    // Members are appended in one fixed order and only quantities take format_fixed. The version
    // and status values are literals.
    std::string out = R"({"version":1,"status":"ok","cpu_percent":)";
    out += format_fixed(metrics.cpu_percent, 1);
    out += R"(,"memory_used_gb":)" + format_fixed(metrics.memory_used_gb, 1);
    out += R"(,"memory_total_gb":)" + format_fixed(metrics.memory_total_gb, 1);
    // The app name is the only free text among these members, so it is the only value passed
    // through json_escape.
    out += R"(,"active_app":")" + util::json_escape(metrics.active_app) + '"';
    out += R"(,"uptime_seconds":)" + std::to_string(metrics.uptime_seconds);
    out += R"(,"battery_percent":)" + std::to_string(power.battery_percent);
    out += R"(,"is_charging":)";
    // "is_charging" carries power.on_ac directly, so being on AC counts as charging.
    out += power.on_ac ? "true" : "false";
    out += R"(,"thermal_level":)" + std::to_string(s.thermal_level);
    out += R"(,"thermal_label":")";
    // thermal_label gives a string for every int, so an out-of-range level still yields valid JSON
    // ("Unknown").
    out += thermal_label(s.thermal_level);
    out += '"';
    out += R"(,"storage_total_gb":)" + format_fixed(total / kBytesPerGib, 1);
    out += R"(,"storage_free_gb":)" + format_fixed(free / kBytesPerGib, 1);
    out += R"(,"storage_used_pct":)" + used_pct;
    out += R"(,"recent_crash_count":)" + std::to_string(s.recent_crash_count);
    // These members appear only when a log reading was supplied, so readers must treat them as
    // optional.
    if (log) {
        // A daemon that loses every frame must not look healthy.
        out += R"(,"log_frames_dropped":)" + std::to_string(log->frames_dropped);
        out += R"(,"log_integrity_breaks":)" + std::to_string(log->integrity_breaks);
    }
    out += '}';
    return out;
}

}  // namespace velmor::ipc
