// The calendar connector: every five minutes, today's events from the local
// calendar store become journal touches "calendar://<title>" and meeting
// observations for the world model, but only while the user has consented,
// the privacy calendar switch is on and collection is not paused.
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
#include "util/clock.h"

namespace velmor::connectors {

class CalendarConnector final : public Connector {
public:
    // Today's event titles, one per event, for the local date of the given
    // wall-clock seconds.
    using EventSource = std::function<std::vector<std::string>(std::int64_t now_seconds)>;

    struct Options {
        std::chrono::milliseconds poll_interval{300'000};
        EventSource events;  // empty: the local calendar store
        const util::Clock* clock = &util::SystemClock::instance();
    };

    CalendarConnector(activity::ActivityStore& store, event_bus::EventBus& bus, Options options);
    CalendarConnector(activity::ActivityStore& store, event_bus::EventBus& bus)
        : CalendarConnector(store, bus, Options{}) {}
    ~CalendarConnector() override;

    static std::unique_ptr<Connector> create(activity::ActivityStore& store, event_bus::EventBus& bus) {
        return std::make_unique<CalendarConnector>(store, bus);
    }

    // The store's events: $XDG_DATA_HOME (or ~/.local/share) read at each call.
    static std::vector<std::string> store_events(std::int64_t now_seconds);

    ConnectorManifest manifest() const override;
    void start() override;
    void stop() override;
    bool is_running() const override { return worker_.is_running(); }

    // One fetch; runs on the poll thread, or in tests directly.
    void fetch_and_record_events();

private:
    activity::ActivityStore& store_;
    event_bus::EventBus& bus_;
    const Options options_;
    PollWorker worker_;
};

}  // namespace velmor::connectors
