// UnifiedEvent construction, ids and category names.

#include "normalization/unified_event.h"

#include <chrono>

namespace velmor::normalization {

// Any value without a case here, including kNoCategory, leaves the switch and falls through to
// "Generic".
const char* semantic_category_to_string(SemanticCategory category) {
    switch (category) {
        case SemanticCategory::ProcessSpawn: return "ProcessSpawn";
        case SemanticCategory::ProcessExit: return "ProcessExit";
        case SemanticCategory::Synchronization: return "Synchronization";
        case SemanticCategory::DataFlow: return "DataFlow";
        case SemanticCategory::ResourceAccess: return "ResourceAccess";
        case SemanticCategory::ConfigurationChange: return "ConfigurationChange";
        case SemanticCategory::UnusualActivity: return "UnusualActivity";
    }
    return "Generic";
}

UnifiedEvent::UnifiedEvent(std::string source, event_bus::EventPriority priority)
    : event_bus::Event(std::move(source), priority), event_id_(generate_event_id()) {
    // A new event starts at full confidence with no confidence update time recorded.
    confidence = 1.0f;
    confidence_updated_ns = 0;
}

std::string UnifiedEvent::generate_event_id() {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Only microseconds are read, so the nanosecond figure always ends in three zeros: 5 µs
    // becomes 5000.
    std::uint64_t ns = static_cast<std::uint64_t>(micros) * 1000;
    // fetch_add returns the value before the increment, so the first id taken in the process ends
    // in "_0", e.g. "evt_5000_0".
    std::uint64_t n = counter.fetch_add(1);
    return "evt_" + std::to_string(ns) + "_" + std::to_string(n);
}

std::optional<float> UnifiedEvent::get_feature(const std::string& name) const {
    // find rather than operator[] keeps the lookup const and never inserts a feature.
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmor::normalization
