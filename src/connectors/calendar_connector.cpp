// Today's calendar events into the journal and onto the bus.

#include "connectors/calendar_connector.h"

#include <algorithm>

#include "connectors/connector_observation_event.h"
#include "logging/logging.h"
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

// options is moved into options_ first, and worker_ and cut_log_ then read options_, not the
// moved-from argument. This only works because options_ is declared before both of them.
CalendarConnector::CalendarConnector(activity::ActivityStore& store, event_bus::EventBus& bus, Options options)
    : store_(store),
      bus_(bus),
      options_(std::move(options)),
      worker_("CalendarConnector", options_.poll_interval),
      cut_log_(kCutReportIntervalNs, options_.clock) {}

// Stopping here means the poll thread cannot call fetch_and_record_events on a connector that is
// being destroyed.
CalendarConnector::~CalendarConnector() { stop(); }

ConnectorManifest CalendarConnector::manifest() const { return {"calendar", "Calendar events", {}, 50}; }

// The lambda captures this, so the worker must be stopped before the connector goes away, which
// the destructor ensures.
void CalendarConnector::start() { worker_.start([this] { fetch_and_record_events(); }); }

void CalendarConnector::stop() { worker_.stop(); }

platform::CalendarReading CalendarConnector::store_events(std::int64_t now_seconds,
                                                         const platform::CalendarLimits& limits) {
    // This reads the store under $XDG_DATA_HOME, falling back to ~/.local/share, for the local
    // calendar date of now_seconds.
    return platform::read_todays_calendar_events(platform::calendar_data_home(util::home_path(".local/share")),
                                                 platform::local_date_of(static_cast<std::time_t>(now_seconds)),
                                                 limits);
}

platform::CalendarReading CalendarConnector::read_events(std::int64_t now_seconds) const {
    // With no source given, the local store is read and applies the limits itself.
    if (!options_.events) return store_events(now_seconds, options_.limits);
    platform::CalendarReading reading;
    reading.titles = options_.events(now_seconds);
    // A given source counts as one calendar.
    const std::size_t max_events = std::min(options_.limits.max_events, options_.limits.max_events_per_calendar);
    if (reading.titles.size() > max_events) {
        reading.events_left_out = reading.titles.size() - max_events;
        reading.titles.resize(max_events);
    }
    // Titles are cut in place. titles_cut counts how many were shortened, for report_cuts.
    for (auto& title : reading.titles) {
        if (platform::cut_calendar_title(title)) ++reading.titles_cut;
    }
    return reading;
}

// Numbers only: what the store holds is the user's, and a title in this line
// would reach the log at WARN.
void CalendarConnector::report_cuts(const platform::CalendarReading& reading) {
    // An uncut poll logs nothing. cut_log_ allows at most one line per kCutReportIntervalNs.
    if (!reading.anything_cut()) return;
    const platform::CalendarLimits& limits = options_.limits;
    cut_log_.log(LogLevel::WARN, "CalendarConnector",
                 "Calendar poll held to its limits (" + std::to_string(limits.max_calendars) + " calendars, " +
                     std::to_string(limits.max_events_per_calendar) + " events per calendar, " +
                     std::to_string(limits.max_events) + " in all, titles of " +
                     std::to_string(platform::kMaxCalendarTitleBytes) + " bytes): took " +
                     std::to_string(reading.titles.size()) + " events from " +
                     std::to_string(reading.calendars_read) + " calendars, left out " +
                     std::to_string(reading.events_left_out) + " more of today's events and " +
                     std::to_string(reading.entries_not_read) + " unread store entries, cut " +
                     std::to_string(reading.titles_cut) + " titles");
}

void CalendarConnector::fetch_and_record_events() {
    // This is checked before anything is read, so a fetch without consent or while paused never
    // touches the store.
    if (!calendar_allowed()) return;
    // One time for the whole fetch: every event of it carries the same stamp.
    const std::uint64_t now_ns = options_.clock->now_ns();
    // For example, 1'700'000'000'500'000'000 ns gives 1'700'000'000'500 ms for the journal and
    // 1'700'000'000 s for the date.
    const std::uint64_t now_ms = now_ns / 1'000'000ULL;
    const auto now_seconds = static_cast<std::int64_t>(now_ns / 1'000'000'000ULL);
    const platform::CalendarReading reading = read_events(now_seconds);
    report_cuts(reading);
    for (const auto& title : reading.titles) {
        // Checking stop here lets stop() end a long fetch between two events.
        if (worker_.stop_requested()) return;
        if (title.empty()) continue;
        store_.record_file_touch("calendar://" + title, now_ms);
        auto event = std::make_unique<intelligence::ConnectorObservationEvent>();
        event->connector_id = "calendar";
        event->entity_name = title;
        // The id is built from the title alone, so events with the same title share one entity.
        event->entity_id = "calendar_event_" + title;
        event->entity_type = "Meeting";
        event->properties = {{"title", title}, {"source", "icalBuddy"}};
        event->timestamp_ns = now_ns;
        event->confidence = 0.8;
        bus_.publish(std::move(event));
    }
}

}  // namespace velmor::connectors
