/*
 * Holds the user's current windows, open tabs and recent activities behind one mutex, each bounded
 * by a count limit and a retention age. Every mutating method changes the lists under the lock,
 * records change notices into a local Changes value, trims to capacity, and only after the lock is
 * released publishes those notices, so the bus is never called while the mutex is held. Windows
 * and tabs are vectors searched linearly by id; activities are a queue trimmed from the front.
 * Every query returns copies taken under the lock.
 */
#include "perception/working_memory.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "perception/working_memory_event.h"
#include "util/json_escape.h"

namespace velmor::perception {

namespace {

constexpr const char* kWorkingMemoryComponent = "WorkingMemory";

// Least recently active first; a stable sort keeps equal times in list order,
// so which of two equally old items leaves does not depend on the library.
template <typename Item, typename Key>
void working_memory_trim_oldest(std::vector<Item>& items, std::size_t limit, Key key) {
    // At or under the limit nothing is sorted, so the list keeps its insertion order until it
    // first overflows.
    if (items.size() <= limit) return;
    std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) { return key(a) < key(b); });
    // After the sort the least recently active items are at the front and the surplus is erased
    // from there. For example, 12 windows with a limit of 10 lose the 2 oldest; a limit of 0
    // empties the list.
    items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(items.size() - limit));
}

}  // namespace

// A function-local static is constructed once, on the first call, and that construction is
// thread-safe under the language rules.
WorkingMemory& WorkingMemory::get_instance() {
    static WorkingMemory instance;
    return instance;
}

WorkingMemory::WorkingMemory(const util::Clock& clock) : clock_(clock), start_mono_ns_(clock.monotonic_ns()) {
    Logger::log(LogLevel::INFO, kWorkingMemoryComponent, "WorkingMemory initialized");
}

WorkingMemory::~WorkingMemory() {
    Logger::log(LogLevel::INFO, kWorkingMemoryComponent,
                "WorkingMemory shutting down. Total updates: " + std::to_string(update_count_.load()));
}

// Records nothing when notifications are off or no bus is set. Otherwise it captures the bus
// pointer now, so publish_changes uses the bus that was set when the change was made, even if
// set_event_bus replaces it before publishing.
void WorkingMemory::note_change_locked(Changes& out, std::string change_type, std::string item_id) const {
    if (!notifications_enabled_ || event_bus_ == nullptr) return;
    out.bus = event_bus_;
    out.items.push_back({std::move(change_type), std::move(item_id)});
}

// Runs with the lock released. Each change is published separately, and a thrown exception is
// logged without stopping the rest. The strings are moved out, so a Changes value can be published
// only once.
void WorkingMemory::publish_changes(Changes& changes) {
    if (changes.bus == nullptr) return;
    for (auto& change : changes.items) {
        try {
            changes.bus->publish(
                std::make_unique<WorkingMemoryEvent>(std::move(change.change_type), std::move(change.item_id)));
        } catch (const std::exception& e) {
            Logger::log(LogLevel::WARN, kWorkingMemoryComponent,
                        "Failed to publish memory change event: " + util::log_safe(e.what()));
        }
    }
}

// Called under the lock after each insert and each limit change. Windows and tabs lose their least
// recently active entries, while activities lose their oldest additions from the front.
void WorkingMemory::apply_capacity_locked() {
    working_memory_trim_oldest(windows_, max_windows_, [](const ActiveWindow& w) { return w.last_active; });
    working_memory_trim_oldest(tabs_, max_tabs_, [](const OpenTab& t) { return t.last_accessed; });
    while (activities_.size() > max_activities_) activities_.pop_front();
}

void WorkingMemory::add_or_update_window(const ActiveWindow& window) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const ActiveWindow& w) { return w.window_id == window.window_id; });
        // For an id already held, only title and focus come from the argument. The time since the
        // last activity is added to the active duration before last_active moves to now; for
        // example, 10 s recorded and last active 4 s ago becomes 14 s.
        if (it != windows_.end()) {
            const TimePoint current = now();
            it->active_duration_ms += context::age_ms(it->last_active, current);
            it->last_active = current;
            it->title = window.title;
            it->is_focused = window.is_focused;
            note_change_locked(changes, "window_updated", std::to_string(window.window_id));
        } else {
            // A new window is stored exactly as given, including its own last_active.
            windows_.push_back(window);
            note_change_locked(changes, "window_added", std::to_string(window.window_id));
        }
        // Because a new window keeps the last_active it arrived with, if the list is full and that
        // time is older than every held window, this trim removes it at once.
        apply_capacity_locked();
        update_count_.fetch_add(1);
    }
    publish_changes(changes);
}

void WorkingMemory::remove_window(std::uint64_t window_id) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const ActiveWindow& w) { return w.window_id == window_id; });
        // An unknown id returns with no notice and no update count; the lock_guard still releases
        // on this return.
        if (it == windows_.end()) return;
        windows_.erase(it);
        note_change_locked(changes, "window_removed", std::to_string(window_id));
        update_count_.fetch_add(1);
    }
    publish_changes(changes);
}

std::vector<ActiveWindow> WorkingMemory::get_active_windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

ActiveWindow WorkingMemory::get_window(std::uint64_t window_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w.window_id == window_id) return w;
    }
    // A missing id yields a default-constructed ActiveWindow, not an error.
    return ActiveWindow{};
}

void WorkingMemory::add_or_update_tab(const OpenTab& tab) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const OpenTab& t) { return t.tab_id == tab.tab_id; });
        if (it != tabs_.end()) {
            // Updating a tab bumps access_count and moves last_accessed to now; unlike windows, no
            // duration is accumulated.
            it->last_accessed = now();
            it->title = tab.title;
            it->is_active = tab.is_active;
            ++it->access_count;
            note_change_locked(changes, "tab_updated", tab.tab_id);
        } else {
            tabs_.push_back(tab);
            note_change_locked(changes, "tab_added", tab.tab_id);
        }
        apply_capacity_locked();
        update_count_.fetch_add(1);
    }
    publish_changes(changes);
}

void WorkingMemory::remove_tab(const std::string& tab_id) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const OpenTab& t) { return t.tab_id == tab_id; });
        if (it == tabs_.end()) return;
        tabs_.erase(it);
        note_change_locked(changes, "tab_removed", tab_id);
        update_count_.fetch_add(1);
    }
    publish_changes(changes);
}

std::vector<OpenTab> WorkingMemory::get_open_tabs() const {
    std::lock_guard lock(mutex_);
    return tabs_;
}

std::vector<OpenTab> WorkingMemory::get_tabs_for_app(const std::string& app_name) const {
    std::lock_guard lock(mutex_);
    std::vector<OpenTab> out;
    for (const auto& t : tabs_) {
        if (t.app_name == app_name) out.push_back(t);
    }
    return out;
}

void WorkingMemory::add_activity(const RecentActivity& activity) {
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        // Activities are always appended, never merged. The notice carries the activity type where
        // the other methods put an item id.
        activities_.push_back(activity);
        note_change_locked(changes, "activity_added", activity.activity_type);
        apply_capacity_locked();
        update_count_.fetch_add(1);
    }
    publish_changes(changes);
}

std::vector<RecentActivity> WorkingMemory::get_recent_activities(std::size_t n) const {
    std::lock_guard lock(mutex_);
    // Returns the last n activities, oldest first. An n beyond the size gives all of them, and an
    // n of 0 gives none.
    const std::size_t count = std::min(n, activities_.size());
    return std::vector<RecentActivity>(activities_.end() - static_cast<std::ptrdiff_t>(count), activities_.end());
}

std::vector<RecentActivity> WorkingMemory::get_activities_by_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<RecentActivity> out;
    for (const auto& a : activities_) {
        if (a.activity_type == type) out.push_back(a);
    }
    return out;
}

WorkingMemorySnapshot WorkingMemory::get_snapshot() const {
    WorkingMemorySnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot.windows = windows_;
        snapshot.tabs = tabs_;
        // The copies are taken under one lock, so the three lists are consistent with each other.
        // The timestamp is read after the lock is released.
        snapshot.activities.assign(activities_.begin(), activities_.end());
    }
    snapshot.timestamp = now();
    snapshot.total_items = snapshot.windows.size() + snapshot.tabs.size() + snapshot.activities.size();
    return snapshot;
}

WorkingMemorySnapshot WorkingMemory::get_filtered_snapshot(
    const std::function<bool(const RecentActivity&)>& keep) const {
    WorkingMemorySnapshot snapshot = get_snapshot();
    // An empty function keeps every activity. total_items is recomputed because filtering may have
    // shrunk the list.
    if (keep) {
        std::erase_if(snapshot.activities, [&](const RecentActivity& a) { return !keep(a); });
    }
    snapshot.total_items = snapshot.windows.size() + snapshot.tabs.size() + snapshot.activities.size();
    return snapshot;
}

void WorkingMemory::cleanup_locked() {
    // The clock is read anew for each item, so a long sweep judges each by
    // its own moment.
    auto expired = [&](TimePoint t) { return context::age_ms(t, now()) > retention_ms_; };
    std::erase_if(windows_, [&](const ActiveWindow& w) { return expired(w.last_active); });
    std::erase_if(tabs_, [&](const OpenTab& t) { return expired(t.last_accessed); });
    std::erase_if(activities_, [&](const RecentActivity& a) { return expired(a.timestamp); });
    Logger::log(LogLevel::INFO, kWorkingMemoryComponent,
                "Cleanup completed. Windows: " + std::to_string(windows_.size()) +
                    ", Tabs: " + std::to_string(tabs_.size()) + ", Activities: " + std::to_string(activities_.size()));
}

void WorkingMemory::cleanup_old_items() {
    std::lock_guard lock(mutex_);
    cleanup_locked();
}

// Clearing publishes no notices and does not add to the update count.
void WorkingMemory::clear_all() {
    std::size_t removed = 0;
    {
        std::lock_guard lock(mutex_);
        removed = windows_.size() + tabs_.size() + activities_.size();
        windows_.clear();
        tabs_.clear();
        activities_.clear();
    }
    Logger::log(LogLevel::INFO, kWorkingMemoryComponent, "Cleared all items. Total removed: " + std::to_string(removed));
}

void WorkingMemory::set_max_windows(std::size_t limit) {
    std::lock_guard lock(mutex_);
    max_windows_ = limit;
    // Lowering a limit trims at once, while raising it brings nothing back.
    apply_capacity_locked();
}

void WorkingMemory::set_max_tabs(std::size_t limit) {
    std::lock_guard lock(mutex_);
    max_tabs_ = limit;
    apply_capacity_locked();
}

void WorkingMemory::set_max_activities(std::size_t limit) {
    std::lock_guard lock(mutex_);
    max_activities_ = limit;
    apply_capacity_locked();
}

void WorkingMemory::set_retention_duration(std::chrono::milliseconds retention) {
    std::lock_guard lock(mutex_);
    retention_ms_ = retention.count();
    // A new retention time sweeps immediately, so shortening it drops items that are now too old.
    cleanup_locked();
}

void WorkingMemory::set_context_service(context::ContextService* service) {
    {
        std::lock_guard lock(mutex_);
        context_service_ = service;
    }
    if (service != nullptr) {
        Logger::log(LogLevel::INFO, kWorkingMemoryComponent, "Context service connected to WorkingMemory");
    }
}

void WorkingMemory::set_event_bus(event_bus::EventBus* bus) {
    {
        std::lock_guard lock(mutex_);
        event_bus_ = bus;
    }
    if (bus != nullptr) Logger::log(LogLevel::INFO, kWorkingMemoryComponent, "Event bus connected to WorkingMemory");
}

void WorkingMemory::enable_change_notifications(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        // The flag is read when a change is noted, so it affects only changes made after this
        // call.
        notifications_enabled_ = enabled;
    }
    Logger::log(LogLevel::INFO, kWorkingMemoryComponent,
                std::string("Change notifications ") + (enabled ? "enabled" : "disabled"));
}

std::size_t WorkingMemory::get_window_count() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

std::size_t WorkingMemory::get_tab_count() const {
    std::lock_guard lock(mutex_);
    return tabs_.size();
}

std::size_t WorkingMemory::get_activity_count() const {
    std::lock_guard lock(mutex_);
    return activities_.size();
}

std::size_t WorkingMemory::get_total_memory_size() const {
    std::lock_guard lock(mutex_);
    return windows_.size() + tabs_.size() + activities_.size();
}

bool WorkingMemory::is_item_expired(TimePoint time) const {
    std::lock_guard lock(mutex_);
    // Uses the same strict greater-than rule as cleanup_locked, so an item judged expired here is
    // one a sweep at the same moment would remove.
    return context::age_ms(time, now()) > retention_ms_;
}

}  // namespace velmor::perception
