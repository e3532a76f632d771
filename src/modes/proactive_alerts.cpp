// Threshold checks of the proactive alerts and their delivery to the callback.

#include "modes/proactive_alerts.h"

#include <charconv>
#include <utility>

namespace velmor {

namespace {

// Locale-independent fixed notation.
std::string fixed(double value, int decimals) {
    char buf[64];
    // Returns "0" when the text does not fit in 64 characters; fixed(95.0, 1) gives "95.0".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

}  // namespace

const char* ProactiveAlerts::thermal_level_name(int level) {
    switch (level) {
        case 0: return "nominal";
        case 1: return "moderate";
        case 2: return "heavy";
        case 3: return "trapping";
        case 4: return "sleeping";
        default: return "unknown";
    }
}

void ProactiveAlerts::start(Callback callback) {
    {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        // An empty function is stored as a null pointer, so callback() is false for it and
        // check_system does nothing.
        callback_ = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    }
    // The release store pairs with the acquire in running(), publishing the callback and
    // thresholds.
    running_.store(true, std::memory_order_release);
}

void ProactiveAlerts::stop() { running_.store(false, std::memory_order_release); }

std::shared_ptr<const ProactiveAlerts::Callback> ProactiveAlerts::callback() const {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    // The caller's copy keeps the callback alive even if start() replaces it during the call.
    return callback_;
}

void ProactiveAlerts::send_notification(const Alert& alert) {
    if (auto cb = callback()) (*cb)(alert);
}

void ProactiveAlerts::check_system(const std::string& source_name, double cpu_percent, double memory_mb,
                                   int thermal_level, double battery_percent, std::size_t crash_count) {
    if (!running() || !callback()) return;
    // One timestamp, in milliseconds, is shared by every alert of this check and by the crash
    // cooldown.
    const std::uint64_t now_ms = clock_->now_ns() / 1000000ULL;
    auto raise = [&](std::int32_t severity, const char* title, std::string body) {
        send_notification(Alert{severity, title, std::move(body), now_ms});
    };

    // At 85% CPU the alert has severity 1; at 96% it has severity 2.
    if (cpu_percent >= cpu_threshold) {
        raise(cpu_percent >= 95.0 ? 2 : 1, "High CPU Usage",
              source_name + " is using " + fixed(cpu_percent, 1) + "% CPU.");
    }
    if (memory_mb >= memory_threshold) {
        raise(1, "High Memory Usage", source_name + " is using " + fixed(memory_mb, 0) + " MB memory.");
    }
    // With the default threshold of 2, "heavy" gives severity 1, while levels 3 and 4 give 2; an
    // unknown level of -1 never fires.
    if (thermal_level >= thermal_threshold) {
        raise(thermal_level > 2 ? 2 : 1, "Thermal Pressure",
              std::string("System thermal pressure is ") + thermal_level_name(thermal_level) + ".");
    }
    // A negative percentage means unknown and is skipped; 12% gives severity 1, and 5% or less
    // gives 2.
    if (battery_percent >= 0.0 && battery_percent <= battery_threshold) {
        raise(battery_percent <= 5.0 ? 2 : 1, "Low Battery", "Battery at " + fixed(battery_percent, 0) + "%.");
    }
    if (crash_count > 0) {
        // Claimed by exchange, so two overlapping checks never both fire.
        std::uint64_t last = last_crash_alert_ms_.load();
        // The first crash alert fires once now_ms reaches the cooldown, since the stamp starts at
        // 0. If another check claims the stamp first, this one sends nothing. A count of 1 gives
        // "1 crash report in the last hour."
        if (now_ms - last >= crash_cooldown_ms && last_crash_alert_ms_.compare_exchange_strong(last, now_ms)) {
            raise(1, "App Crash Detected",
                  std::to_string(crash_count) + " crash report" + (crash_count == 1 ? "" : "s") +
                      " in the last hour.");
        }
    }
}

}  // namespace velmor
