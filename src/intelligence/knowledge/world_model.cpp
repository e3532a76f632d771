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
#include "util/ascii.h"
#include "util/clear_for_reuse.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr const char* kComponent = "WorldModel";
constexpr double kNsPerHour = 3'600'000'000'000.0;
// Kept as written: the stored value starts at 0 and times are epoch
// nanoseconds, so in practice this never moves it.
constexpr std::uint64_t kActiveWindowNs = 9'999'999'999ULL;

bool debug_enabled() { return Logger::get_min_level() <= LogLevel::DEBUG; }
bool info_enabled() { return Logger::get_min_level() <= LogLevel::INFO; }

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

template <typename Record>
Record* WorldModel::IdWindow<Record>::find(std::uint64_t id) const {
    if (id >= begin_ && id < end_) return at(id);
    return aside_.find(id_hash(id), [](const Record&) { return true; });
}

template <typename Record>
void WorldModel::IdWindow<Record>::add(Record* record) {
    const std::uint64_t id = record->id;
    if (begin_ == end_) begin_ = end_ = id;
    if (id - begin_ + 1 > ring_.size()) {
        // Each id moves to its position in the longer ring.
        std::vector<Record*> longer(std::max<std::size_t>(16, ring_.size() * 2));
        while (longer.size() < id - begin_ + 1) longer.resize(longer.size() * 2);
        for (std::uint64_t i = begin_; i < end_; ++i) longer[i & (longer.size() - 1)] = at(i);
        ring_.swap(longer);
    }
    for (; end_ < id; ++end_) at(end_) = nullptr;
    at(id) = record;
    end_ = id + 1;
    ++live_;
    while (end_ - begin_ > span_) {
        if (Record* old = at(begin_)) aside_.insert(id_hash(begin_), old);
        ++begin_;
        drop_empty_front();
    }
}

template <typename Record>
void WorldModel::IdWindow<Record>::erase(const Record* record) {
    const std::uint64_t id = record->id;
    --live_;
    if (id >= begin_ && id < end_) {
        at(id) = nullptr;
        drop_empty_front();
    } else {
        aside_.erase(id_hash(id), record);
    }
}

template <typename Record>
void WorldModel::IdWindow<Record>::drop_empty_front() {
    while (begin_ < end_ && at(begin_) == nullptr) ++begin_;
}

template <typename Record>
void WorldModel::IdWindow<Record>::clear() {
    ring_.clear();
    ring_.shrink_to_fit();
    begin_ = end_ = 0;
    aside_.clear();
    live_ = 0;
}

WorldModel::WorldModel(event_bus::EventBus& bus, TemporalGraph& graph, const util::Clock& clock,
                       WorldModelLimits limits)
    : bus_(bus),
      graph_(graph),
      clock_(clock),
      limits_([&] {
          // A limit of 0 would evict an entity in the middle of creating it.
          limits.max_entities = std::max<std::size_t>(limits.max_entities, 2);
          limits.max_relationships = std::max<std::size_t>(limits.max_relationships, 1);
          limits.max_observation_times = std::max<std::size_t>(limits.max_observation_times, 1);
          return limits;
      }()),
      // Twice the limits: an entity or a relationship outlives that many
      // newer ones only by being seen all along, and few are.
      entities_(limits_.max_entities <= SIZE_MAX / 2 ? 2 * limits_.max_entities : SIZE_MAX),
      relationships_(limits_.max_relationships <= SIZE_MAX / 2 ? 2 * limits_.max_relationships : SIZE_MAX) {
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

WorldModel::EntityRecord* WorldModel::find_locked(std::uint64_t id) const {
    return entities_.find(id);
}

namespace {

using util::clear_for_reuse;
constexpr std::size_t kKeptTextCapacity = 256;

}  // namespace

WorldModel::EntityRecord& WorldModel::new_entity_record_locked() {
    if (free_entities_.empty()) return entity_pool_.emplace_back();
    EntityRecord& record = *free_entities_.back();
    free_entities_.pop_back();
    const EntityRecord fresh;
    record.id = fresh.id;
    record.key_hash = fresh.key_hash;
    record.first_seen_ns = fresh.first_seen_ns;
    record.last_seen_ns = fresh.last_seen_ns;
    record.observation_count = fresh.observation_count;
    record.frequency_per_hour = fresh.frequency_per_hour;
    record.last_active_ns = fresh.last_active_ns;
    record.older = record.newer = nullptr;
    record.out_head = record.out_tail = record.in_head = record.in_tail = nullptr;
    record.type_prev = record.type_next = nullptr;
    record.out_count = 0;
    record.out_indexed = false;
    record.out_keys = 0;
    record.type = fresh.type;
    record.key_size = 0;
    clear_for_reuse(record.long_key, kKeptTextCapacity);
    clear_for_reuse(record.name, kKeptTextCapacity);
    record.properties.clear();
    return record;
}

WorldModel::RelationshipRecord& WorldModel::new_relationship_record_locked() {
    if (free_relationships_.empty()) return relationship_pool_.emplace_back();
    RelationshipRecord& record = *free_relationships_.back();
    free_relationships_.pop_back();
    // Every other member is set by the one caller, creation.
    clear_for_reuse(record.type, kKeptTextCapacity);
    // Never longer than the limit of observation times, so always kept.
    record.refresh_times.clear();
    return record;
}

WorldModel::TypeList& WorldModel::type_list_locked(EntityType type) {
    const auto index = static_cast<std::uint32_t>(type);
    return index < by_type_.size() ? by_type_[index] : by_other_type_[index];
}

std::uint64_t WorldModel::create_entity(EntityType type, const std::string& name, const std::string& natural_key) {
    std::vector<std::string> log;
    std::uint64_t id = 0;
    {
        std::unique_lock<util::SharedMutex> lock(mutex_);
        id = create_entity_locked(type, name, natural_key, text_hash(natural_key), log)->id;
    }
    flush_log(log);
    return id;
}

WorldModel::EntityRecord* WorldModel::create_entity_locked(EntityType type, std::string_view name,
                                                           std::string_view natural_key, std::uint64_t key_hash,
                                                           std::vector<std::string>& log) {
    if (EntityRecord* found = by_natural_key_.find(
            key_hash, [&](const EntityRecord& r) { return r.natural_key() == natural_key; })) {
        entity_recency_.move_to_back(found);
        return found;
    }

    const std::uint64_t id = next_entity_id_++;
    const std::uint64_t now = clock_.now_ns();
    EntityRecord& record = new_entity_record_locked();
    record.id = id;
    record.key_hash = key_hash;
    record.type = type;
    record.name = name;
    if (natural_key.size() <= EntityRecord::kInlineKey) {
        record.key_size = static_cast<std::uint32_t>(natural_key.size());
        std::copy(natural_key.begin(), natural_key.end(), record.key_inline);
    } else {
        record.key_size = EntityRecord::kLongKey;
        record.long_key = natural_key;
    }
    record.first_seen_ns = now;
    record.last_seen_ns = now;
    entities_.add(&record);
    by_natural_key_.insert(key_hash, &record);
    entity_recency_.push_back(&record);
    TypeList& of_type = type_list_locked(type);
    record.type_prev = of_type.tail;
    (of_type.tail ? of_type.tail->type_next : of_type.head) = &record;
    of_type.tail = &record;
    // Built only when it will be written: most daemons log at INFO, but a
    // quiet one should not pay for a line per new process. Only an
    // application's name is a process name; any other comes from the user's
    // own data (a meeting's title, a repository's folder) and is shown only
    // by the connector's DEBUG lines.
    if (info_enabled()) {
        log.push_back(type == EntityType::APPLICATION
                          ? "Created entity: " + util::log_safe(record.name) + " (Application)"
                          : "Created entity " + std::to_string(id) + " (" + entity_type_to_string(type) + ")");
    }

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
    std::unique_lock<util::SharedMutex> lock(mutex_);
    EntityRecord* record = find_locked(id);
    if (record == nullptr) return;
    for (const auto& [key, value] : properties) record->properties.insert_or_assign(key, value);
}

void WorldModel::update_entity_last_seen(std::uint64_t id, std::uint64_t time_ns) {
    std::unique_lock<util::SharedMutex> lock(mutex_);
    if (EntityRecord* record = find_locked(id)) touch_locked(*record, time_ns);
}

void WorldModel::touch_locked(EntityRecord& record, std::uint64_t time_ns) {
    // Seen even when the time is not newer: recency orders eviction, and an
    // entity still being reported is not the one to drop.
    entity_recency_.move_to_back(&record);
    if (time_ns <= record.last_seen_ns) return;
    record.last_seen_ns = time_ns;
    ++record.observation_count;
    // last_seen_ns never falls below first_seen_ns, so the span is positive.
    const double hours = static_cast<double>(time_ns - record.first_seen_ns) / kNsPerHour;
    record.frequency_per_hour = static_cast<double>(record.observation_count) / hours;
    if (time_ns - record.last_active_ns <= kActiveWindowNs) record.last_active_ns = time_ns;
}

std::uint64_t WorldModel::create_relationship(std::uint64_t from, std::uint64_t to, const std::string& type,
                                              double strength) {
    std::vector<std::string> log;
    std::uint64_t id = 0;
    {
        std::unique_lock<util::SharedMutex> lock(mutex_);
        EntityRecord* source = find_locked(from);
        EntityRecord* target = find_locked(to);
        if (source != nullptr && target != nullptr) {
            id = create_relationship_locked(*source, *target, type, text_hash(type), strength, log);
        }
    }
    flush_log(log);
    return id;
}

std::uint64_t WorldModel::create_relationship_locked(EntityRecord& from, EntityRecord& to, std::string_view type,
                                                     std::uint64_t type_hash, double strength,
                                                     std::vector<std::string>& log) {
    // A non-finite strength would spread into every reader (and JSON has no NaN).
    if (!std::isfinite(strength)) return 0;
    const std::uint64_t now = clock_.now_ns();
    const std::uint64_t key_hash = relation_hash(from.key_hash, to.key_hash, type_hash);
    if (RelationshipRecord* found = find_relationship_locked(from, to, type, key_hash)) {
        found->strength = strength;
        ++found->observation_count;
        found->last_observed_ns = now;
        std::vector<std::uint64_t>& times = found->refresh_times;
        if (times.size() >= limits_.max_observation_times) {
            times.erase(times.begin(),
                        times.end() - static_cast<std::ptrdiff_t>(limits_.max_observation_times - 1));
        }
        times.push_back(now);
        relationship_recency_.move_to_back(found);
        return found->id;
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
        remove_relationship_locked(*relationship_recency_.head);
        // The next to leave was last observed long ago and is cold: start
        // fetching it now, so the next event finds it loaded.
        __builtin_prefetch(relationship_recency_.head);
    }

    const std::uint64_t id = next_relationship_id_++;
    RelationshipRecord& record = new_relationship_record_locked();
    record.id = id;
    record.key_hash = key_hash;
    record.from = &from;
    record.to = &to;
    record.type = type;
    record.strength = strength;
    record.first_observed_ns = now;
    record.last_observed_ns = now;
    record.observation_count = 1;
    relationship_recency_.push_back(&record);
    record.out_prev = from.out_tail;
    record.out_next = nullptr;
    (from.out_tail ? from.out_tail->out_next : from.out_head) = &record;
    from.out_tail = &record;
    record.in_prev = to.in_tail;
    record.in_next = nullptr;
    (to.in_tail ? to.in_tail->in_next : to.in_head) = &record;
    to.in_tail = &record;
    relationships_.add(&record);
    ++from.out_count;
    from.out_keys |= out_key_bit(key_hash);
    record.indexed = false;
    if (from.out_indexed) {
        by_relation_key_.insert(key_hash, &record);
        record.indexed = true;
    } else if (from.out_count > kIndexedAbove) {
        index_outgoing_locked(from, true);
    }
    return id;
}

WorldModel::RelationshipRecord* WorldModel::find_relationship_locked(const EntityRecord& from,
                                                                     const EntityRecord& to, std::string_view type,
                                                                     std::uint64_t key_hash) const {
    // The ends are live records, and a live record names one entity, so
    // comparing them stands for comparing ids.
    if ((from.out_keys & out_key_bit(key_hash)) == 0) return nullptr;
    auto same = [&](const RelationshipRecord& r) { return r.to == &to && r.type == type && r.from == &from; };
    if (from.out_indexed) return by_relation_key_.find(key_hash, same);
    for (RelationshipRecord* r = from.out_head; r != nullptr; r = r->out_next) {
        if (same(*r)) return r;
    }
    return nullptr;
}

void WorldModel::index_outgoing_locked(EntityRecord& from, bool indexed) {
    from.out_indexed = indexed;
    // The walk below visits every outgoing relationship: their bits are
    // worked out anew, dropping those removals left.
    from.out_keys = 0;
    for (RelationshipRecord* r = from.out_head; r != nullptr; r = r->out_next) {
        from.out_keys |= out_key_bit(r->key_hash);
        if (indexed) {
            by_relation_key_.insert(r->key_hash, r);
        } else {
            by_relation_key_.erase(r->key_hash, r);
        }
        r->indexed = indexed;
    }
}

void WorldModel::prefetch_next_eviction_locked() const {
    // Once a limit is reached events evict the least recently used records,
    // which with their ends, neighbours and index slots have not been touched
    // for as long. Each event fetches the next victim's surroundings and the
    // record of the one after it, so every record read to find an address
    // was requested an event earlier and a removal finds its lines loaded.
    if (relationships_.size() >= limits_.max_relationships && relationship_recency_.head != nullptr) {
        auto surroundings = [this](const RelationshipRecord& r) {
            __builtin_prefetch(r.from);
            __builtin_prefetch(r.to);
            __builtin_prefetch(r.out_next);
            __builtin_prefetch(r.in_next);
            if (r.indexed) by_relation_key_.prefetch(r.key_hash);
        };
        const RelationshipRecord& victim = *relationship_recency_.head;
        surroundings(victim);
        if (const RelationshipRecord* next = victim.newer) {
            __builtin_prefetch(next->newer);
            surroundings(*next);
        }
    }
    if (entities_.size() >= limits_.max_entities) {
        const EntityRecord* victim = entity_recency_.head;
        if (victim == nullptr) return;
        __builtin_prefetch(victim->newer);
        __builtin_prefetch(victim->type_next);
        by_natural_key_.prefetch(victim->key_hash);
    }
}

void WorldModel::evict_entity_locked(EntityRecord& record) {
    // Each removal unlinks the relationship from both ends' lists, a loop on
    // this entity included, so the heads advance until both lists are empty.
    while (record.out_head != nullptr) remove_relationship_locked(*record.out_head);
    while (record.in_head != nullptr) remove_relationship_locked(*record.in_head);
    by_natural_key_.erase(record.key_hash, &record);
    entities_.erase(&record);
    entity_recency_.unlink(&record);
    TypeList& of_type = type_list_locked(record.type);
    (record.type_prev ? record.type_prev->type_next : of_type.head) = record.type_next;
    (record.type_next ? record.type_next->type_prev : of_type.tail) = record.type_prev;
    if (of_type.head == nullptr && static_cast<std::uint32_t>(record.type) >= by_type_.size()) {
        by_other_type_.erase(static_cast<std::uint32_t>(record.type));
    }
    free_entities_.push_back(&record);
}

void WorldModel::remove_relationship_locked(RelationshipRecord& record) {
    if (record.indexed) by_relation_key_.erase(record.key_hash, &record);
    record.indexed = false;
    relationships_.erase(&record);
    relationship_recency_.unlink(&record);
    EntityRecord& from = *record.from;
    (record.out_prev ? record.out_prev->out_next : from.out_head) = record.out_next;
    (record.out_next ? record.out_next->out_prev : from.out_tail) = record.out_prev;
    if (--from.out_count == 0) from.out_keys = 0;
    if (from.out_indexed && from.out_count <= kUnindexedAt) index_outgoing_locked(from, false);
    EntityRecord& to = *record.to;
    (record.in_prev ? record.in_prev->in_next : to.in_head) = record.in_next;
    (record.in_next ? record.in_next->in_prev : to.in_tail) = record.in_prev;
    record.from = record.to = nullptr;
    free_relationships_.push_back(&record);
}

void WorldModel::clear() {
    std::unique_lock<util::SharedMutex> lock(mutex_);
    by_relation_key_.clear();
    by_natural_key_.clear();
    relationships_.clear();
    entities_.clear();
    free_relationships_.clear();
    free_entities_.clear();
    relationship_pool_.clear();
    entity_pool_.clear();
    by_type_ = {};
    by_other_type_.clear();
    entity_recency_ = {};
    relationship_recency_ = {};
}

// ---- Reads ----

WorldEntity WorldModel::copy_out_locked(const EntityRecord& record) const {
    WorldEntity entity;
    entity.id = record.id;
    entity.type = record.type;
    entity.name = record.name;
    entity.natural_key = record.natural_key();
    entity.first_seen_ns = record.first_seen_ns;
    entity.last_seen_ns = record.last_seen_ns;
    entity.properties = record.properties;
    for (const RelationshipRecord* rel = record.out_head; rel != nullptr; rel = rel->out_next) {
        entity.relations_out.emplace_back(rel->to->id, rel->type);
    }
    for (const RelationshipRecord* rel = record.in_head; rel != nullptr; rel = rel->in_next) {
        entity.relations_in.emplace_back(rel->from->id, rel->type);
    }
    entity.provenance.id = record.id;
    entity.provenance.source = ProvenanceSource::OBSERVATION;
    entity.provenance.timestamp_ns = record.first_seen_ns;
    entity.observation_count = record.observation_count;
    entity.frequency_per_hour = record.frequency_per_hour;
    entity.last_active_ns = record.last_active_ns;
    return entity;
}

EntityRelationship WorldModel::copy_out_locked(const RelationshipRecord& record) const {
    EntityRelationship rel;
    rel.id = record.id;
    rel.from_entity_id = record.from->id;
    rel.to_entity_id = record.to->id;
    rel.type = record.type;
    rel.strength = record.strength;
    rel.first_observed_ns = record.first_observed_ns;
    rel.last_observed_ns = record.last_observed_ns;
    rel.provenance.id = record.id;
    rel.provenance.source = ProvenanceSource::INFERENCE_ENGINE;
    rel.provenance.timestamp_ns = record.first_observed_ns;
    rel.confidence = 1.0;
    rel.observation_count = record.observation_count;
    // The creation time leads while none of the kept times has pushed it out.
    if (record.observation_count <= limits_.max_observation_times) {
        rel.observation_times.reserve(record.refresh_times.size() + 1);
        rel.observation_times.push_back(record.first_observed_ns);
    }
    rel.observation_times.insert(rel.observation_times.end(), record.refresh_times.begin(),
                                 record.refresh_times.end());
    return rel;
}

std::optional<WorldEntity> WorldModel::get_entity(std::uint64_t id) const {
    std::shared_lock<util::SharedMutex> lock(mutex_);
    const EntityRecord* record = find_locked(id);
    if (record == nullptr) return std::nullopt;
    return copy_out_locked(*record);
}

std::optional<EntityRelationship> WorldModel::get_relationship(std::uint64_t id) const {
    std::shared_lock<util::SharedMutex> lock(mutex_);
    const RelationshipRecord* record = relationships_.find(id);
    if (record == nullptr) return std::nullopt;
    return copy_out_locked(*record);
}

std::vector<EntityRelationship> WorldModel::get_relationships_from(std::uint64_t entity_id) const {
    std::shared_lock<util::SharedMutex> lock(mutex_);
    std::vector<EntityRelationship> out;
    const EntityRecord* record = find_locked(entity_id);
    if (record == nullptr) return out;
    for (const RelationshipRecord* rel = record->out_head; rel != nullptr; rel = rel->out_next) {
        out.push_back(copy_out_locked(*rel));
    }
    return out;
}

std::vector<WorldEntity> WorldModel::search_entities(const std::string& query) const {
    const std::string needle = util::ascii_lower(query);
    std::shared_lock<util::SharedMutex> lock(mutex_);
    std::vector<WorldEntity> out;
    // Least recently seen first.
    for (const EntityRecord* record = entity_recency_.head; record != nullptr; record = record->newer) {
        if (needle.empty() || util::ascii_lower(record->name).find(needle) != std::string::npos) {
            out.push_back(copy_out_locked(*record));
        }
    }
    return out;
}

std::uint64_t WorldModel::get_entity_count() const {
    std::shared_lock<util::SharedMutex> lock(mutex_);
    return entities_.size();
}

std::uint64_t WorldModel::get_relationship_count() const {
    std::shared_lock<util::SharedMutex> lock(mutex_);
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
            if (const CausalEdge* edge = graph_.edges.find_edge(event.edge_id)) {
                confidence = edge->confidence;
            }
        }
    }
    for (End& end : ends) {
        if (end.known) continue;
        end.set_key("entity_", end.graph_id, nullptr);
        end.name = end.key();
    }
    const auto edge_type = static_cast<std::uint8_t>(event.edge_type);
    const char* type = relationship_type_for_edge(edge_type);
    const std::uint64_t src_hash = text_hash(ends[0].key());
    const std::uint64_t dst_hash = text_hash(ends[1].key());
    // The names are five constants: their hashes are worked out once.
    static const std::array<std::uint64_t, 5> kTypeHashes = [] {
        std::array<std::uint64_t, 5> hashes{};
        for (std::uint8_t t = 0; t < hashes.size(); ++t) hashes[t] = text_hash(relationship_type_for_edge(t));
        return hashes;
    }();
    const std::uint64_t type_hash = kTypeHashes[std::min<std::size_t>(edge_type, kTypeHashes.size() - 1)];

    std::vector<std::string> log;
    {
        std::unique_lock<util::SharedMutex> lock(mutex_);
        // Both keys' slots are known before any record is read, so their
        // loads overlap instead of queueing behind one another; the next
        // eviction's records and slots join them.
        by_natural_key_.prefetch(src_hash);
        by_natural_key_.prefetch(dst_hash);
        prefetch_next_eviction_locked();
        // The target is mostly a known entity last seen a while ago: its
        // record loads while the source is found and touched.
        by_natural_key_.prefetch_records(dst_hash);
        EntityRecord* src =
            create_entity_locked(EntityType::APPLICATION, ends[0].name, ends[0].key(), src_hash, log);
        EntityRecord* dst =
            create_entity_locked(EntityType::APPLICATION, ends[1].name, ends[1].key(), dst_hash, log);
        touch_locked(*src, event.timestamp_ns);
        touch_locked(*dst, event.timestamp_ns);
        // Written so that a NaN confidence records nothing.
        if (confidence > 0.0) create_relationship_locked(*src, *dst, type, type_hash, confidence, log);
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
        std::unique_lock<util::SharedMutex> lock(mutex_);
        EntityRecord* entity = create_entity_locked(entity_type_from_string(event.entity_type), event.entity_name,
                                                    event.entity_id, text_hash(event.entity_id), log);
        for (const auto& [key, value] : event.properties) entity->properties.insert_or_assign(key, value);
        if (event.timestamp_ns != 0) touch_locked(*entity, event.timestamp_ns);
        if (!event.related_entity_id.empty() && !event.relationship.empty()) {
            // Limits of at least two entities keep `entity` alive through this creation.
            EntityRecord* related = create_entity_locked(EntityType::UNKNOWN, event.related_entity_name,
                                                         event.related_entity_id,
                                                         text_hash(event.related_entity_id), log);
            create_relationship_locked(*entity, *related, event.relationship, text_hash(event.relationship),
                                       event.confidence, log);
        }
    }
    flush_log(log);
    if (debug_enabled()) {
        Logger::log(LogLevel::DEBUG, kComponent,
                    "Updated entity from connector " + util::log_safe(event.connector_id) + ": " +
                        util::log_safe(event.entity_name) + " (" + util::log_safe(event.entity_type) + ")");
    }
}

}  // namespace velmor::intelligence
