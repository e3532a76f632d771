// One process-wide byte holding a copy of the current operational mode. The
// daemon stores it (release) whenever the mode changes; the inference and
// attention handlers read it (acquire) and work only while it holds INVESTIGATE.
#pragma once

#include <atomic>
#include <cstdint>

#include "modes/operational_mode.h"

namespace velmor::intelligence {

class PipelineGate {
public:
    static PipelineGate& instance() {
        static PipelineGate gate;
        return gate;
    }

    PipelineGate(const PipelineGate&) = delete;
    PipelineGate& operator=(const PipelineGate&) = delete;

    void store(OperationalMode mode) { state.store(static_cast<std::uint8_t>(mode), std::memory_order_release); }
    std::uint8_t load() const { return state.load(std::memory_order_acquire); }
    bool is_investigating() const { return load() == static_cast<std::uint8_t>(OperationalMode::INVESTIGATE); }

    // The mode byte itself (0 quiet, 1 observe, 2 investigate); observe until
    // the daemon first stores into it.
    std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(OperationalMode::OBSERVE)};

private:
    PipelineGate() = default;
};

}  // namespace velmor::intelligence
