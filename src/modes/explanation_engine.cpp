// The explanation sentences. Figures go through std::to_chars, which reads no
// locale, so a daemon started under a comma-decimal locale still writes "12.5".

#include "modes/explanation_engine.h"
#include "util/fixed_number.h"

#include <charconv>
#include <cmath>

namespace velmor {

namespace {

std::string delta_one_decimal(double value) { return util::fixed_number(value, 1); }
std::string delta_whole(double value) { return util::fixed_number(value, 0); }

// Unknown relation text, including an empty one, falls back to an arrow.
const char* chain_connector(const std::string& relation) {
    if (relation == "BLOCKS") return " is blocked by ";
    if (relation == "CAUSES") return " leads to ";
    if (relation == "WAITS_ON") return " is waiting on ";
    if (relation == "DEPENDS_ON") return " depends on ";
    return " -> ";
}

}  // namespace

std::string ExplanationEngine::explain_delta(const std::string& name, double cpu_before, double cpu_after,
                                             double memory_before, double memory_after, bool started,
                                             bool stopped) const {
    // started wins over stopped. For a start, memory of at least 1 MB is shown in preference to
    // CPU: 0.5 MB at 3% CPU gives "X started (3.0% CPU).", and 0.05% CPU with 0.5 MB gives just "X
    // started."
    if (started) {
        std::string s = name + " started";
        if (memory_after >= 1.0) {
            s += " (" + delta_whole(memory_after) + " MB)";
        } else if (cpu_after >= 0.1) {
            s += " (" + delta_one_decimal(cpu_after) + "% CPU)";
        }
        return s + ".";
    }
    if (stopped) {
        std::string s = name + " stopped";
        // Only the CPU before stopping is mentioned; memory is left out.
        if (cpu_before >= 0.1) s += " (was " + delta_one_decimal(cpu_before) + "% CPU)";
        return s + ".";
    }
    const double cpu_change = cpu_after - cpu_before;
    const double memory_change = memory_after - memory_before;
    const double d_cpu = std::fabs(cpu_change);
    const double d_mem = std::fabs(memory_change);
    // Changes of at most 0.5 CPU points and 10 MB, in either direction, count as slight.
    if (d_mem <= 10.0 && d_cpu <= 0.5) return name + " changed slightly.";
    // CPU is reported when it moved over 0.5 points and memory moved either at most 10 MB or less
    // than 20 MB per CPU point. So 1 point with 15 MB reports CPU, while 1 point with 25 MB
    // reports memory.
    if (d_cpu > 0.5 && (d_mem <= 10.0 || d_mem < 20.0 * d_cpu)) {
        return name + "'s CPU " + (cpu_change > 0 ? "rose" : "dropped") + " from " + delta_one_decimal(cpu_before) +
               "% to " + delta_one_decimal(cpu_after) + "%.";
    }
    // Reached when memory moved over 10 MB and CPU did not win; a move of over 200 MB adds
    // "sharply".
    return name + "'s memory " + (memory_change > 0 ? "rose" : "dropped") + (d_mem > 200.0 ? " sharply" : "") +
           " (" + delta_whole(memory_before) + " MB \u2192 " + delta_whole(memory_after) + " MB).";
}

std::string ExplanationEngine::explain_chain(const std::vector<ExplanationNode>& nodes) const {
    if (nodes.empty()) return "No causal chain found.";
    std::string s = nodes.front().name;
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        // Each connector comes from the earlier node's relation, so the last node's
        // relation_to_next is never read.
        s += chain_connector(nodes[i - 1].relation_to_next);
        s += nodes[i].name;
    }
    return s + ".";
}

std::string ExplanationEngine::explain_system_status(double total_cpu, double battery, bool charging,
                                                     unsigned process_count, int thermal_level) const {
    std::string s = "System: " + delta_one_decimal(total_cpu) + "% total CPU across " + std::to_string(process_count) +
                    " processes.";
    // A battery of exactly 0 is still shown.
    if (battery >= 0) s += " Battery at " + delta_whole(battery) + "%" + (charging ? " (charging)" : "") + ".";
    if (thermal_level >= 0) s += " Thermal pressure: " + thermal_label(thermal_level) + ".";
    return s;
}

std::string ExplanationEngine::thermal_label(int level) const {
    switch (level) {
        case 0: return "nominal";
        case 1: return "moderate";
        case 2: return "heavy";
        case 3: return "trapping";
        case 4: return "sleeping";
        default: return "unknown";
    }
}

}  // namespace velmor
