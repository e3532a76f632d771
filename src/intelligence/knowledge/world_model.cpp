// The world model: entities and relationships learnt from graph-stream events
// and connector observations, kept within fixed limits by recency.
#include "intelligence/knowledge/world_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "connectors/connector_observation_event.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr const char* kComponent = "WorldModel";
constexpr double kNsPerHour = 3'600'000'000'000.0;
// Kept as written: the stored value starts at 0 and times are epoch
// nanoseconds, so in practice this never moves it.
constexpr std::uint64_t kActiveWindowNs = 9'999'999'999ULL;

bool debug_enabled() { return Logger::get_min_level() <= LogLevel::DEBUG; }

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A removed id stays in its list, marked, until the marked ids are half of
// it: removal then costs a binary search (ids are appended as they rise, and
// the mark leaves the order intact) instead of a search through a hub's list,
// and compacting reads the list alone, not the tables of live records.
constexpr std::uint64_t kRemovedMark = 1ULL << 63;

bool is_removed(std::uint64_t id) { return (id & kRemovedMark) != 0; }

void note_removed(std::vector<std::uint64_t>& ids, std::size_t& stale, std::uint64_t id) {
    auto at = std::lower_bound(ids.begin(), ids.end(), id,
                               [](std::uint64_t e, std::uint64_t v) { return (e & ~kRemovedMark) < v; });
    if (at == ids.end() || *at != id) return;
    *at |= kRemovedMark;
    ++stale;
    if (stale * 2 < ids.size()) return;
    std::erase_if(ids, is_removed);
    stale = 0;
}

}  // namespace

template <typename Record>
void WorldModel::RecencyList<Record>::push_back(Record* r) {
    r->older = tail;
    r->newer = nullptr;
    (tail ? tail->newer : head) = r;
    tail = r;
}

template <typename Record>
void WorldModel::RecencyList<Record>::unlink(Record* r) {
    (r->older ? r->older->newer : head) = r->newer;
    (r->newer ? r->newer->older : tail) = r->older;
    r->older = r->newer = nullptr;
}

template <typename Record>
void WorldModel::RecencyList<Record>::move_to_back(Record* r) {
    if (tail == r) return;
    unlink(r);
    push_back(r);
}

WorldModel::WorldModel(event_bus::EventBus& bus, TemporalGraph& graph, const util::Clock& clock,
                       WorldModelLimits limits)
    : bus_(bus), graph_(graph), clock_(clock), limits_([&] {
          // A limit of 0 would evict an entity in the middle of creating it.
          limits.max_entities = std::max<std::size_t>(limits.max_entities, 2);
          limits.max_relationships = std::max<std::size_t>(limits.max_relationships, 1);
          limits.max_observation_times = std::max<std::size_t>(limits.max_observation_times, 1);
          return limits;
      }()) {
    Logger::log(LogLevel::INFO, kComponent, "Initializing world model");
}

WorldModel::~WorldModel() {
    stop();
    Logger::log(LogLevel::INFO, kComponent, "Shutting down world model");
}

void WorldModel::start() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    Logger::log(LogLevel::INFO, kComponent, "Starting world model");
    running_.store(true, std::memory_order_release);
    // Assigning destroys the earlier subscription, which cancels it.
    graph_subscription_ = bus_.subscribe<graph_stream::GraphStreamEvent>(
        [this](const graph_stream::GraphStreamEvent& event) {
            if (running_.load(std::memory_order_acquire)) on_graph_stream_event(event);
        },
        "WorldModel_GraphStream");
    connector_subscription_ = bus_.subscribe<ConnectorObservationEvent>(
        [this](const ConnectorObservationEvent& event) {
            if (running_.load(std::memory_order_acquire)) on_connector_observation(event);
        },
        "WorldModel_ConnectorObs");
}

void WorldModel::stop() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    Logger::log(LogLevel::INFO, kComponent, "Stopping world model");
    running_.store(false, std::memory_order_release);
    graph_subscription_.reset();
    connector_subscription_.reset();
}

void WorldModel::flush_log(const std::vector<std::string>& log) {
    for (const std::string& line : log) Logger::log(LogLevel::INFO, kComponent, line);
}

// ---- Changes ----

WorldModel::EntityRecord* WorldModel::find_locked(std::uint64_t id) {
    EntityRecord** found = entities_.find(id);
    return found == nullptr ? nullptr : *found;
}

namespace {

// A reused record keeps its buffers, except one grown large by an unusual
// entry: that would stay allocated for whatever fills the slot next.
template <typename T>
void clear_for_reuse(T& container, std::size_t keep) {
    if (container.capacity() > keep) {
        T().swap(container);
    } else {
        container.clear();
    }
}

constexpr std::size_t kKeptTextCapacity = 256;
constexpr std::size_t kKeptIdListCapacity = 64;

}  // namespace

WorldModel::EntityRecord& WorldModel::new_entity_record_locked() {
    if (free_entities_.empty()) return entity_pool_.emplace_back();
    EntityRecord& record = *free_entities_.back();
    free_entities_.pop_back();
    WorldEntity& entity = record.entity;
    const WorldEntity fresh;
    entity.id = fresh.id;
    entity.type = fresh.type;
    clear_for_reuse(entity.name, kKeptTextCapacity);
    clear_for_reuse(entity.natural_key, kKeptTextCapacity);
    entity.first_seen_ns = fresh.first_seen_ns;
    entity.last_seen_ns = fresh.last_seen_ns;
    entity.properties.clear();
    entity.provenance = fresh.provenance;
    entity.observation_count = fresh.observation_count;
    entity.frequency_per_hour = fresh.frequency_per_hour;
    entity.last_active_ns = fresh.last_active_ns;
    clear_for_reuse(record.out_rels, kKeptIdListCapacity);
    clear_for_reuse(record.in_rels, kKeptIdListCapacity);
    record.out_stale = 0;
    record.in_stale = 0;
    record.older = record.newer = nullptr;
    return record;
}

WorldModel::RelationshipRecord& WorldModel::new_relationship_record_locked() {
    if (free_relationships_.empty()) return relationship_pool_.emplace_back();
    RelationshipRecord& record = *free_relationships_.back();
    free_relationships_.pop_back();
    EntityRelationship& rel = record.relationship;
    const EntityRelationship fresh;
    rel.id = fresh.id;
    rel.from_entity_id = fresh.from_entity_id;
    rel.to_entity_id = fresh.to_entity_id;
    clear_for_reuse(rel.type, kKeptTextCapacity);
    rel.strength = fresh.strength;
    rel.first_observed_ns = fresh.first_observed_ns;
    rel.last_observed_ns = fresh.last_observed_ns;
    rel.provenance = fresh.provenance;
    rel.confidence = fresh.confidence;
    rel.observation_count = fresh.observation_count;
    // Never longer than the limit of observation times, so always kept.
    rel.observation_times.clear();
    record.type_hash = 0;
    record.from = record.to = nullptr;
    record.older = record.newer = nullptr;
    return record;
}

std::uint64_t WorldModel::create_entity(EntityType type, const std::string& name, const std::string& natural_key) {
    std::vector<std::string> log;
    std::uint64_t id = 0;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        id = create_entity_locked(type, name, natural_key, log)->entity.id;
    }
    flush_log(log);
    return id;
}

WorldModel::EntityRecord* WorldModel::create_entity_locked(EntityType type, std::string_view name,
                                                           std::string_view natural_key,
                                                           std::vector<std::string>& log) {
    const std::uint64_t key_hash = text_hash(natural_key);
    if (EntityRecord** found = by_natural_key_.find(TextKey{key_hash, natural_key})) {
        entity_recency_.move_to_back(*found);
        return *found;
    }

    const std::uint64_t id = next_entity_id_++;
    const std::uint64_t now = clock_.now_ns();
    EntityRecord& record = new_entity_record_locked();
    *entities_.try_emplace(id).first = &record;
    WorldEntity& entity = record.entity;
    entity.id = id;
    entity.type = type;
    entity.name = name;
    entity.natural_key = natural_key;
    entity.first_seen_ns = now;
    entity.last_seen_ns = now;
    entity.provenance.id = id;
    entity.provenance.source = ProvenanceSource::OBSERVATION;
    entity.provenance.timestamp_ns = now;
    entity_recency_.push_back(&record);
    *by_natural_key_.try_emplace(TextKey{key_hash, entity.natural_key}).first = &record;
    by_type_[type].push_back(id);
    log.push_back("Created entity: " + util::log_safe(name) + " (" + entity_type_to_string(type) + ")");

    // The new entity is the most recently seen, so it never evicts itself.
    while (entities_.size() > limits_.max_entities) {
        if (!entity_limit_noted_) {
            entity_limit_noted_ = true;
            log.push_back("Entity limit of " + std::to_string(limits_.max_entities) +
                          " reached: the least recently seen entities give way");
        }
        evict_entity_locked(*entity_recency_.head);
    }
    return &record;
}

void WorldModel::update_entity_properties(std::uint64_t id,
                                          const std::unordered_map<std::string, std::string>& properties) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    EntityRecord* record = find_locked(id);
    if (record == nullptr) return;
    for (const auto& [key, value] : properties) record->entity.properties.insert_or_assign(key, value);
}

void WorldModel::update_entity_last_seen(std::uint64_t id, std::uint64_t time_ns) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (EntityRecord* record = find_locked(id)) touch_locked(*record, time_ns);
}

void WorldModel::touch_locked(EntityRecord& record, std::uint64_t time_ns) {
    // Seen even when the time is not newer: recency orders eviction, and an
    // entity still being reported is not the one to drop.
    entity_recency_.move_to_back(&record);
    WorldEntity& entity = record.entity;
    if (time_ns <= entity.last_seen_ns) return;
    entity.last_seen_ns = time_ns;
    ++entity.observation_count;
    // last_seen_ns never falls below first_seen_ns, so the span is positive.
    const double hours = static_cast<double>(time_ns - entity.first_seen_ns) / kNsPerHour;
    entity.frequency_per_hour = static_cast<double>(entity.observation_count) / hours;
    if (time_ns - entity.last_active_ns <= kActiveWindowNs) entity.last_active_ns = time_ns;
}

std::uint64_t WorldModel::create_relationship(std::uint64_t from, std::uint64_t to, const std::string& type,
                                              double strength) {
    std::vector<std::string> log;
    std::uint64_t id = 0;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        EntityRecord* source = find_locked(from);
        EntityRecord* target = find_locked(to);
        if (source != nullptr && target != nullptr) id = create_relationship_locked(*source, *target, type, strength, log);
    }
    flush_log(log);
    return id;
}

std::uint64_t WorldModel::create_relationship_locked(EntityRecord& from, EntityRecord& to, std::string_view type,
                                                     double strength, std::vector<std::string>& log) {
    // A non-finite strength would spread into every reader (and JSON has no NaN).
    if (!std::isfinite(strength)) return 0;
    const std::uint64_t from_id = from.entity.id;
    const std::uint64_t to_id = to.entity.id;
    const std::uint64_t now = clock_.now_ns();
    const std::uint64_t type_hash = text_hash(type);
    if (RelationshipRecord** found = by_relation_key_.find(RelationKey{from_id, to_id, type_hash, type})) {
        RelationshipRecord& record = **found;
        EntityRelationship& rel = record.relationship;
        rel.strength = strength;
        ++rel.observation_count;
        rel.last_observed_ns = now;
        if (rel.observation_times.size() >= limits_.max_observation_times) {
            rel.observation_times.erase(rel.observation_times.begin(),
                                        rel.observation_times.end() -
                                            static_cast<std::ptrdiff_t>(limits_.max_observation_times - 1));
        }
        rel.observation_times.push_back(now);
        relationship_recency_.move_to_back(&record);
        return rel.id;
    }

    // The victim leaves before the new relationship is made, so the new one
    // fills the victim's record while it is still in the cache. Neither end
    // can be the victim's loss: removing a relationship keeps its entities.
    while (relationships_.size() >= limits_.max_relationships) {
        if (!relationship_limit_noted_) {
            relationship_limit_noted_ = true;
            log.push_back("Relationship limit of " + std::to_string(limits_.max_relationships) +
                          " reached: the least recently observed relationships give way");
        }
        remove_relationship_locked(relationship_recency_.head->relationship.id, nullptr);
        // The next to leave was last observed long ago and is cold: start
        // fetching it now, so the next event finds it loaded.
        __builtin_prefetch(relationship_recency_.head);
    }

    const std::uint64_t id = next_relationship_id_++;
    RelationshipRecord& record = new_relationship_record_locked();
    *relationships_.try_emplace(id).first = &record;
    record.type_hash = type_hash;
    record.from = &from;
    record.to = &to;
    EntityRelationship& rel = record.relationship;
    rel.id = id;
    rel.from_entity_id = from_id;
    rel.to_entity_id = to_id;
    rel.type = type;
    rel.strength = strength;
    rel.first_observed_ns = now;
    rel.last_observed_ns = now;
    rel.provenance.id = id;
    rel.provenance.source = ProvenanceSource::INFERENCE_ENGINE;
    rel.provenance.timestamp_ns = now;
    rel.confidence = 1.0;
    rel.observation_count = 1;
    rel.observation_times.push_back(now);
    relationship_recency_.push_back(&record);
    *by_relation_key_.try_emplace(RelationKey{from_id, to_id, type_hash, rel.type}).first = &record;
    from.out_rels.push_back(id);
    to.in_rels.push_back(id);
    return id;
}

void WorldModel::prefetch_next_eviction_locked() const {
    // Once the limit is reached every new relationship removes the least
    // recently observed one, whose ends and their lists have not been touched
    // for as long: their loads overlap with the lookups of the event's own
    // entities instead of stalling the removal one after another.
    if (relationships_.size() < limits_.max_relationships) return;
    const RelationshipRecord* victim = relationship_recency_.head;
    if (victim == nullptr) return;
    __builtin_prefetch(victim->newer);
    __builtin_prefetch(victim->from);
    __builtin_prefetch(victim->to);
}

void WorldModel::evict_entity_locked(EntityRecord& record) {
    const std::uint64_t id = record.entity.id;
    // Removing a relationship leaves the dying entity's own lists alone, so
    // walking them here is safe; other entities' lists may be compacted.
    for (std::uint64_t rel : record.out_rels) {
        if (!is_removed(rel)) remove_relationship_locked(rel, &record);
    }
    for (std::uint64_t rel : record.in_rels) {
        if (!is_removed(rel)) remove_relationship_locked(rel, &record);
    }
    const EntityType type = record.entity.type;
    by_natural_key_.erase(TextKey{text_hash(record.entity.natural_key), record.entity.natural_key});
    entity_recency_.unlink(&record);
    entities_.erase(id);
    free_entities_.push_back(&record);
    auto& ids = by_type_[type];
    note_removed(ids, by_type_stale_[type], id);
    if (ids.empty()) {
        by_type_.erase(type);
        by_type_stale_.erase(type);
    }
}

void WorldModel::remove_relationship_locked(std::uint64_t id, const EntityRecord* dying) {
    RelationshipRecord** slot = relationships_.find(id);
    if (slot == nullptr) return;
    RelationshipRecord* record = *slot;
    const EntityRelationship& rel = record->relationship;
    by_relation_key_.erase(RelationKey{rel.from_entity_id, rel.to_entity_id, record->type_hash, rel.type});
    relationship_recency_.unlink(record);
    relationships_.erase(id);
    if (record->from != dying) note_removed(record->from->out_rels, record->from->out_stale, id);
    if (record->to != dying) note_removed(record->to->in_rels, record->to->in_stale, id);
    free_relationships_.push_back(record);
}

void WorldModel::clear() {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // The key tables view the records' text: they go first.
    by_relation_key_.clear();
    by_natural_key_.clear();
    relationships_.clear();
    entities_.clear();
    free_relationships_.clear();
    free_entities_.clear();
    relationship_pool_.clear();
    entity_pool_.clear();
    by_type_.clear();
    by_type_stale_.clear();
    entity_recency_ = {};
    relationship_recency_ = {};
}

// ---- Reads ----

WorldEntity WorldModel::copy_out_locked(const EntityRecord& record) const {
    WorldEntity entity = record.entity;
    entity.relations_out.reserve(record.out_rels.size() - record.out_stale);
    for (std::uint64_t id : record.out_rels) {
        if (is_removed(id)) continue;
        if (const auto* rel = relationships_.find(id)) {
            entity.relations_out.emplace_back((*rel)->relationship.to_entity_id, (*rel)->relationship.type);
        }
    }
    entity.relations_in.reserve(record.in_rels.size() - record.in_stale);
    for (std::uint64_t id : record.in_rels) {
        if (is_removed(id)) continue;
        if (const auto* rel = relationships_.find(id)) {
            entity.relations_in.emplace_back((*rel)->relationship.from_entity_id, (*rel)->relationship.type);
        }
    }
    return entity;
}

std::optional<WorldEntity> WorldModel::get_entity(std::uint64_t id) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto* record = entities_.find(id);
    if (record == nullptr) return std::nullopt;
    return copy_out_locked(**record);
}

std::optional<EntityRelationship> WorldModel::get_relationship(std::uint64_t id) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto* record = relationships_.find(id);
    if (record == nullptr) return std::nullopt;
    return (*record)->relationship;
}

std::vector<EntityRelationship> WorldModel::get_relationships_from(std::uint64_t entity_id) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<EntityRelationship> out;
    const auto* record = entities_.find(entity_id);
    if (record == nullptr) return out;
    for (std::uint64_t id : (*record)->out_rels) {
        if (is_removed(id)) continue;
        if (const auto* rel = relationships_.find(id)) out.push_back((*rel)->relationship);
    }
    return out;
}

std::vector<WorldEntity> WorldModel::search_entities(const std::string& query) const {
    const std::string needle = ascii_lower(query);
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::vector<WorldEntity> out;
    // Least recently seen first.
    for (const EntityRecord* record = entity_recency_.head; record != nullptr; record = record->newer) {
        if (needle.empty() || ascii_lower(record->entity.name).find(needle) != std::string::npos) {
            out.push_back(copy_out_locked(*record));
        }
    }
    return out;
}

std::uint64_t WorldModel::get_entity_count() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return entities_.size();
}

std::uint64_t WorldModel::get_relationship_count() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return relationships_.size();
}

// ---- Bus handlers ----

const char* WorldModel::relationship_type_for_edge(std::uint8_t edge_type) {
    switch (edge_type) {
        case 0: return "blocks";
        case 1: return "feeds";
        case 2: return "spawned";
        case 3: return "contends";
        default: return "interacts";
    }
}

void WorldModel::on_graph_stream_event(const graph_stream::GraphStreamEvent& event) {
    if (debug_enabled()) {
        Logger::log(LogLevel::DEBUG, kComponent, "Received GraphStreamEvent: kind=" + std::to_string(event.kind));
    }

    // Keys are built on the stack: most events name entities the model
    // already holds, and then nothing needs to be allocated for them.
    struct End {
        std::uint64_t graph_id = 0;
        bool known = false;
        std::string name;
        char key_buffer[64] = {};
        std::size_t key_size = 0;
        std::string_view key() const { return {key_buffer, key_size}; }
        void set_key(std::string_view prefix, std::uint64_t a, const std::uint64_t* b) {
            char* p = std::copy(prefix.begin(), prefix.end(), key_buffer);
            char* const end = key_buffer + sizeof key_buffer;
            p = std::to_chars(p, end, a).ptr;
            if (b != nullptr) {
                *p++ = '_';
                p = std::to_chars(p, end, *b).ptr;
            }
            key_size = static_cast<std::size_t>(p - key_buffer);
        }
    };
    End ends[2];
    ends[0].graph_id = event.src_id;
    ends[1].graph_id = event.dst_id;
    double confidence = 0.0;
    {
        // One hold of the graph's lock for both ends and the edge, released
        // before the model's own lock is taken: the two are never held together.
        std::shared_lock<GraphMutex> graph_lock(graph_.get_mutex());
        for (End& end : ends) {
            auto it = graph_.entities.find(end.graph_id);
            if (it == graph_.entities.end()) continue;
            end.known = true;
            end.name = it->second.name;
            end.set_key("process_", it->second.pid, &it->second.birth_ts);
        }
        // Edge ids start at 1; a close names none.
        if (event.edge_id != 0) {
            if (auto edge = graph_.edges.find(event.edge_id); edge != graph_.edges.end()) {
                confidence = edge->second.confidence;
            }
        }
    }
    for (End& end : ends) {
        if (end.known) continue;
        end.set_key("entity_", end.graph_id, nullptr);
        end.name = end.key();
    }
    const char* type = relationship_type_for_edge(static_cast<std::uint8_t>(event.edge_type));

    std::vector<std::string> log;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        prefetch_next_eviction_locked();
        EntityRecord* src = create_entity_locked(EntityType::APPLICATION, ends[0].name, ends[0].key(), log);
        EntityRecord* dst = create_entity_locked(EntityType::APPLICATION, ends[1].name, ends[1].key(), log);
        touch_locked(*src, event.timestamp_ns);
        touch_locked(*dst, event.timestamp_ns);
        // Written so that a NaN confidence records nothing.
        if (confidence > 0.0) create_relationship_locked(*src, *dst, type, confidence, log);
    }
    flush_log(log);
}

void WorldModel::on_connector_observation(const ConnectorObservationEvent& event) {
    if (debug_enabled()) {
        Logger::log(LogLevel::DEBUG, kComponent,
                    "Received ConnectorObservationEvent from " + util::log_safe(event.connector_id) +
                        ": entity=" + util::log_safe(event.entity_name) +
                        " type=" + util::log_safe(event.entity_type));
    }
    std::vector<std::string> log;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        EntityRecord* entity =
            create_entity_locked(entity_type_from_string(event.entity_type), event.entity_name, event.entity_id, log);
        for (const auto& [key, value] : event.properties) entity->entity.properties.insert_or_assign(key, value);
        if (event.timestamp_ns != 0) touch_locked(*entity, event.timestamp_ns);
        if (!event.related_entity_id.empty() && !event.relationship.empty()) {
            // Limits of at least two entities keep `entity` alive through this creation.
            EntityRecord* related = create_entity_locked(EntityType::UNKNOWN, event.related_entity_name,
                                                         event.related_entity_id, log);
            create_relationship_locked(*entity, *related, event.relationship, event.confidence, log);
        }
    }
    log.push_back("Updated entity from connector " + util::log_safe(event.connector_id) + ": " +
                  util::log_safe(event.entity_name) + " (" + util::log_safe(event.entity_type) + ")");
    flush_log(log);
}

}  // namespace velmor::intelligence
