// Short English sentences about machine status for people: how one
// application's CPU and memory changed, a causal chain of named steps, the
// overall system status. Stateless; numbers never depend on the locale.
#pragma once

#include <string>
#include <vector>

namespace velmor {

struct ExplanationNode {
    std::string name;
    std::string relation_to_next;  // "BLOCKS", "CAUSES", "WAITS_ON", "DEPENDS_ON" or any other text
};

class ExplanationEngine {
public:
    // Arguments in the field order of AppDelta: CPU in percent, memory in MB.
    std::string explain_delta(const std::string& name, double cpu_before, double cpu_after, double memory_before,
                              double memory_after, bool started, bool stopped) const;
    std::string explain_chain(const std::vector<ExplanationNode>& nodes) const;
    // A negative battery or thermal level means unknown and is left out.
    std::string explain_system_status(double total_cpu, double battery, bool charging, unsigned process_count,
                                      int thermal_level) const;
    std::string thermal_label(int level) const;
};

}  // namespace velmor
