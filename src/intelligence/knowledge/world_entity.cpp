// Names of the world model's entity types, both ways.
#include "intelligence/knowledge/world_entity.h"

#include <array>

namespace velmor::intelligence {

namespace {

// Indexed by enum value, so the order must match EntityType from PERSON (0) to HABIT (10). UNKNOWN
// (11) has no entry.
constexpr std::array<const char*, 11> kTypeNames = {"Person", "Project",  "Repository", "File",
                                                    "Application", "Meeting", "Task", "AiAgent",
                                                    "Document", "Goal", "Habit"};

}  // namespace

// Any value from 11 up, UNKNOWN included, maps to "Unknown".
const char* entity_type_to_string(EntityType type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index < kTypeNames.size() ? kTypeNames[index] : "Unknown";
}

// A linear scan over eleven names. The loop index is the enum value, given the table's order.
EntityType entity_type_from_string(const std::string& name) {
    for (std::uint32_t i = 0; i < kTypeNames.size(); ++i) {
        if (name == kTypeNames[i]) return static_cast<EntityType>(i);
    }
    return EntityType::UNKNOWN;
}

}  // namespace velmor::intelligence
