// The application-focus connector: a focus sampler of its own whose every
// sample becomes a normalized event on the bus, where the inference and
// attention engines take it like any other observation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "collector/app_focus_sampler.h"
#include "connectors/connector.h"
#include "event_bus/event_bus.h"

namespace velmor::connectors {

class MacosAppFocusConnector final : public Connector {
public:
    // options reach the sampler (tests give it a frontmost source and a clock).
    MacosAppFocusConnector(event_bus::EventBus& bus, std::uint32_t interval_ms,
                           AppFocusSampler::Options options = {});
    ~MacosAppFocusConnector() override;

    static std::unique_ptr<Connector> create(event_bus::EventBus& bus, std::uint32_t interval_ms) {
        return std::make_unique<MacosAppFocusConnector>(bus, interval_ms);
    }

    ConnectorManifest manifest() const override;
    void start() override;
    void stop() override;
    bool is_running() const override { return running_.load(); }

    // The sampler's callback: publishes one "app_focus" event.
    void on_sample(const std::string& app_name, const std::string& bundle_id, int pid, std::uint64_t time_ms);

private:
    void fail(const std::string& what);

    event_bus::EventBus& bus_;
    const std::uint32_t interval_ms_;
    const AppFocusSampler::Options options_;
    std::unique_ptr<AppFocusSampler> sampler_;
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};  // set on the sampler's thread; sampling stays off until a restart
};

}  // namespace velmor::connectors
