// User-facing alerts raised when system signals cross fixed thresholds: high
// CPU or memory use, thermal pressure, low battery, recent crashes. The signal
// collector's thread feeds check_system; each alert goes to one callback (the
// daemon logs it; this machine has no desktop notifications).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace velmor {

struct Alert {
    std::int32_t severity = 1;  // 1, or 2 for the severe cases
    std::string title;
    std::string body;
    std::uint64_t time = 0;  // wall-clock ms since the epoch when raised
};

class ProactiveAlerts {
public:
    using Callback = std::function<void(const Alert&)>;

    ProactiveAlerts() = default;
    ProactiveAlerts(const ProactiveAlerts&) = delete;
    ProactiveAlerts& operator=(const ProactiveAlerts&) = delete;

    // Thresholds, set before start(): the running flag's release in start()
    // is what publishes them to the thread that calls check_system.
    double cpu_threshold = 80.0;           // percent
    double memory_threshold = 4096.0;      // MB
    std::int32_t thermal_threshold = 2;    // level
    double battery_threshold = 15.0;       // percent
    std::uint64_t crash_cooldown_ms = 300000;

    // Tests drive time; call before start().
    void set_clock(const util::Clock& clock) { clock_ = &clock; }

    // Stores the callback (replacing any earlier one), then sets the running flag.
    void start(Callback callback);
    // Clears the running flag; the callback stays stored.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Runs the five checks in order, sending each alert that arises. Nothing
    // happens before start(), after stop() or without a callback.
    // thermal_level: -1 unknown, 0 to 4; battery_percent negative when unknown;
    // crash_count: crash reports of the last hour.
    void check_system(const std::string& source_name, double cpu_percent, double memory_mb, int thermal_level,
                      double battery_percent, std::size_t crash_count);

    // Delivers one alert: the stored callback, when there is one.
    void send_notification(const Alert& alert);

    // "nominal", "moderate", "heavy", "trapping", "sleeping"; "unknown" otherwise.
    static const char* thermal_level_name(int level);

private:
    std::shared_ptr<const Callback> callback() const;

    std::atomic<bool> running_{false};
    // start() may replace the callback while the collector's thread is inside
    // check_system: the callback is swapped whole under this mutex and called
    // through a copy of the pointer, never while the mutex is held.
    mutable std::mutex callback_mutex_;
    std::shared_ptr<const Callback> callback_;
    std::atomic<std::uint64_t> last_crash_alert_ms_{0};
    const util::Clock* clock_ = &util::SystemClock::instance();
};

}  // namespace velmor
