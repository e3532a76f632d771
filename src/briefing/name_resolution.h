// Maps the subject of a WHY or TRACE as a person types it ("pid=123", "chrome",
// "Slack", "slac") to one live graph entity: exactly, through a small alias
// table, then by a fuzzy pass over the live entities' application names.
#pragma once

#include <optional>
#include <string>

#include "activity/activity_store.h"
#include "graph/temporal_graph.h"

namespace velmor::resolve {

// The caller holds the graph's lock shared. The fuzzy pass tries the lock shared
// once more without waiting and is skipped when a writer is queued.
std::optional<Entity> find_entity_for_query(const TemporalGraph& graph, const activity::ActivityStore* activity,
                                            const std::string& text);

// The application name to look for: the alias table's entry, else the name as typed.
std::string resolve_app_name(const activity::ActivityStore* activity, const std::string& name);

// 100 equal, 80 prefix (or empty query), 60 contained, 0 otherwise; case-blind.
int score_match(const std::string& candidate, const std::string& query);

}  // namespace velmor::resolve
