// Records of the world model: the kinds of entity in the user's world, an
// entity with its properties and relation lists, and a typed relationship
// between two entities. Readers receive them as copies.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::intelligence {

enum class EntityType : std::uint32_t {
    PERSON = 0,
    PROJECT = 1,
    REPOSITORY = 2,
    FILE = 3,
    APPLICATION = 4,
    MEETING = 5,
    TASK = 6,
    AI_AGENT = 7,
    DOCUMENT = 8,
    GOAL = 9,
    HABIT = 10,
    UNKNOWN = 11,
};

// "Person" … "Habit"; "Unknown" for any other value.
const char* entity_type_to_string(EntityType type);
// The exact (case-sensitive) names back; any other text, "Unknown" included, is UNKNOWN.
EntityType entity_type_from_string(const std::string& name);

struct WorldEntity {
    std::uint64_t id = 0;
    EntityType type = EntityType::UNKNOWN;
    std::string name;
    std::string natural_key;  // unique within the model
    std::uint64_t first_seen_ns = 0;
    std::uint64_t last_seen_ns = 0;
    std::unordered_map<std::string, std::string> properties;
    // (target id, type) of each live relationship from this entity, in creation order.
    std::vector<std::pair<std::uint64_t, std::string>> relations_out;
    // (source id, type) of each live relationship towards this entity, in creation order.
    std::vector<std::pair<std::uint64_t, std::string>> relations_in;
    Provenance provenance;
    std::uint64_t observation_count = 0;
    double frequency_per_hour = 0.0;
    std::uint64_t last_active_ns = 0;
};

struct EntityRelationship {
    std::uint64_t id = 0;
    std::uint64_t from_entity_id = 0;
    std::uint64_t to_entity_id = 0;
    std::string type;
    double strength = 0.0;
    std::uint64_t first_observed_ns = 0;
    std::uint64_t last_observed_ns = 0;
    Provenance provenance;
    double confidence = 1.0;
    std::uint64_t observation_count = 0;
    // The creation's and the refreshes' times, oldest first; only the newest
    // few are kept (observation_count still counts them all).
    std::vector<std::uint64_t> observation_times;
};

}  // namespace velmor::intelligence
