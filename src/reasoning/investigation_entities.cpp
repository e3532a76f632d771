// Which graph entities a question names, and the display name of an entity.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/world_model.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/investigation_question.h"
#include "util/ascii.h"

namespace velmor::intelligence {

// Only the fixed keyword list is searched, each as a substring of the lower-cased question. A
// keyword contributes only if the graph holds an entity whose name is exactly that keyword; "why
// is chrome slow" yields chrome's id alone. When the read lock is not obtained, the result is
// empty.
std::vector<std::uint64_t> InvestigationEngine::extract_entity_ids_from_query(const std::string& question) const {
    const std::string lowered = util::ascii_lower(question);
    std::vector<std::uint64_t> ids;
    {
        const std::shared_lock<GraphMutex> lk = read_graph();
        if (!lk.owns_lock()) return {};
        for (const std::string& keyword : investigation_query_keywords()) {
            if (lowered.find(keyword) == std::string::npos) continue;
            auto it = graph_.entity_by_name.find(keyword);
            if (it != graph_.entity_by_name.end()) ids.push_back(it->second);
        }
    }
    // Sorting and then unique drops repeats, so the ids come back ascending and each appears once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Falls back to the world model when the graph lock is not held, or the id is absent or has an
// empty name. A "pid_" name returns empty without asking the world model.
std::string InvestigationEngine::resolve_entity_name(std::uint64_t entity_id) const {
    if (const std::shared_lock<GraphMutex> lk = read_graph(); lk.owns_lock()) {
        auto it = graph_.entities.find(entity_id);
        if (it != graph_.entities.end() && !it->second.name.empty()) {
            // "pid_<n>" stands for a process whose name is not known yet.
            if (it->second.name.rfind("pid_", 0) == 0) return {};
            return it->second.name;
        }
    }
    const std::optional<WorldEntity> entity = world_model_.get_entity(entity_id);
    return entity ? entity->name : std::string{};
}

}  // namespace velmor::intelligence
