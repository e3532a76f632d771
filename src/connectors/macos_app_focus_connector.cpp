// Focus samples as normalized events.

#include "connectors/macos_app_focus_connector.h"

#include "logging/logging.h"
#include "normalization/unified_event.h"
#include "util/json_escape.h"

namespace velmor::connectors {

MacosAppFocusConnector::MacosAppFocusConnector(event_bus::EventBus& bus, std::uint32_t interval_ms,
                                               AppFocusSampler::Options options)
    : bus_(bus), interval_ms_(interval_ms), options_(std::move(options)) {}

// stop() halts and releases the sampler first, so no sampler thread can still be calling on_sample
// or fail while this object's members are destroyed.
MacosAppFocusConnector::~MacosAppFocusConnector() {
    stop();
    sampler_.reset();
}

ConnectorManifest MacosAppFocusConnector::manifest() const {
    return {"macos.app_focus", "macOS App Focus", {"Accessibility"}, 10};
}

void MacosAppFocusConnector::start() {
    // A second start while running does nothing. After fail() has cleared running_, this check
    // passes, and the supervision loop's restart rebuilds the sampler.
    if (running_.load()) return;
    // A sampler left by a failure is joined here.
    sampler_.reset();
    failed_.store(false);
    // An error on the sampler's thread would end the process; it ends
    // sampling instead and shows the connector stopped, for the daemon's
    // supervision loop to restart it.
    AppFocusSampler::Options options = options_;
    // When the options name no frontmost source, the sampler's own poll_frontmost is used. Either
    // one is captured by value in the wrapper below, so the copy in options can be replaced by
    // that wrapper.
    AppFocusSampler::FrontmostSource source =
        options.frontmost ? options.frontmost : AppFocusSampler::FrontmostSource(&AppFocusSampler::poll_frontmost);
    options.frontmost = [this, source](std::string& name, std::string& bundle, int& pid) {
        // Once failed, every poll answers false, meaning no sample, so nothing more is published
        // until start() clears failed_.
        if (failed_.load()) return false;
        try {
            return source(name, bundle, pid);
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("unknown error");
        }
        return false;
    };
    sampler_ = std::make_unique<AppFocusSampler>(
        interval_ms_,
        [this](const std::string& name, const std::string& bundle, int pid, std::uint64_t ms) {
            if (failed_.load()) return;
            try {
                on_sample(name, bundle, pid, ms);
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                fail("unknown error");
            }
        },
        std::move(options));
    // Set before the thread runs: a failure on its first sample clears it,
    // and must not be overwritten here.
    running_.store(true);
    // If the sampler's thread did not start, running_ is cleared so the connector shows as stopped
    // and can be started again.
    if (!sampler_->start()) running_.store(false);
}

void MacosAppFocusConnector::stop() {
    if (sampler_) sampler_->stop();
    sampler_.reset();
    running_.store(false);
}

void MacosAppFocusConnector::fail(const std::string& what) {
    // failed_ is set before running_ is cleared, so both wrappers stop their work before the
    // supervisor can see the connector stopped and call start().
    failed_.store(true);
    running_.store(false);
    Logger::log(LogLevel::WARN, "MacosAppFocusConnector", "Sampling ended by an error: " + util::log_safe(what));
}

void MacosAppFocusConnector::on_sample(const std::string& app_name, const std::string& bundle_id, int pid,
                                       std::uint64_t time_ms) {
    auto event = std::make_unique<normalization::UnifiedEvent>("macos.app_focus", event_bus::EventPriority::LOW);
    event->set_category(normalization::SemanticCategory::ConfigurationChange);
    normalization::Actor actor;
    // A positive pid becomes the actor id. Otherwise the bundle id is used, or the app name when
    // that is empty: pid 0, bundle "" and name "Editor" give the id "Editor".
    if (pid >= 1) {
        actor.id = "pid:" + std::to_string(pid);
        actor.attributes["pid"] = std::to_string(pid);
    } else {
        actor.id = bundle_id.empty() ? app_name : bundle_id;
    }
    actor.name = app_name;
    actor.attributes["bundle_id"] = bundle_id;
    event->set_source_actor(actor);
    event->set_operation("app_focus");
    event->set_metadata("app_name", app_name);
    event->set_metadata("bundle_id", bundle_id);
    // The sampler's own timestamp is kept, not the time of publication.
    event->set_metadata("ts_ms", time_ms);
    bus_.publish(std::move(event));
}

}  // namespace velmor::connectors
