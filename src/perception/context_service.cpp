/*
 * Keeps one SharedContext behind a single mutex: getters return copies, and each update compares
 * the watched values before overwriting them. A changed watched value is recorded as a
 * PendingChange, and the bus pointer is taken under the same hold. Publishing happens after the
 * mutex is released, and a publish that throws is logged and skipped. Changes are recorded only
 * while a bus is set and notifications are on, so set_event_bus and enable_change_notifications
 * must both be called before any event goes out.
 */
#include "perception/context_service.h"

#include <exception>
#include <memory>
#include <random>
#include <utility>

#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "perception/context_change_event.h"
#include "util/json_escape.h"

namespace velmor::context {

namespace {

constexpr const char* kContextComponent = "ContextService";

std::uint32_t context_session_seed(const util::Clock& clock) {
    // Either constructing or calling the random device may throw; the fallback XORs the two clock
    // readings and keeps the low 32 bits.
    try {
        std::random_device device("/dev/urandom");
        return device();
    } catch (const std::exception&) {
        // No random device: the id only has to differ between sessions.
        return static_cast<std::uint32_t>(clock.monotonic_ns() ^ clock.now_ns());
    }
}

}  // namespace

std::string make_session_id(const util::Clock& clock) {
    // A new generator per call, so each id gets its own seed. Example: now_ns 5,000,000,000 gives
    // "session_5000_" followed by a number from 1000 to 9999.
    std::mt19937 generator(context_session_seed(clock));
    std::uniform_int_distribution<int> suffix(1000, 9999);
    return "session_" + std::to_string(clock.now_ns() / 1'000'000ULL) + "_" + std::to_string(suffix(generator));
}

ContextService& ContextService::get_instance() {
    // Constructed on the first call with the default clock and destroyed at program exit, which is
    // when its shutdown line is logged.
    static ContextService instance;
    return instance;
}

ContextService::ContextService(const util::Clock& clock) : clock_(clock), start_mono_ns_(clock.monotonic_ns()) {
    const TimePoint now = get_current_time();
    context_.session.start_time = now;
    context_.session.session_id = make_session_id(clock_);
    context_.last_updated = now;
    Logger::log(LogLevel::INFO, kContextComponent,
                "ContextService initialized with session: " + context_.session.session_id);
}

ContextService::~ContextService() {
    Logger::log(LogLevel::INFO, kContextComponent,
                "ContextService shutting down. Total updates: " + std::to_string(update_count_.load()));
}

SharedContext ContextService::get_context() const {
    std::lock_guard lock(mutex_);
    return context_;
}

SharedContext ContextService::get_context_copy() const { return get_context(); }

event_bus::EventBus* ContextService::notify_target_locked() const {
    // Must be called with mutex_ held. It yields the bus only while notifications are on, and null
    // otherwise.
    return notifications_enabled_ ? event_bus_ : nullptr;
}

void ContextService::note_change_locked(std::vector<PendingChange>& out, std::string key, std::string old_value,
                                        std::string new_value, ContextPriority priority) const {
    // With no target nothing is recorded, so updates made while notifications are off never
    // produce events later.
    if (notify_target_locked() == nullptr) return;
    out.push_back({std::move(key), std::move(old_value), std::move(new_value), priority});
}

void ContextService::publish_changes(event_bus::EventBus* bus, std::vector<PendingChange>& changes) {
    if (bus == nullptr) return;
    for (auto& change : changes) {
        // Each publish has its own try, so one failure does not stop the rest. The strings are
        // moved out of the vector. The ContextPriority value carries over to EventPriority by
        // number: METADATA 0, USER_ACTIVITY 1, SYSTEM_STATE 2.
        try {
            bus->publish(std::make_unique<ContextChangeEvent>(
                std::move(change.key), std::move(change.old_value), std::move(change.new_value),
                static_cast<event_bus::EventPriority>(change.priority)));
        } catch (const std::exception& e) {
            Logger::log(LogLevel::WARN, kContextComponent,
                        "Failed to publish context change event: " + util::log_safe(e.what()));
        }
    }
}

void ContextService::update_system_state(const SystemState& state) {
    std::vector<PendingChange> changes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        const SystemState& old = context_.system_state;
        auto text = [](bool b) { return std::string(b ? "true" : "false"); };
        // Only idle and screen_locked are watched; aux_flag and aux_values are replaced without an
        // event. Example: idle going from false to true with the lock unchanged records one
        // change, "system.idle" from "false" to "true".
        if (old.idle != state.idle) {
            note_change_locked(changes, "system.idle", text(old.idle), text(state.idle), ContextPriority::SYSTEM_STATE);
        }
        if (old.screen_locked != state.screen_locked) {
            note_change_locked(changes, "system.screen_locked", text(old.screen_locked), text(state.screen_locked),
                               ContextPriority::SYSTEM_STATE);
        }
        // This assignment comes after the comparisons because old refers into context_. Done
        // earlier, old would equal state and no change would be recorded. The update is counted
        // even when nothing watched changed.
        context_.system_state = state;
        context_.last_updated = get_current_time();
        update_count_.fetch_add(1);
        bus = notify_target_locked();
    }
    publish_changes(bus, changes);
}

SystemState ContextService::get_system_state() const {
    std::lock_guard lock(mutex_);
    return context_.system_state;
}

void ContextService::update_user_activity(const UserActivity& activity) {
    std::vector<PendingChange> changes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        const UserActivity& old = context_.user_activity;
        if (old.frontmost_pid != activity.frontmost_pid) {
            note_change_locked(changes, "user.frontmost_pid", std::to_string(old.frontmost_pid),
                               std::to_string(activity.frontmost_pid), ContextPriority::USER_ACTIVITY);
        }
        if (old.frontmost_app != activity.frontmost_app) {
            note_change_locked(changes, "user.frontmost_app", old.frontmost_app, activity.frontmost_app,
                               ContextPriority::USER_ACTIVITY);
        }
        // As above, this is assigned after comparing because old refers into context_.
        // last_activity and detail change without an event.
        context_.user_activity = activity;
        context_.last_updated = get_current_time();
        update_count_.fetch_add(1);
        bus = notify_target_locked();
    }
    publish_changes(bus, changes);
}

UserActivity ContextService::get_user_activity() const {
    std::lock_guard lock(mutex_);
    return context_.user_activity;
}

// Resets the id and the counters but leaves update_count_ and the bus alone. The id is copied so
// the log line is written after the lock is released.
void ContextService::start_new_session() {
    std::string session_id;
    {
        std::lock_guard lock(mutex_);
        const TimePoint now = get_current_time();
        context_.session.start_time = now;
        context_.session.session_id = make_session_id(clock_);
        context_.session.event_count = 0;
        context_.session.insight_count = 0;
        context_.last_updated = now;
        session_id = context_.session.session_id;
    }
    Logger::log(LogLevel::INFO, kContextComponent, "New session started: " + session_id);
}

SessionInfo ContextService::get_session_info() const {
    std::lock_guard lock(mutex_);
    return context_.session;
}

void ContextService::increment_event_count() {
    std::lock_guard lock(mutex_);
    ++context_.session.event_count;
}

void ContextService::increment_insight_count() {
    std::lock_guard lock(mutex_);
    ++context_.session.insight_count;
}

void ContextService::set_metadata(const std::string& key, const std::string& value) {
    std::vector<PendingChange> changes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        // operator[] creates an empty entry for a new key. Setting a new key to an empty value
        // therefore stores it and counts an update but records no change. Setting a new key "mode"
        // to "on" records "metadata.mode" going from empty to "on".
        std::string& slot = context_.metadata[key];
        std::string old_value = slot;
        slot = value;
        context_.last_updated = get_current_time();
        if (old_value != value) {
            note_change_locked(changes, "metadata." + key, std::move(old_value), value, ContextPriority::METADATA);
        }
        update_count_.fetch_add(1);
        bus = notify_target_locked();
    }
    publish_changes(bus, changes);
}

std::string ContextService::get_metadata(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = context_.metadata.find(key);
    return it == context_.metadata.end() ? std::string() : it->second;
}

void ContextService::remove_metadata(const std::string& key) {
    std::vector<PendingChange> changes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = context_.metadata.find(key);
        // A missing key returns before last_updated or update_count_ change.
        if (it == context_.metadata.end()) return;
        // Moved out before erase, which destroys the entry. The change reports an empty new value.
        std::string old_value = std::move(it->second);
        context_.metadata.erase(it);
        context_.last_updated = get_current_time();
        note_change_locked(changes, "metadata." + key, std::move(old_value), std::string(), ContextPriority::METADATA);
        update_count_.fetch_add(1);
        bus = notify_target_locked();
    }
    publish_changes(bus, changes);
}

void ContextService::set_event_bus(event_bus::EventBus* bus) {
    {
        std::lock_guard lock(mutex_);
        event_bus_ = bus;
    }
    if (bus != nullptr) {
        // Counts every non-null call, including one that sets the same bus again. Passing null
        // leaves the count as it is and stops notifications.
        subscriber_count_.fetch_add(1);
        Logger::log(LogLevel::INFO, kContextComponent, "Event bus connected to ContextService");
    }
}

void ContextService::enable_change_notifications(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        notifications_enabled_ = enabled;
    }
    Logger::log(LogLevel::INFO, kContextComponent,
                std::string("Change notifications ") + (enabled ? "enabled" : "disabled"));
}

TimePoint ContextService::get_current_time() const { return time_point_from_ns(clock_.now_ns()); }

std::uint64_t ContextService::get_uptime_ms() const {
    const std::uint64_t now = clock_.monotonic_ns();
    // A monotonic reading not past the start gives 0. Example: 2,500,000 ns after start gives 2
    // ms.
    return now > start_mono_ns_ ? (now - start_mono_ns_) / 1'000'000ULL : 0;
}

bool ContextService::is_user_active(std::chrono::milliseconds threshold) const {
    std::lock_guard lock(mutex_);
    // The age comes from last_activity as the caller supplied it, and a stamp ahead of now has age
    // 0, so it counts as active. Example: with a threshold of 5000 ms and last activity 3 s ago,
    // 3000 < 5000 gives active.
    return age_ms(context_.user_activity.last_activity, get_current_time()) < threshold.count();
}

}  // namespace velmor::context
