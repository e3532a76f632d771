// Today's calendar events into the journal and onto the bus.

#include "connectors/calendar_connector.h"

#include "connectors/connector_observation_event.h"
#include "platform/calendar_store.h"
#include "privacy/privacy_manager.h"
#include "util/paths.h"

namespace velmor::connectors {

namespace {

// Consent, the calendar switch and no pause, read at each fetch: any of them
// may change while the connector runs.
bool calendar_allowed() {
    const PrivacyManager& privacy = PrivacyManager::get_instance();
    return privacy.has_consent() && privacy.config().calendar && !privacy.is_paused();
}

}  // namespace

CalendarConnector::CalendarConnector(activity::ActivityStore& store, event_bus::EventBus& bus, Options options)
    : store_(store),
      bus_(bus),
      options_(std::move(options)),
      worker_("CalendarConnector", options_.poll_interval) {}

CalendarConnector::~CalendarConnector() { stop(); }

ConnectorManifest CalendarConnector::manifest() const { return {"calendar", "Calendar events", {}, 50}; }

void CalendarConnector::start() { worker_.start([this] { fetch_and_record_events(); }); }

void CalendarConnector::stop() { worker_.stop(); }

std::vector<std::string> CalendarConnector::store_events(std::int64_t now_seconds) {
    return platform::read_todays_calendar_events(platform::calendar_data_home(util::home_path(".local/share")),
                                                 platform::local_date_of(static_cast<std::time_t>(now_seconds)));
}

void CalendarConnector::fetch_and_record_events() {
    if (!calendar_allowed()) return;
    // One time for the whole fetch: every event of it carries the same stamp.
    const std::uint64_t now_ns = options_.clock->now_ns();
    const std::uint64_t now_ms = now_ns / 1'000'000ULL;
    const auto now_seconds = static_cast<std::int64_t>(now_ns / 1'000'000'000ULL);
    const auto titles = options_.events ? options_.events(now_seconds) : store_events(now_seconds);
    for (const auto& title : titles) {
        if (title.empty()) continue;
        store_.record_file_touch("calendar://" + title, now_ms);
        auto event = std::make_unique<intelligence::ConnectorObservationEvent>();
        event->connector_id = "calendar";
        event->entity_name = title;
        event->entity_id = "calendar_event_" + title;
        event->entity_type = "Meeting";
        event->properties = {{"title", title}, {"source", "icalBuddy"}};
        event->timestamp_ns = now_ns;
        event->confidence = 0.8;
        bus_.publish(std::move(event));
    }
}

}  // namespace velmor::connectors
