// Collects the connector observations published on a bus, from whatever
// thread publishes them, and puts the process-wide privacy settings back to
// their defaults around a test.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "connectors/connector_observation_event.h"
#include "event_bus/event_bus.h"
#include "privacy/privacy_manager.h"

namespace velmor::testing {

class ObservationRecorder {
public:
    explicit ObservationRecorder(event_bus::EventBus& bus)
        : subscription_(bus.subscribe<intelligence::ConnectorObservationEvent>(
              [this](const intelligence::ConnectorObservationEvent& e) {
                  std::lock_guard lock(mutex_);
                  events_.push_back(e);
              },
              "observation-recorder")) {}

    std::vector<intelligence::ConnectorObservationEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<intelligence::ConnectorObservationEvent> events_;
    std::unique_ptr<event_bus::Subscription> subscription_;
};

class ScopedPrivacy {
public:
    explicit ScopedPrivacy(const PrivacyConfig& config = {}) { PrivacyManager::get_instance().configure(config); }
    ~ScopedPrivacy() { PrivacyManager::get_instance().configure(PrivacyConfig{}); }
    ScopedPrivacy(const ScopedPrivacy&) = delete;
    ScopedPrivacy& operator=(const ScopedPrivacy&) = delete;
};

}  // namespace velmor::testing
