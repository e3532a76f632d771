// The shared picture of what the machine and the user are doing right now:
// system state, user activity, the session and free-form metadata. Readers get
// copies; writers go through typed updates that can announce a change of a
// watched value on the bus. It only stores what it is given: no thread, no
// platform calls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_bus/event.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::context {

// Wall-clock time with microsecond ticks, as every context and working-memory
// record carries it.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

inline TimePoint time_point_from_ns(std::uint64_t wall_ns) {
    return TimePoint(std::chrono::microseconds(static_cast<std::int64_t>(wall_ns / 1000)));
}

// Whole milliseconds from `then` to `now`; a time later than now is age 0, so a
// stamp from a clock that ran ahead never turns into a huge unsigned age.
inline std::int64_t age_ms(TimePoint then, TimePoint now) {
    if (then >= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

struct SystemState {
    bool idle = false;
    bool screen_locked = false;
    // Stored and copied as given; no operation reads them.
    bool aux_flag = false;
    std::array<std::uint64_t, 3> aux_values{};
};
static_assert(sizeof(SystemState) == 32, "SystemState is a 32-byte record copied whole");

struct UserActivity {
    std::uint64_t frontmost_pid = 0;
    std::string frontmost_app;
    TimePoint last_activity{};
    std::string detail;  // stored and copied as given
};

struct SessionInfo {
    std::string session_id;
    TimePoint start_time{};
    std::uint64_t event_count = 0;
    std::uint64_t insight_count = 0;
};

struct SharedContext {
    SystemState system_state;
    UserActivity user_activity;
    SessionInfo session;
    std::unordered_map<std::string, std::string> metadata;
    TimePoint last_updated{};
};

enum class ContextPriority : std::uint8_t { METADATA = 0, USER_ACTIVITY = 1, SYSTEM_STATE = 2 };

// "session_" + wall-clock ms + "_" + a number from 1000 to 9999.
std::string make_session_id(const util::Clock& clock);

class ContextService {
public:
    // The process-wide instance, on the system clock.
    static ContextService& get_instance();

    explicit ContextService(const util::Clock& clock = util::SystemClock::instance());
    ~ContextService();
    ContextService(const ContextService&) = delete;
    ContextService& operator=(const ContextService&) = delete;

    SharedContext get_context() const;
    SharedContext get_context_copy() const;

    void update_system_state(const SystemState& state);
    SystemState get_system_state() const;

    void update_user_activity(const UserActivity& activity);
    UserActivity get_user_activity() const;

    void start_new_session();
    SessionInfo get_session_info() const;
    void increment_event_count();
    void increment_insight_count();

    void set_metadata(const std::string& key, const std::string& value);
    std::string get_metadata(const std::string& key) const;
    void remove_metadata(const std::string& key);

    void set_event_bus(event_bus::EventBus* bus);
    void enable_change_notifications(bool enabled);

    TimePoint get_current_time() const;
    std::uint64_t get_uptime_ms() const;
    bool is_user_active(std::chrono::milliseconds threshold) const;

    std::uint64_t get_update_count() const { return update_count_.load(); }
    std::uint64_t get_subscriber_count() const { return subscriber_count_.load(); }

private:
    struct PendingChange {
        std::string key;
        std::string old_value;
        std::string new_value;
        ContextPriority priority;
    };

    // Changes are gathered while the mutex is held and published after it is
    // released: on a bus that delivers on the publisher's thread a subscriber
    // may call straight back into this service. The bus pointer is taken under
    // the same hold, so the events go where notifications pointed at the time.
    void note_change_locked(std::vector<PendingChange>& out, std::string key, std::string old_value,
                            std::string new_value, ContextPriority priority) const;
    event_bus::EventBus* notify_target_locked() const;
    static void publish_changes(event_bus::EventBus* bus, std::vector<PendingChange>& changes);

    const util::Clock& clock_;
    mutable std::mutex mutex_;
    SharedContext context_;
    event_bus::EventBus* event_bus_ = nullptr;
    bool notifications_enabled_ = false;
    std::uint64_t start_mono_ns_;
    std::atomic<std::uint64_t> update_count_{0};
    std::atomic<std::uint64_t> subscriber_count_{0};
};

}  // namespace velmor::context
