// A recurring behaviour the pattern engine keeps, and the observation detectors
// turn into patterns. Plain values, copied by the engine's getters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace velmor::reasoning {

using PatternTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

enum class PatternType : std::uint8_t { WEEKLY = 0 };

struct Pattern {
    std::string id;
    PatternType type = PatternType::WEEKLY;
    std::string description;
    float confidence = 0.0f;
    float support = 0.0f;  // the weekly detector's frequency
    PatternTime first_seen{};
    PatternTime last_seen{};
    std::uint64_t occurrence_count = 0;
    std::map<std::string, std::string> metadata;
};

struct PatternObservation {
    std::string category;
    std::string subject;
    PatternTime timestamp{};
    float strength = 0.0f;
};

}  // namespace velmor::reasoning
