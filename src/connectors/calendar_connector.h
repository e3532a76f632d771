// The calendar connector: every five minutes, today's events from the local
// calendar store become journal touches "calendar://<title>" and meeting
// observations for the world model, but only while the user has consented,
// the privacy calendar switch is on and collection is not paused. A poll takes
// a bounded share of the store (kPollLimits), so a calendar file of tens of
// thousands of events costs each poll, and every subscriber of the
// observations, no more than a busy day does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "connectors/connector.h"
#include "connectors/poll_worker.h"
#include "event_bus/event_bus.h"
#include "logging/log_throttle.h"
#include "platform/calendar_store.h"
#include "util/clock.h"

namespace velmor::connectors {

class CalendarConnector final : public Connector {
public:
    // Today's event titles, one per event, for the local date of the given
    // wall-clock seconds.
    using EventSource = std::function<std::vector<std::string>(std::int64_t now_seconds)>;

    // What one poll takes at most: far above a person's day (a day of a
    // hundred meetings in one calendar is already a machine's), far below
    // what makes the journal (500 touches) or the log notice a flood.
    // Titles are cut to platform::kMaxCalendarTitleBytes.
    static constexpr platform::CalendarLimits kPollLimits{32, 100, 200};
    // The line naming what a poll left out comes at most once an hour,
    // counting the polls that were cut since the last one.
    static constexpr std::uint64_t kCutReportIntervalNs = 3600ULL * 1'000'000'000ULL;

    struct Options {
        std::chrono::milliseconds poll_interval{300'000};
        EventSource events;  // empty: the local calendar store
        const util::Clock* clock = &util::SystemClock::instance();
        platform::CalendarLimits limits = kPollLimits;
    };

    CalendarConnector(activity::ActivityStore& store, event_bus::EventBus& bus, Options options);
    CalendarConnector(activity::ActivityStore& store, event_bus::EventBus& bus)
        : CalendarConnector(store, bus, Options{}) {}
    ~CalendarConnector() override;

    static std::unique_ptr<Connector> create(activity::ActivityStore& store, event_bus::EventBus& bus) {
        return std::make_unique<CalendarConnector>(store, bus);
    }

    // The store's events: $XDG_DATA_HOME (or ~/.local/share) read at each call.
    static platform::CalendarReading store_events(std::int64_t now_seconds, const platform::CalendarLimits& limits);

    ConnectorManifest manifest() const override;
    void start() override;
    void stop() override;
    bool is_running() const override { return worker_.is_running(); }

    // One fetch; runs on the poll thread, or in tests directly. A stop
    // requested meanwhile ends it before the next event.
    void fetch_and_record_events();

private:
    // The events of the source, held to the limits whichever it is.
    platform::CalendarReading read_events(std::int64_t now_seconds) const;
    void report_cuts(const platform::CalendarReading& reading);

    activity::ActivityStore& store_;
    event_bus::EventBus& bus_;
    const Options options_;
    PollWorker worker_;
    LogThrottle cut_log_;
};

}  // namespace velmor::connectors
