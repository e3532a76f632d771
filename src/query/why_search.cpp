// WHY and TRACE: a best-first walk backwards along incoming edges ranked by the
// scorer, then compared with the reasoning engine's root-cause path.
#include <algorithm>
#include <queue>
#include <stdexcept>
#include <vector>

#include "briefing/name_resolution.h"
#include "logging/logging.h"
#include "query/query_engine.h"
#include "query/scorer.h"
#include "reasoning/dependency_analyzer.h"

namespace velmor::query {

namespace {

// One step of a queued path, linked to its parent instead of copying the whole
// path: behind a hub the queue would otherwise hold thousands of entity copies.
struct PathStep {
    std::uint64_t entity_id;
    std::int64_t parent;  // index into the step arena, -1 for the target
    std::uint32_t length;
    std::uint8_t edge_type;
    float confidence;
};

struct Queued {
    float score;
    std::uint32_t step;
    bool operator<(const Queued& other) const { return score < other.score; }
};

CausalChain build_chain_from_reasoning_path(const TemporalGraph& graph, const std::vector<std::uint64_t>& ids,
                                            float confidence, std::uint64_t now_ns) {
    CausalChain chain;
    chain.confidence = confidence;
    chain.root.confidence_updated_ns = now_ns;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto entity = graph.entities.find(ids[i]);
        if (entity == graph.entities.end()) continue;
        ChainNode node{entity->second, kNoEdge, 1.0f};
        // The link shown is the first edge between the two in in_edges order,
        // found without reading a hub's edges from other sources.
        const TemporalGraph::InSource* link = i > 0 ? graph.in_source(ids[i - 1], ids[i]) : nullptr;
        if (link != nullptr) {
            for (const auto& [ordinal, edge_id] : link->edges) {
                auto e = graph.edges.find(edge_id);
                if (e == graph.edges.end()) continue;
                graph.touch_edge(edge_id);
                node.edge_type = static_cast<std::uint8_t>(e->second.type);
                node.confidence = e->second.confidence;
                break;
            }
        }
        chain.nodes.push_back(std::move(node));
    }
    if (!chain.nodes.empty()) chain.root = chain.nodes.back().entity;
    return chain;
}

}  // namespace

CausalChain QueryEngine::run_why_query(const Entity& target, std::uint64_t window_secs, QueryPriority priority,
                                       std::uint64_t* explored_out) {
    return run_why_query(target, window_secs, priority, explored_out, static_cast<const HeldGraph*>(nullptr));
}

CausalChain QueryEngine::run_why_query(const Entity& target, std::uint64_t window_secs, QueryPriority priority,
                                       std::uint64_t* explored_out, const HeldGraph* held) {
    const std::uint64_t t0 = clock_.monotonic_ns();
    const bool interactive = priority == QueryPriority::INTERACTIVE;
    const std::int64_t budget = interactive ? web_budget_ms.load() : ipc_budget_ms.load();
    const std::uint64_t cap = interactive ? kInteractivePathCap : kPathCap;
    const std::uint64_t now = clock_.now_ns();
    const std::uint64_t lower = window_secs != 0 ? reasoning::window_lower_bound(now, window_secs) : 0;

    std::vector<PathStep> steps;
    steps.push_back(PathStep{target.id, -1, 1, kNoEdge, 1.0f});
    std::priority_queue<Queued> queue;
    queue.push(Queued{1.0f, 0});
    std::int64_t best_step = -1;
    float best_confidence = 0.0f;
    std::uint64_t explored = 0;

    // Copies, not pointers: the graph may change while the search steps aside.
    std::vector<Scorer::Candidate> candidates;
    std::vector<float> scores;
    std::vector<std::pair<std::size_t, float>> ranked;
    // A writer queued behind this search gets the graph between expansions and
    // every few hundred edges of a hub's expansion, so it waits for a slice of
    // a WHY rather than the whole of it. Lost: the graph could not be had
    // back within the request's budget, and the query answers busy.
    bool graph_lost = false;
    const auto yield_point = [&] {
        if (held == nullptr || graph.mutex.waiting_writers() == 0) return true;
        graph_lost = !step_aside_for_writer(*held);
        return !graph_lost;
    };
    while (!queue.empty()) {
        if (static_cast<std::int64_t>(elapsed_ms(t0)) > budget || !yield_point()) break;
        const Queued top = queue.top();
        queue.pop();
        ++explored;
        if (top.score < kScoreFloor) continue;
        const PathStep step = steps[top.step];
        if (step.length > kMaxPathNodes) continue;
        if (explored > cap) break;

        candidates.clear();
        // After stepping aside the list is looked up again and read on from
        // the same place: a write in between may have added or removed edges.
        for (std::size_t next = 0;;) {
            auto in = graph.in_edges.find(step.entity_id);
            if (in == graph.in_edges.end()) break;
            const std::vector<std::uint64_t>& list = in->second;
            const std::size_t slice_end = std::min(list.size(), next + kEdgesPerSlice);
            for (; next < slice_end; ++next) {
                const std::uint64_t edge_id = list[next];
                auto it = graph.edges.find(edge_id);
                if (it == graph.edges.end()) throw std::runtime_error("edge " + std::to_string(edge_id) + " missing");
                const CausalEdge& edge = it->second;
                edge.touch_count.fetch_add(1, std::memory_order_relaxed);
                if (window_secs != 0 && (edge.end_ts != 0 ? edge.end_ts : now) < lower) continue;
                bool on_path = false;
                for (std::int64_t s = top.step; s >= 0; s = steps[static_cast<std::size_t>(s)].parent) {
                    if (steps[static_cast<std::size_t>(s)].entity_id == edge.src_id) {
                        on_path = true;
                        break;
                    }
                }
                if (!on_path) candidates.push_back(Scorer::Candidate::of(edge));
            }
            if (next >= list.size() || !yield_point()) break;
        }
        if (graph_lost) break;
        if (candidates.empty()) {
            if (top.score >= best_confidence) {
                best_confidence = top.score;
                best_step = top.step;
            }
            continue;
        }
        // Scoring a hub's thousands of candidates reads only the copies: the
        // graph is free for writers meanwhile.
        if (held != nullptr && candidates.size() >= kEdgesPerSlice) {
            held->lock.unlock();
            Scorer::score_unsorted_at(candidates, now, scores);
            if (!retake_shared(*held)) {
                graph_lost = true;
                break;
            }
        } else {
            Scorer::score_unsorted_at(candidates, now, scores);
        }
        // A path under the floor would only be popped and dropped after every
        // stronger path: leaving it out changes no answer and bounds the queue
        // (normalised scores sum to 1, so at most 1 / floor children survive).
        ranked.clear();
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (top.score * scores[i] >= kScoreFloor) ranked.emplace_back(i, scores[i]);
        }
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [index, s] : ranked) {
            const Scorer::Candidate& edge = candidates[index];
            if (graph.entities.find(edge.src_id) == graph.entities.end()) continue;
            steps.push_back(PathStep{edge.src_id, top.step, step.length + 1, static_cast<std::uint8_t>(edge.type), s});
            queue.push(Queued{top.score * s, static_cast<std::uint32_t>(steps.size() - 1)});
        }
    }

    CausalChain best;
    best.root = target;
    if (best_step >= 0) {
        best.confidence = best_confidence;
        std::vector<std::size_t> order;
        for (std::int64_t s = best_step; s >= 0; s = steps[static_cast<std::size_t>(s)].parent) {
            order.push_back(static_cast<std::size_t>(s));
        }
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const PathStep& step = steps[*it];
            ChainNode node;
            if (step.parent < 0) {
                node.entity = target;
            } else {
                // Gone only when a write removed it while the search stepped aside.
                auto found = graph.entities.find(step.entity_id);
                if (found == graph.entities.end()) continue;
                node.entity = found->second;
            }
            node.edge_type = step.edge_type;
            node.confidence = step.confidence;
            best.nodes.push_back(std::move(node));
        }
        best.root = best.nodes.back().entity;
    }

    if (graph_lost) {
        if (explored_out != nullptr) *explored_out = explored;
        return CausalChain{};
    }

    const std::uint64_t took_ns = clock_.monotonic_ns() - t0;
    if (took_ns >= kSlowQueryMs * 1'000'000ULL) {
        Logger::log(LogLevel::WARN, "QueryEngine",
                    "Slow WHY query: " + std::to_string(took_ns / 1000) + "us, nodes explored: " +
                        std::to_string(explored));
    }
    if (explored_out != nullptr) *explored_out = explored;
    return best;
}

bool QueryEngine::why_body(const ParsedQuery& query, QueryPriority priority, std::uint64_t t0_ns, int budget_ms,
                           SharedLock& lock, QueryResult& result,
                           std::unique_ptr<reasoning::ReasoningCompleteEvent>& pending_event) {
    std::optional<Entity> entity;
    if (query.entity_id != 0) {
        if (auto it = graph.entities.find(query.entity_id); it != graph.entities.end()) entity = it->second;
    } else {
        entity = query.pid != 0 ? graph.find_by_pid(query.pid)
                                : resolve::find_entity_for_query(graph, activity_store ? activity_store->store() : nullptr, query.target);
    }
    if (!entity) {
        result.message = "No entity found matching: " + query.target;
        return false;
    }
    try {
        // A writer queued behind this query gets the graph within a slice of
        // the search and again before the analysis, so the builder waits for a
        // part of a WHY rather than the whole of it. The answer may then read
        // the graph on either side of a write, as two queries would.
        const HeldGraph held{lock, t0_ns, budget_ms, result};
        CausalChain chain = run_why_query(*entity, query.window_secs, priority, nullptr, &held);
        if (!lock.owns_lock()) return false;
        result.chain_source = "scorer";
        if (reasoning_engine != nullptr) {
            if (graph.mutex.waiting_writers() != 0 && !step_aside_for_writer(held)) return false;
            // The analysis holds the graph itself, letting queued writers in
            // between the steps of its walk; the query takes it back after.
            lock.unlock();
            reasoning::ReasoningEngine::Completed done =
                reasoning_engine->analyze_root_cause_deferred(entity->id, false, query.window_secs);
            if (!retake_shared(held)) return false;
            pending_event = std::move(done.event);
            const reasoning::ReasoningResult& r = done.result;
            CausalChain p;
            if (!r.root_causes.empty() && !r.dependency_graph.nodes.empty()) {
                for (const reasoning::DependencyNode& node : r.dependency_graph.nodes) {
                    if (node.entity_id != r.root_causes.front()) continue;
                    p = build_chain_from_reasoning_path(graph, node.path, node.weight, clock_.now_ns());
                    break;
                }
            }
            result.reasoning_confidence = p.confidence;
            result.reasoning_chain = p.nodes;
            if (p.confidence > chain.confidence) {
                if (!p.nodes.empty()) {
                    chain = std::move(p);
                    result.chain_source = "reasoning";
                }
            } else if (!p.nodes.empty()) {
                result.chain_source = "merged";
            }
        }
        result.success = true;
        result.root_cause = chain.root;
        result.root_cause_confidence = chain.confidence;
        result.chain = std::move(chain.nodes);
    } catch (const std::exception& e) {
        result.success = false;
        result.message = e.what();
    }
    return true;
}

}  // namespace velmor::query
