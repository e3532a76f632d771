// Power reading over /sys/class/power_supply and /proc/acpi/button/lid.

#include "modes/power_monitor.h"

namespace velmor {

namespace {

// Any supply type that begins with "USB" counts as external, as does "Mains".
bool is_external_supply(const platform::PowerSupply& s) { return s.type == "Mains" || s.type.starts_with("USB"); }

// Batteries of peripherals (mice, keyboards) say nothing about this machine.
bool is_system_battery(const platform::PowerSupply& s) { return s.type == "Battery" && s.scope != "Device"; }

}  // namespace

// With a battery reading "Discharging" at 40% and a Mains supply whose online flag reads 0, the
// result is 40%, on_ac false and the lid open.
PowerState power_state_from(const std::vector<platform::PowerSupply>& supplies,
                            const std::vector<std::string>& lid_states) {
    PowerState state;
    // With no lid entries the lid stays open.
    for (const auto& lid : lid_states) {
        if (lid == "closed") state.lid_open = false;
    }
    const platform::PowerSupply* battery = nullptr;
    bool external_listed = false;
    bool external_online = false;
    for (const auto& s : supplies) {
        // Only the first system battery is kept; later ones are ignored.
        if (is_system_battery(s) && battery == nullptr) battery = &s;
        if (is_external_supply(s)) {
            external_listed = true;
            // A supply with no online value counts as offline.
            external_online |= s.online.value_or(0) == 1;
        }
    }
    if (battery != nullptr) state.battery_percent = battery->capacity.value_or(-1);
    // With no external supply and no battery, or a battery whose status is empty or "Unknown",
    // on_ac keeps its default of true; a "Full" battery at 80% gives false.
    if (external_listed) {
        state.on_ac = external_online;
    } else if (battery != nullptr && !battery->status.empty() && battery->status != "Unknown") {
        // No external supply listed: the battery's own charging state decides.
        state.on_ac = battery->status == "Charging" || state.battery_percent < 0;
    }
    return state;
}

PowerState PowerMonitor::read_state() const {
    return power_state_from(platform::read_power_supplies(sys_root_), platform::read_lid_states(proc_root_));
}

PowerState PowerMonitor::last_state() const {
    std::lock_guard lock(state_mutex_);
    return last_;
}

void PowerMonitor::start(Callback callback) {
    if (running_.load()) return;
    // The first reading is stored without a callback, so the thread's first poll reports only a
    // change from it.
    PowerState first = read_state();
    {
        std::lock_guard lock(state_mutex_);
        callback_ = std::move(callback);
        last_ = first;
    }
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void PowerMonitor::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        // Clearing the flag under wait_mutex_ keeps the thread from testing it between this change
        // and its wait, so the notify cannot be lost.
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PowerMonitor::poll_once() {
    std::lock_guard serial(poll_mutex_);
    PowerState now = read_state();
    Callback cb;
    {
        std::lock_guard lock(state_mutex_);
        if (now == last_) return;
        last_ = now;
        cb = callback_;
    }
    // The callback runs on a copy, outside state_mutex_, so it may call last_state() without
    // deadlock.
    if (cb) cb(now);
}

void PowerMonitor::run() {
    while (running_.load()) {
        poll_once();
        std::unique_lock lock(wait_mutex_);
        // Polls at once on starting, then every 30 s; stop() ends the wait early.
        wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !running_.load(); });
    }
}

}  // namespace velmor
