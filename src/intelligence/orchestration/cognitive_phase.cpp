// The cognitive phase: new graph edges, beliefs and confident patterns become
// knowledge items (each once, updated only when its confidence moves), traits
// follow from patterns that name an entity, new items reach the memory layer,
// open chains are forecast, the cycle's work is recorded as a decision, and
// evaluated decisions and staleness move item confidence.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "logging/logging.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_engine.h"

namespace velmor::intelligence {

// Prefixed: the library builds in unity batches, where these share a scope
// with other files' helpers.
namespace {

constexpr const char* kCognitiveComponent = "IntelligenceOrchestrator";
constexpr std::uint64_t kCogHourNs = 3'600'000'000'000ULL;
constexpr double kCogHourNsD = 3.6e12;
constexpr double kCogDecayFloor = 0.08;
constexpr std::size_t kCogEpisodesPerCycle = 50;
constexpr std::size_t kCogConfidentForecasts = 10;
constexpr std::size_t kCogTraitNameBytes = 40;
constexpr std::size_t kCogMaxFreshIds = 10'000;
constexpr std::size_t kCogMaxForecastAttempts = 64;
constexpr std::uint64_t kCogUnknownCount = UINT64_MAX;

using CogGraphReadLock = std::shared_lock<GraphMutex>;

const char* cog_edge_predicate(EdgeType type) {
    switch (static_cast<std::uint8_t>(type)) {
        case 0: return "blocks";
        case 1: return "feeds";
        case 2: return "spawns";
        case 3: return "contends";
        default: return "interacts_with";
    }
}

// Confidence as the store may keep it: a number in [0, 1].
double cog_sane_confidence(double value) {
    if (!std::isfinite(value)) return 0.0;
    return std::clamp(value, 0.0, 1.0);
}

std::string cog_entity_name(const TemporalGraph& graph, std::uint64_t id) {
    auto it = graph.entities.find(id);
    return it != graph.entities.end() ? it->second.name : "entity_" + std::to_string(id);
}

std::string cog_index_key(KnowledgeItem::Type type, const std::string& natural_key) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(type)));
    key += natural_key;
    return key;
}

// Whole hours of a stamp's age; a stamp later than now is age 0, never a
// wrapped difference.
double cog_age_hours(std::uint64_t now_ns, std::uint64_t then_ns) {
    return then_ns >= now_ns ? 0.0 : static_cast<double>(now_ns - then_ns) / kCogHourNsD;
}

}  // namespace

// ---- storing without duplicates ----------------------------------------------------

IntelligenceOrchestrator::IngestResult IntelligenceOrchestrator::ingest_item(KnowledgeStore& store,
                                                                             KnowledgeItem item) {
    item.confidence = cog_sane_confidence(item.confidence);
    item.uncertainty = std::isfinite(item.uncertainty) ? std::clamp(item.uncertainty, 0.0, 1.0) : 0.0;
    const std::string natural = item.get_natural_key();
    const std::string key = cog_index_key(item.type, natural);

    // The store's natural-key index names only the newest item of any type,
    // and a belief "a blocks b" shares its key with the edge's observation,
    // so the phase keeps its own index by type and key, with the values it
    // last took from the source. Built once from the store, so a store
    // loaded from its file is matched too.
    if (!ingested_index_built_ || ingested_index_.size() > 2 * KnowledgeStore::kMaxItems) {
        ingested_index_.clear();
        KnowledgeStore::QueryFilter all;
        all.limit = KnowledgeStore::kMaxItems;
        for (const KnowledgeItem& held : store.query(all))
            ingested_index_[cog_index_key(held.type, held.get_natural_key())] = {held.id, held.confidence,
                                                                            held.uncertainty};
        ingested_index_built_ = true;
    }

    std::optional<Ingested> known;
    if (auto it = ingested_index_.find(key); it != ingested_index_.end()) {
        const auto held = store.get(it->second.item_id);
        // Evicted, or replaced under another key: look again below.
        if (held && held->type == item.type && held->get_natural_key() == natural) known = it->second;
    }
    if (!known) {
        const auto held = store.get_by_natural_key(natural);
        if (held && held->type == item.type) known = Ingested{held->id, held->confidence, held->uncertainty};
    }
    const double confidence = item.confidence;
    const double uncertainty = item.uncertainty;
    if (!known) {
        const std::uint64_t id = store.store(std::move(item));
        ingested_index_[key] = {id, confidence, uncertainty};
        fresh_item_ids_.push_back(id);
        if (fresh_item_ids_.size() > kCogMaxFreshIds) {
            fresh_item_ids_.pop_front();
            episode_backlog_ = true;  // the query finds what the list lost
        }
        if (expected_item_count_ != kCogUnknownCount)
            expected_item_count_ = std::min<std::uint64_t>(expected_item_count_ + 1, KnowledgeStore::kMaxItems);
        return {id, true};
    }
    ingested_index_[key] = {known->item_id, confidence, uncertainty};
    // Compared with what the source said last, not with the item: the decay
    // pass lowers items, and an unchanged source putting them back each time
    // would count as new work and reinforce its traits.
    if (known->confidence == confidence && known->uncertainty == uncertainty) return {known->item_id, false};
    store.update_confidence(known->item_id, confidence, uncertainty, "Confidence changed at its source");
    return {known->item_id, true};
}

// ---- step 1: edges, by id from the watermark ------------------------------------------

std::uint64_t IntelligenceOrchestrator::ingest_edges(const Collaborators& c, std::uint64_t now_ns) {
    struct EdgeCopy {
        EdgeType type;
        std::string src_name;
        std::string dst_name;
        float confidence;
        std::uint64_t start_ts;
    };
    std::uint64_t ingested = 0;
    TemporalGraph& graph = *c.graph;
    std::vector<EdgeCopy> batch;
    batch.reserve(kEdgesPerHold);
    for (;;) {
        if (cancelled()) break;
        batch.clear();
        std::uint64_t next = edge_watermark_ + 1;
        std::uint64_t end = 0;
        {
            CogGraphReadLock lock(graph.mutex);
            end = graph.next_edge_id;
            // Ids start again at 1 after the graph is cleared (a data wipe),
            // and another graph has ids of its own.
            if (end <= edge_watermark_ || watermark_graph_ != &graph) {
                edge_watermark_ = 0;
                next = 1;
                watermark_graph_ = &graph;
            }
            if (next >= end) break;
            // Ids are dense as the graph hands them out, but an import may keep
            // one far above the rest: walking such a gap id by id could take
            // billions of steps, so past a gap wider than the graph itself the
            // walk resumes at the lowest stored id, found in one pass.
            if (end - next > kEdgesPerHold && end - next > 2 * graph.edges.size()) {
                std::uint64_t lowest = end;
                for (const auto& [id, edge] : graph.edges) {
                    if (id >= next && id < lowest) lowest = id;
                }
                next = lowest;
                if (next >= end) {
                    edge_watermark_ = end - 1;
                    break;
                }
            }
            const std::uint64_t stop = std::min<std::uint64_t>(end, next + kEdgesPerHold);
            for (; next < stop; ++next) {
                auto it = graph.edges.find(next);
                if (it == graph.edges.end()) continue;  // pruned before it was seen
                const CausalEdge& e = it->second;
                batch.push_back(
                    {e.type, cog_entity_name(graph, e.src_id), cog_entity_name(graph, e.dst_id), e.confidence, e.start_ts});
            }
        }
        for (EdgeCopy& e : batch) {
            KnowledgeItem item;
            item.type = KnowledgeItem::Type::OBSERVATION;
            item.subject = std::move(e.src_name);
            item.predicate = cog_edge_predicate(e.type);
            item.object = std::move(e.dst_name);
            item.description = item.subject + " " + item.predicate + " " + item.object;
            item.confidence = cog_sane_confidence(static_cast<double>(e.confidence));
            item.uncertainty = 1.0 - item.confidence;
            item.created_at_ns = e.start_ts != 0 ? e.start_ts : now_ns;
            item.provenance.source = ProvenanceSource::COLLECTOR;
            item.provenance.description = "Edge observation from graph";
            item.provenance.confidence = item.confidence;
            if (ingest_item(*c.knowledge_store, std::move(item)).changed) ++ingested;
        }
        // Only now: a stop between the hold and the stores leaves these edges
        // for the next cycle instead of losing them.
        edge_watermark_ = next - 1;
        if (next >= end) break;
    }
    return ingested;
}

// ---- step 2: beliefs ------------------------------------------------------------------

std::uint64_t IntelligenceOrchestrator::ingest_beliefs(const Collaborators& c) {
    // Built under the belief engine's lock without the beliefs' histories, and
    // stored after it is released, so the dispatcher's belief updates never
    // wait for the knowledge store.
    std::vector<KnowledgeItem> items;
    items.reserve(c.belief_engine->belief_count());
    c.belief_engine->for_each_belief([&](const Belief& belief) {
        KnowledgeItem item;
        item.type = KnowledgeItem::Type::BELIEF;
        item.subject = belief.subject;
        item.predicate = belief.predicate;
        item.object = belief.object;
        item.description = belief.subject + " " + belief.predicate + " " + belief.object;
        item.confidence = belief.confidence;
        item.uncertainty = belief.uncertainty;
        item.evidence_ids = belief.evidence_fact_ids;
        item.created_at_ns = belief.created_at_ns;
        item.updated_at_ns = belief.updated_at_ns;
        item.provenance = belief.provenance;
        if (!std::isfinite(item.provenance.confidence)) item.provenance.confidence = 0.0;
        items.push_back(std::move(item));
    });
    std::uint64_t ingested = 0;
    for (KnowledgeItem& item : items) {
        if (cancelled()) break;
        if (ingest_item(*c.knowledge_store, std::move(item)).changed) ++ingested;
    }
    return ingested;
}

// ---- step 3: patterns and the traits they name -------------------------------------------

void IntelligenceOrchestrator::ingest_patterns(const Collaborators& c, std::uint64_t& items,
                                               std::uint64_t& traits) {
    for (const reasoning::Pattern& pattern : c.pattern_engine->get_high_confidence_patterns(0.5f)) {
        if (cancelled()) return;
        KnowledgeItem item;
        item.type = KnowledgeItem::Type::PATTERN;
        item.subject = pattern.id;
        item.predicate = "detected";
        item.object = pattern.description;
        item.description = "Pattern: " + pattern.description;
        item.confidence = cog_sane_confidence(static_cast<double>(pattern.confidence));
        item.uncertainty = 1.0 - item.confidence;
        item.provenance.source = ProvenanceSource::REASONING_ENGINE;
        item.provenance.description = "Pattern engine detection";
        item.provenance.confidence = item.confidence;
        const double strength = item.confidence;
        const IngestResult result = ingest_item(*c.knowledge_store, std::move(item));
        // An unchanged pattern reinforcing its trait every cycle would drive
        // the trait to 1 on repetition alone.
        if (!result.changed) continue;
        ++items;
        if (c.identity_model == nullptr) continue;

        std::uint64_t entity = 0;
        for (const auto& [key, value] : pattern.metadata) {
            if (key != "pid" && key != "entity_id") continue;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), entity);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size()) entity = 0;
            break;
        }
        if (entity == 0) continue;
        const std::string name =
            pattern.id.size() > kCogTraitNameBytes ? pattern.id.substr(0, kCogTraitNameBytes) : pattern.id;
        c.identity_model->derive_trait_from_knowledge(entity, result.item_id, name, "auto_detected", strength);
        ++traits;
    }
    if (traits > 0 && c.graph != nullptr && c.identity_model != nullptr) {
        for (std::uint64_t entity : graph_entities_with_traits(c)) {
            if (cancelled()) return;
            traits += c.identity_model->derive_parent_traits(entity).size();
        }
    }
}

// The graph's entities that hold traits: the identity model names a few, the
// graph may hold millions, so the few are checked against the graph in slices.
std::vector<std::uint64_t> IntelligenceOrchestrator::graph_entities_with_traits(const Collaborators& c) {
    std::vector<std::uint64_t> candidates = c.identity_model->get_entity_ids();
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::uint64_t> present;
    for (std::size_t i = 0; i < candidates.size(); i += kEdgesPerHold) {
        const std::size_t stop = std::min(candidates.size(), i + kEdgesPerHold);
        CogGraphReadLock lock(c.graph->mutex);
        for (std::size_t j = i; j < stop; ++j)
            if (c.graph->entities.count(candidates[j]) != 0) present.push_back(candidates[j]);
    }
    return present;
}

// ---- step 4: new items to the memory layer, each once -----------------------------------

void IntelligenceOrchestrator::hand_over_episodes(const Collaborators& c, std::uint64_t now_ns) {
    KnowledgeStore& store = *c.knowledge_store;
    const std::uint64_t hour_ago = now_ns > kCogHourNs ? now_ns - kCogHourNs : 1;
    std::size_t handed = 0;
    auto hand = [&](const KnowledgeItem& item) {
        c.memory_layer->store_episode_from_knowledge(item.id, item.subject, item.description,
                                                     static_cast<float>(item.confidence), item.created_at_ns);
        episode_watermark_ = item.id;
        ++handed;
    };
    // While the store holds only what this phase put there, the new items are
    // the ones it just stored: no need to copy the last hour of the store each
    // cycle. Anything else (a load, an import, a backlog) takes the query.
    if (expected_item_count_ == store.get_item_count() && !episode_backlog_) {
        while (handed < kCogEpisodesPerCycle && !fresh_item_ids_.empty()) {
            const std::uint64_t id = fresh_item_ids_.front();
            fresh_item_ids_.pop_front();
            if (id <= episode_watermark_) continue;
            const auto item = store.get(id);
            if (item && item->created_at_ns >= hour_ago) hand(*item);
        }
    } else {
        KnowledgeStore::QueryFilter recent;
        recent.created_range = std::make_pair(hour_ago, std::uint64_t{0});
        recent.limit = KnowledgeStore::kMaxItems;
        episode_backlog_ = false;
        // The query yields ascending ids, so the watermark never passes an
        // item that was left for the next cycle.
        for (const KnowledgeItem& item : store.query(recent)) {
            if (item.id <= episode_watermark_) continue;
            if (handed == kCogEpisodesPerCycle) {
                episode_backlog_ = true;
                break;
            }
            hand(item);
        }
        fresh_item_ids_.clear();
    }
    expected_item_count_ = store.get_item_count();
    const auto episodes = c.memory_layer->get_recent_episodes(20);
    if (!episodes.empty())
        update_engine_health("MemoryLayer", true,
                             "Episodes: " + std::to_string(episodes.size()) +
                                 ", recent items: " + std::to_string(handed));
}

// ---- step 5: forecasts over open edges, grouped by source ----------------------------------

void IntelligenceOrchestrator::forecast_open_chains(const Collaborators& c) {
    TemporalGraph& graph = *c.graph;
    std::map<std::uint64_t, std::vector<std::uint64_t>> by_source;
    // The open-edge index is walked bucket by bucket in bounded holds. A
    // rehash between two holds may show an edge twice or not at all; the
    // groups drop repeats, and a missed edge only shortens one forecast.
    std::size_t bucket = 0;
    for (;;) {
        if (cancelled()) return;
        CogGraphReadLock lock(graph.mutex);
        const std::size_t buckets = graph.open_edge_start.bucket_count();
        if (bucket >= buckets) break;
        std::size_t visited = 0;
        for (; bucket < buckets && visited < kEdgesPerHold; ++bucket) {
            for (auto it = graph.open_edge_start.cbegin(bucket); it != graph.open_edge_start.cend(bucket); ++it) {
                ++visited;
                auto e = graph.edges.find(it->first);
                if (e != graph.edges.end() && e->second.is_open()) by_source[e->second.src_id].push_back(it->first);
            }
        }
    }
    // Ten confident forecasts end the step; so do kCogMaxForecastAttempts
    // chains, or a graph of thousands of live sources would be forecast whole
    // every cycle. The next cycle starts after the last source tried, so
    // every source has its turn.
    std::size_t confident = 0;
    std::size_t attempts = 0;
    std::vector<CausalForecast> made;
    auto first = by_source.upper_bound(forecast_cursor_);
    if (first == by_source.end()) first = by_source.begin();
    auto it = first;
    for (std::size_t visited = 0; visited < by_source.size(); ++visited) {
        if (confident >= kCogConfidentForecasts || attempts >= kCogMaxForecastAttempts || cancelled()) break;
        auto& [source, chain] = *it;
        forecast_cursor_ = source;
        if (++it == by_source.end()) it = by_source.begin();
        std::sort(chain.begin(), chain.end());
        chain.erase(std::unique(chain.begin(), chain.end()), chain.end());
        if (chain.size() < 2) continue;
        ++attempts;
        made.push_back(c.causal_forecaster->forecast_chain(chain));
        if (made.back().confidence > 0.1) ++confident;
    }
    // The forecaster keeps the confident ones for Mirror Lens until the next cycle.
    c.causal_forecaster->set_cycle_forecasts(std::move(made));
}

// ---- step 6: the cycle's own decision ----------------------------------------------------

void IntelligenceOrchestrator::record_cycle_decision(const Collaborators& c, std::uint64_t items,
                                                     std::uint64_t traits, std::uint64_t now_ns) {
    DecisionRecord record;
    record.type = DecisionType::INVESTIGATION;
    record.action = "Cognitive cycle: ingested " + std::to_string(items) + " items, derived " +
                    std::to_string(traits) + " traits";
    record.rationale = "Automated cognitive phase processing";
    record.confidence_at_decision =
        std::min(0.05 * static_cast<double>(items) + 0.2 * static_cast<double>(traits), 1.0);
    record.decided_at_ns = now_ns;
    record.provenance.source = ProvenanceSource::REASONING_ENGINE;
    record.provenance.description = "Cognitive phase auto-decision";
    record.provenance.confidence = record.confidence_at_decision;
    c.decision_replay->record_decision(std::move(record));
}

// ---- step 7: item confidence from evaluated decisions ---------------------------------------

void IntelligenceOrchestrator::calibrate_from_outcomes(const Collaborators& c, std::uint64_t now_ns) {
    struct Step {
        Outcome outcome;
        double delta;
    };
    // One query per outcome that moves confidence: the cycle records a
    // pending decision of its own nearly every time, and the newest thirty of
    // all records would soon hold nothing else.
    constexpr Step kSteps[] = {{Outcome::POSITIVE, 0.05}, {Outcome::MIXED, 0.01}, {Outcome::NEGATIVE, -0.08}};
    const std::uint64_t watermark = calibration_watermark_;
    std::uint64_t highest = watermark;
    std::uint64_t calibrated = 0;
    for (const Step& step : kSteps) {
        DecisionReplayEngine::DecisionFilter filter;
        filter.outcome = step.outcome;
        filter.limit = 30;
        for (const DecisionRecord& record : c.decision_replay->query(filter)) {
            if (cancelled()) return;
            // Compared with the watermark as the pass found it, so the order
            // the records come in cannot hide one evaluated earlier; a record
            // never stamped is never used.
            if (record.evaluated_at_ns == 0 || record.evaluated_at_ns <= watermark) continue;
            highest = std::max(highest, record.evaluated_at_ns);
            for (std::uint64_t id : record.knowledge_item_ids) {
                const auto item = c.knowledge_store->get(id);
                if (!item) continue;
                const double moved = std::clamp(cog_sane_confidence(item->confidence) + step.delta, 0.01, 0.99);
                c.knowledge_store->update_confidence(
                    id, moved, 1.0 - moved,
                    std::string("Calibrated by decision outcome: ") + outcome_to_string(step.outcome));
                ++calibrated;
            }
        }
    }
    calibration_watermark_ = highest;
    if (calibrated > 0 && c.meta_learning != nullptr) {
        MetaLearningEvent event;
        event.event_type = "confidence_calibration";
        event.description = "Calibrated " + std::to_string(calibrated) + " knowledge items from decision outcomes";
        event.effect = 0.1;
        event.timestamp_ns = now_ns;
        event.context = "cognitive_phase_calibration_loop";
        c.meta_learning->record_event(std::move(event));
    }
}

// ---- step 8: staleness ----------------------------------------------------------------------

void IntelligenceOrchestrator::decay_stale(const Collaborators& c, std::uint64_t now_ns) {
    std::uint32_t lowered = 0;
    KnowledgeStore::QueryFilter all;
    all.limit = KnowledgeStore::kMaxItems;
    std::size_t examined = 0;
    bool reached_end = true;
    // Each pass goes on above the last id the previous one examined, and
    // starts over once it has reached the end, so every item gets its turn.
    for (const KnowledgeItem& item : c.knowledge_store->query(all)) {
        if (item.id <= decay_cursor_) continue;
        if (examined == kDecayBatch) {
            reached_end = false;
            break;
        }
        ++examined;
        decay_cursor_ = item.id;
        if (!(item.confidence > kCogDecayFloor) || item.updated_at_ns == 0) continue;
        const double hours = cog_age_hours(now_ns, item.updated_at_ns);
        if (hours < 1.0) continue;
        double factor = 1.0;
        if (item.type == KnowledgeItem::Type::BELIEF || item.type == KnowledgeItem::Type::PATTERN) factor = 1.5;
        if (item.type == KnowledgeItem::Type::OBSERVATION) factor = 0.5;
        const double next = std::max(item.confidence - 0.003 * hours * factor, kCogDecayFloor);
        if (!(next < item.confidence)) continue;
        c.knowledge_store->update_confidence(
            item.id, next, 1.0 - next,
            "Confidence decay: " + std::to_string(static_cast<std::uint64_t>(hours)) + "h stale");
        ++lowered;
    }
    if (reached_end) decay_cursor_ = 0;

    if (c.identity_model != nullptr && c.graph != nullptr) {
        for (std::uint64_t entity : graph_entities_with_traits(c)) {
            if (cancelled()) break;
            for (const IdentityTrait& t : c.identity_model->get_traits_for_entity(entity)) {
                if (!t.child_ids.empty() || !(t.confidence > kCogDecayFloor)) continue;
                const std::uint64_t stamp = t.last_reinforced_ns != 0 ? t.last_reinforced_ns : t.first_observed_ns;
                if (stamp == 0) continue;
                const double hours = cog_age_hours(now_ns, stamp);
                if (hours < 2.0) continue;
                const double next = std::max(t.confidence - 0.003 * 0.8 * hours, kCogDecayFloor);
                if (!(next < t.confidence)) continue;
                c.identity_model->update_trait_confidence(t.id, next, 1.0 - next);
                ++lowered;
            }
        }
    }
    last_decay_ns_ = now_ns;
    last_decay_count_ = lowered;
    c.knowledge_store->set_items_decayed(lowered);
    if (lowered > 0)
        Logger::log(LogLevel::DEBUG, kCognitiveComponent, "Decayed " + std::to_string(lowered) + " items/traits");
}

// ---- the phase ---------------------------------------------------------------------------

void IntelligenceOrchestrator::execute_cognitive_phase(const Collaborators& c, std::uint64_t start) {
    const std::uint64_t now_ns = clock_.now_ns();
    std::uint64_t items = 0;
    std::uint64_t traits = 0;
    KnowledgeStore* store = c.knowledge_store;
    // What the phase remembers about a store holds for that store only.
    if (store != nullptr && store != indexed_store_) {
        indexed_store_ = store;
        ingested_index_.clear();
        ingested_index_built_ = false;
        episode_watermark_ = 0;
        fresh_item_ids_.clear();
        expected_item_count_ = kCogUnknownCount;
        episode_backlog_ = false;
        decay_cursor_ = 0;
    }

    if (c.graph != nullptr && store != nullptr) items += ingest_edges(c, now_ns);
    if (cancelled()) return;
    if (c.belief_engine != nullptr && store != nullptr) items += ingest_beliefs(c);
    if (cancelled()) return;
    if (c.pattern_engine != nullptr && store != nullptr) ingest_patterns(c, items, traits);
    if (cancelled()) return;
    if (c.memory_layer != nullptr && store != nullptr) hand_over_episodes(c, now_ns);
    if (cancelled()) return;
    if (c.causal_forecaster != nullptr && c.graph != nullptr) forecast_open_chains(c);
    if (cancelled()) return;
    if (c.decision_replay != nullptr && (items > 5 || traits > 0)) record_cycle_decision(c, items, traits, now_ns);
    if (c.decision_replay != nullptr && store != nullptr) calibrate_from_outcomes(c, now_ns);
    if (cancelled()) return;
    if (store != nullptr && (last_decay_ns_ == 0 || last_decay_ns_ + kDecayEveryNs < now_ns)) decay_stale(c, now_ns);

    const float elapsed = elapsed_ms(start);
    if (store != nullptr) {
        diagnostics_.record_operation("KnowledgeStore", true, elapsed);
        update_engine_health("KnowledgeStore", true, "Items: " + std::to_string(store->get_item_count()));
    }
    if (c.identity_model != nullptr) {
        diagnostics_.record_operation("IdentityModel", true, elapsed);
        update_engine_health("IdentityModel", true, "Traits: " + std::to_string(c.identity_model->get_trait_count()));
    }
    if (c.uncertainty_manager != nullptr) diagnostics_.record_operation("UncertaintyManager", true, elapsed);
    if (c.causal_forecaster != nullptr) diagnostics_.record_operation("CausalForecaster", true, elapsed);
    if (c.decision_replay != nullptr) diagnostics_.record_operation("DecisionReplayEngine", true, elapsed);
    if (c.meta_learning != nullptr) diagnostics_.record_operation("MetaLearningEngine", true, elapsed);
}

}  // namespace velmor::intelligence
