// What the user has in front of them right now: active windows, open tabs and
// recent activities, each list bounded and cleared of items older than the
// retention period. No thread: every operation runs on its caller's thread
// under one mutex; change events go out after the mutex is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "perception/context_service.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::perception {

using context::TimePoint;

struct ActiveWindow {
    std::uint64_t window_id = 0;
    std::string app_name;
    std::string title;
    TimePoint first_seen{};
    TimePoint last_active{};
    std::int64_t active_duration_ms = 0;
    bool is_focused = true;
};

struct OpenTab {
    std::string app_name;
    std::string tab_id;
    std::string title;
    TimePoint opened_at{};
    TimePoint last_accessed{};
    std::uint64_t access_count = 0;
    bool is_active = false;
};

struct RecentActivity {
    std::string activity_type;
    // Stored and copied as given; no operation reads them.
    std::string subject;
    std::string detail;
    TimePoint timestamp{};
    std::uint64_t value = 0;
    std::unordered_map<std::string, std::string> metadata;
};

struct WorkingMemorySnapshot {
    std::vector<ActiveWindow> windows;
    std::vector<OpenTab> tabs;
    std::vector<RecentActivity> activities;
    TimePoint timestamp{};
    std::uint64_t total_items = 0;
};

class WorkingMemory {
public:
    static constexpr std::size_t kDefaultMaxWindows = 50;
    static constexpr std::size_t kDefaultMaxTabs = 200;
    static constexpr std::size_t kDefaultMaxActivities = 500;
    static constexpr std::int64_t kDefaultRetentionMs = 86'400'000;

    // The process-wide instance, on the system clock.
    static WorkingMemory& get_instance();

    explicit WorkingMemory(const util::Clock& clock = util::SystemClock::instance());
    ~WorkingMemory();
    WorkingMemory(const WorkingMemory&) = delete;
    WorkingMemory& operator=(const WorkingMemory&) = delete;

    void add_or_update_window(const ActiveWindow& window);
    void remove_window(std::uint64_t window_id);
    std::vector<ActiveWindow> get_active_windows() const;
    ActiveWindow get_window(std::uint64_t window_id) const;

    void add_or_update_tab(const OpenTab& tab);
    void remove_tab(const std::string& tab_id);
    std::vector<OpenTab> get_open_tabs() const;
    std::vector<OpenTab> get_tabs_for_app(const std::string& app_name) const;

    void add_activity(const RecentActivity& activity);
    std::vector<RecentActivity> get_recent_activities(std::size_t n) const;
    std::vector<RecentActivity> get_activities_by_type(const std::string& type) const;

    WorkingMemorySnapshot get_snapshot() const;
    // The predicate runs after the mutex is released, so it may call back in.
    WorkingMemorySnapshot get_filtered_snapshot(const std::function<bool(const RecentActivity&)>& keep) const;

    void cleanup_old_items();
    void clear_all();

    void set_max_windows(std::size_t limit);
    void set_max_tabs(std::size_t limit);
    void set_max_activities(std::size_t limit);
    void set_retention_duration(std::chrono::milliseconds retention);

    void set_context_service(context::ContextService* service);
    void set_event_bus(event_bus::EventBus* bus);
    void enable_change_notifications(bool enabled);

    std::size_t get_window_count() const;
    std::size_t get_tab_count() const;
    std::size_t get_activity_count() const;
    std::size_t get_total_memory_size() const;
    bool is_item_expired(TimePoint time) const;

    std::uint64_t get_update_count() const { return update_count_.load(); }

private:
    struct PendingChange {
        std::string change_type;
        std::string item_id;
    };

    // Gathered under the mutex, published after it is released (a subscriber
    // on a synchronous bus may call back in); empty while notifications are
    // off or no bus is set.
    struct Changes {
        std::vector<PendingChange> items;
        event_bus::EventBus* bus = nullptr;
    };

    void note_change_locked(Changes& out, std::string change_type, std::string item_id) const;
    static void publish_changes(Changes& changes);
    void apply_capacity_locked();
    void cleanup_locked();
    TimePoint now() const { return context::time_point_from_ns(clock_.now_ns()); }

    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<ActiveWindow> windows_;
    std::vector<OpenTab> tabs_;
    std::deque<RecentActivity> activities_;
    std::size_t max_windows_ = kDefaultMaxWindows;
    std::size_t max_tabs_ = kDefaultMaxTabs;
    std::size_t max_activities_ = kDefaultMaxActivities;
    std::int64_t retention_ms_ = kDefaultRetentionMs;
    context::ContextService* context_service_ = nullptr;
    event_bus::EventBus* event_bus_ = nullptr;
    bool notifications_enabled_ = false;
    std::uint64_t start_mono_ns_;
    std::atomic<std::uint64_t> update_count_{0};
};

}  // namespace velmor::perception
