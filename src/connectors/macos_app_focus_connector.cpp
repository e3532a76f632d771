// Focus samples as normalized events.

#include "connectors/macos_app_focus_connector.h"

#include "normalization/unified_event.h"

namespace velmor::connectors {

MacosAppFocusConnector::MacosAppFocusConnector(event_bus::EventBus& bus, std::uint32_t interval_ms,
                                               AppFocusSampler::Options options)
    : bus_(bus), interval_ms_(interval_ms), options_(std::move(options)) {}

MacosAppFocusConnector::~MacosAppFocusConnector() {
    stop();
    sampler_.reset();
}

ConnectorManifest MacosAppFocusConnector::manifest() const {
    return {"macos.app_focus", "macOS App Focus", {"Accessibility"}, 10};
}

void MacosAppFocusConnector::start() {
    if (running_.load()) return;
    sampler_.reset();
    sampler_ = std::make_unique<AppFocusSampler>(
        interval_ms_,
        [this](const std::string& name, const std::string& bundle, int pid, std::uint64_t ms) {
            on_sample(name, bundle, pid, ms);
        },
        options_);
    if (sampler_->start()) running_.store(true);
}

void MacosAppFocusConnector::stop() {
    if (!running_.load()) return;
    if (sampler_) sampler_->stop();
    sampler_.reset();
    running_.store(false);
}

void MacosAppFocusConnector::on_sample(const std::string& app_name, const std::string& bundle_id, int pid,
                                       std::uint64_t time_ms) {
    auto event = std::make_unique<normalization::UnifiedEvent>("macos.app_focus", event_bus::EventPriority::LOW);
    event->set_category(normalization::SemanticCategory::ConfigurationChange);
    normalization::Actor actor;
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
    event->set_metadata("ts_ms", time_ms);
    bus_.publish(std::move(event));
}

}  // namespace velmor::connectors
