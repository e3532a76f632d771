// How directly an observation was seen: 4 kernel extension, 3 process watcher,
// 2 pipe sampler, 1 inferred, 0 simulated. Shown "L0" to "L4".
#pragma once

#include <cstdint>
#include <string>

namespace velmor {

enum class EvidenceGrade : std::uint8_t { L0 = 0, L1 = 1, L2 = 2, L3 = 3, L4 = 4 };

inline std::string evidence_grade_to_string(EvidenceGrade grade) {
    auto v = static_cast<unsigned>(grade);
    if (v > 4) return "UNKNOWN";
    return "L" + std::to_string(v);
}

}  // namespace velmor
