// One episode of the memory engine: the story of one incident or
// investigation. The names of the first eighteen fields are the keys of the
// episode history file and of the data export and import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::memory {

struct Episode {
    std::uint64_t id = 0;  // 0 never names an episode
    std::string title;
    std::string description;
    std::uint64_t start_time_ns = 0;
    std::uint64_t end_time_ns = 0;  // 0 while open
    std::vector<std::uint64_t> belief_ids;
    std::vector<std::uint64_t> investigation_ids;
    std::vector<std::uint64_t> entity_ids;
    std::vector<std::uint64_t> relationship_ids;
    std::vector<std::string> causal_chain;
    std::string conclusion;
    std::vector<std::string> lessons_learned;
    std::vector<std::string> patterns_discovered;
    std::vector<std::uint64_t> similar_episode_ids;
    float similarity_score = 0.0f;
    std::string experience_signature;
    // 0 and 1 count as open, every other value as closed.
    std::int32_t status = 0;
    float severity = 0.5f;
    // Not filled by the engine and not stored in the history file.
    intelligence::Provenance provenance;

    bool is_open() const { return status == 0 || status == 1; }
};

}  // namespace velmor::memory
