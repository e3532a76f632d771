// The read-only view handed to the briefing, timeline and search builders,
// filled anew for every request by the socket server and the web routes. It
// owns its two texts and none of the collaborators it points to (each may be
// null).
#pragma once

#include <string>

#include "util/clock.h"

namespace velmor {
class TemporalGraph;
class AgentIngestionService;
}  // namespace velmor
namespace velmor::activity {
class ActivityStore;
}
namespace velmor::attention {
class AttentionEngine;
}
namespace velmor::memory {
class MemoryEngine;
}

namespace velmor::briefing {

struct BriefingContext {
    TemporalGraph* graph = nullptr;
    attention::AttentionEngine* attention = nullptr;
    memory::MemoryEngine* memory = nullptr;
    activity::ActivityStore* activity = nullptr;
    AgentIngestionService* agents = nullptr;
    std::string collector_mode;          // SHOW INFO's "mode"
    std::string collector_capabilities;  // comma-joined
    // The documents' wall clock; tests pin it.
    const util::Clock* clock = &util::SystemClock::instance();
};

}  // namespace velmor::briefing
