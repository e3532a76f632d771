// The bodies of the health door, each built from what one reader gives, so
// the figures and their number forms can be checked apart from the router and
// from the process-wide orchestrator the door reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "intelligence/orchestration/system_metrics.h"

namespace velmor {
class PowerMonitor;
class SystemSignalsCollector;
class TemporalGraph;
}  // namespace velmor

namespace velmor::web::detail {

struct HealthGraphFigures {
    bool present = false;   // the handler has a graph at all
    bool readable = false;  // and its shared lock was had at the one try
    std::uint64_t entity_count = 0;
    std::uint64_t active_edges = 0;
    std::uint64_t active_blocks = 0;
    std::uint64_t blocks_total = 0;
};

// One try for the shared lock, never a wait: a busy graph reads as zeros.
HealthGraphFigures health_graph_figures(const TemporalGraph* graph);

std::string health_verdict_body(const HealthGraphFigures& graph, std::size_t attention_entities,
                                bool activity_available, std::uint64_t timestamp_ms);
std::string health_engines_body(const intelligence::IntelligenceOrchestrator& orchestrator,
                                std::uint64_t timestamp_ms);
std::string health_phases_body(const intelligence::IntelligenceOrchestrator& orchestrator);
std::string health_system_body(const intelligence::SystemMetrics& metrics);
// Null readers give the fixed "not known" figures.
std::string health_signals_body(const PowerMonitor* power, const SystemSignalsCollector* signals);
std::string health_confidence_body(const intelligence::IntelligenceOrchestrator& orchestrator,
                                   std::uint64_t timestamp_ms);

}  // namespace velmor::web::detail
