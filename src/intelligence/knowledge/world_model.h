// The entities of the user's world and the typed relationships between them,
// learnt from the event bus: every graph edge makes its two processes
// application entities and the edge a relationship; every connector
// observation (repositories, meetings) makes an entity with properties.
// The model has no thread: its handlers run on the bus's dispatcher. It is
// bounded: beyond its limits the least recently seen entity (with its
// relationships) and the least recently observed relationship leave.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/flat_index.h"
#include "intelligence/knowledge/world_entity.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
namespace event_bus {
class EventBus;
class Subscription;
}  // namespace event_bus
namespace graph_stream {
class GraphStreamEvent;
}
}  // namespace velmor

namespace velmor::intelligence {

class ConnectorObservationEvent;

struct WorldModelLimits {
    std::size_t max_entities = 20'000;
    std::size_t max_relationships = 100'000;
    std::size_t max_observation_times = 64;  // per relationship, newest kept
};

class WorldModel {
public:
    WorldModel(event_bus::EventBus& bus, TemporalGraph& graph,
               const util::Clock& clock = util::SystemClock::instance(), WorldModelLimits limits = {});
    ~WorldModel();
    WorldModel(const WorldModel&) = delete;
    WorldModel& operator=(const WorldModel&) = delete;

    // Subscribes both handlers; a repeated start replaces the subscriptions.
    void start();
    void stop();

    std::uint64_t create_entity(EntityType type, const std::string& name, const std::string& natural_key);
    void update_entity_properties(std::uint64_t id, const std::unordered_map<std::string, std::string>& properties);
    void update_entity_last_seen(std::uint64_t id, std::uint64_t time_ns);
    // 0 when either entity is unknown or the strength is not a finite number.
    std::uint64_t create_relationship(std::uint64_t from, std::uint64_t to, const std::string& type, double strength);

    // Forgets every entity and relationship (a data wipe). Ids keep rising, so
    // an id a reader still holds never names a later entity.
    void clear();

    std::optional<WorldEntity> get_entity(std::uint64_t id) const;
    std::optional<EntityRelationship> get_relationship(std::uint64_t id) const;
    std::vector<EntityRelationship> get_relationships_from(std::uint64_t entity_id) const;
    // Entities whose name holds the query, ASCII case folded; an empty query
    // matches all. Least recently seen first.
    std::vector<WorldEntity> search_entities(const std::string& query) const;
    std::uint64_t get_entity_count() const;
    std::uint64_t get_relationship_count() const;

    void on_graph_stream_event(const graph_stream::GraphStreamEvent& event);
    void on_connector_observation(const ConnectorObservationEvent& event);

    static const char* relationship_type_for_edge(std::uint8_t edge_type);

private:
    // The stored entity keeps its relation lists empty: they are built from
    // out_rels/in_rels when copied out, so removing a relationship costs a
    // binary search of a hub's id lists, never a walk through its pairs.
    struct EntityRecord {
        WorldEntity entity;
        // Relationship ids in creation order, so ascending. Ids of removed
        // relationships linger with their top bit set (ids never reach it);
        // the lists are compacted once the stale ids are half of them.
        std::vector<std::uint64_t> out_rels;
        std::vector<std::uint64_t> in_rels;
        std::size_t out_stale = 0;
        std::size_t in_stale = 0;
        // Recency order, least recently seen first. Records never move (the
        // pool is a deque), so the order links them directly.
        EntityRecord* older = nullptr;
        EntityRecord* newer = nullptr;
    };
    struct RelationshipRecord {
        EntityRelationship relationship;
        std::uint64_t type_hash = 0;
        // The two ends; a relationship never outlives either of them.
        EntityRecord* from = nullptr;
        EntityRecord* to = nullptr;
        RelationshipRecord* older = nullptr;
        RelationshipRecord* newer = nullptr;
    };
    // Least recently seen at head, most recently at tail.
    template <typename Record>
    struct RecencyList {
        Record* head = nullptr;
        Record* tail = nullptr;
        void push_back(Record* r);
        void unlink(Record* r);
        void move_to_back(Record* r);
    };

    // The indexes are open-addressing tables (one probe of one array, no node
    // per entry); their text keys view the records' own strings, which live
    // as long as the entries, and carry their hash so that probing and
    // growing never read the text.
    struct IdHash {
        std::uint64_t operator()(std::uint64_t id) const noexcept { return graph_detail::mix64(id); }
    };
    struct TextKey {
        std::uint64_t hash = 0;
        std::string_view text;
        bool operator==(const TextKey& o) const { return hash == o.hash && text == o.text; }
    };
    struct TextKeyHash {
        std::uint64_t operator()(const TextKey& k) const noexcept { return k.hash; }
    };
    // (from, to, type) names at most one relationship: creation refreshes the
    // existing one instead of adding a second.
    struct RelationKey {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::uint64_t type_hash = 0;
        std::string_view type;
        bool operator==(const RelationKey& o) const {
            return from == o.from && to == o.to && type_hash == o.type_hash && type == o.type;
        }
    };
    struct RelationKeyHash {
        std::uint64_t operator()(const RelationKey& k) const noexcept {
            return graph_detail::mix64(k.from * 0x9E3779B97F4A7C15ULL ^ k.to * 0xC2B2AE3D27D4EB4FULL ^ k.type_hash);
        }
    };
    static std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

    // Each takes the model's lock held exclusively; lines to log once it is
    // released are appended to *log.
    EntityRecord* create_entity_locked(EntityType type, std::string_view name, std::string_view natural_key,
                                       std::vector<std::string>& log);
    void touch_locked(EntityRecord& record, std::uint64_t time_ns);
    std::uint64_t create_relationship_locked(EntityRecord& from, EntityRecord& to, std::string_view type,
                                             double strength, std::vector<std::string>& log);
    void evict_entity_locked(EntityRecord& record);
    EntityRecord& new_entity_record_locked();
    RelationshipRecord& new_relationship_record_locked();
    void prefetch_next_eviction_locked() const;
    // Removes one relationship; `dying` is an entity being evicted, whose lists
    // go with it and need no upkeep.
    void remove_relationship_locked(std::uint64_t id, const EntityRecord* dying);
    WorldEntity copy_out_locked(const EntityRecord& record) const;
    EntityRecord* find_locked(std::uint64_t id);
    static void flush_log(const std::vector<std::string>& log);

    event_bus::EventBus& bus_;
    TemporalGraph& graph_;
    const util::Clock& clock_;
    const WorldModelLimits limits_;

    mutable std::shared_mutex mutex_;
    // The records live in pools and a freed one is the next to be filled, so
    // a model that is full and evicting allocates nothing per event and writes
    // the new relationship where the victim was just read, instead of into
    // fresh memory while the victim's goes cold in the allocator.
    std::deque<EntityRecord> entity_pool_;
    std::vector<EntityRecord*> free_entities_;
    std::deque<RelationshipRecord> relationship_pool_;
    std::vector<RelationshipRecord*> free_relationships_;
    graph_detail::FlatMap<std::uint64_t, EntityRecord*, IdHash> entities_;
    graph_detail::FlatMap<TextKey, EntityRecord*, TextKeyHash> by_natural_key_;
    // Ids per type in creation order (ids rise with creation); evicted ids
    // linger, marked, until they are half of a list, as in out_rels.
    std::unordered_map<EntityType, std::vector<std::uint64_t>> by_type_;
    std::unordered_map<EntityType, std::size_t> by_type_stale_;
    graph_detail::FlatMap<std::uint64_t, RelationshipRecord*, IdHash> relationships_;
    graph_detail::FlatMap<RelationKey, RelationshipRecord*, RelationKeyHash> by_relation_key_;
    RecencyList<EntityRecord> entity_recency_;
    RecencyList<RelationshipRecord> relationship_recency_;
    std::uint64_t next_entity_id_ = 1;
    std::uint64_t next_relationship_id_ = 1;
    bool entity_limit_noted_ = false;
    bool relationship_limit_noted_ = false;

    std::mutex lifecycle_mutex_;
    // A delivery that copied a handler before stop() may still run it once;
    // the flag keeps a stopped model from acting on it.
    std::atomic<bool> running_{false};
    std::unique_ptr<event_bus::Subscription> graph_subscription_;
    std::unique_ptr<event_bus::Subscription> connector_subscription_;
};

}  // namespace velmor::intelligence
