// The entities of the user's world and the typed relationships between them,
// learnt from the event bus: every graph edge makes its two processes
// application entities and the edge a relationship; every connector
// observation (repositories, meetings) makes an entity with properties.
// The model has no thread: its handlers run on the bus's dispatcher. It is
// bounded: beyond its limits the least recently seen entity (with its
// relationships) and the least recently observed relationship leave.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/flat_index.h"
#include "intelligence/knowledge/record_chunks.h"
#include "intelligence/knowledge/record_index.h"
#include "intelligence/knowledge/world_entity.h"
#include "util/clock.h"
#include "util/shared_mutex.h"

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
    struct RelationshipRecord;
    // The stored entity holds what the hot path reads and writes; its
    // provenance follows from its id and creation time and its relation
    // lists are the relationships linked through their own records, so both
    // are built only when a reader copies it out. Laid out by cache line:
    // finding an entity by its key reads the first, a touch the second, its
    // relationships' upkeep the third; the text a reader asks for follows.
    struct alignas(64) EntityRecord {
        static constexpr std::size_t kInlineKey = 48;
        static constexpr std::uint32_t kLongKey = kInlineKey + 1;  // key_size of a key in long_key
        std::uint64_t key_hash = 0;
        std::uint32_t key_size = 0;
        EntityType type = EntityType::UNKNOWN;
        // The natural key when it fits (a process key does), else long_key.
        char key_inline[kInlineKey] = {};

        std::uint64_t id = 0;
        std::uint64_t first_seen_ns = 0;
        std::uint64_t last_seen_ns = 0;
        std::uint64_t observation_count = 0;
        double frequency_per_hour = 0.0;
        std::uint64_t last_active_ns = 0;
        // Recency order, least recently seen first.
        EntityRecord* older = nullptr;
        EntityRecord* newer = nullptr;

        // Its relationships in creation order: from it, and towards it.
        RelationshipRecord* out_head = nullptr;
        RelationshipRecord* out_tail = nullptr;
        RelationshipRecord* in_head = nullptr;
        RelationshipRecord* in_tail = nullptr;
        // The entities of its type in creation order.
        EntityRecord* type_prev = nullptr;
        EntityRecord* type_next = nullptr;
        std::uint32_t out_count = 0;
        // Whether its outgoing relationships are in the key index; see
        // kIndexedAbove.
        bool out_indexed = false;
        // A bit per outgoing relationship's key (out_key_bit): a clear bit
        // means no relationship of that key, so most creations of a new one
        // search neither the list nor the index. A removal leaves its bit,
        // which may stand for another; the bits are worked out anew when the
        // list is walked anyway (into or out of the index) or empties.
        std::uint64_t out_keys = 0;

        std::string long_key;
        std::string name;
        std::unordered_map<std::string, std::string> properties;

        std::string_view natural_key() const {
            return key_size <= kInlineKey ? std::string_view(key_inline, key_size) : std::string_view(long_key);
        }
    };
    // Removal reads the first line and the start of the second; refreshing
    // compares the ends and the type, in the first two.
    struct alignas(64) RelationshipRecord {
        std::uint64_t id = 0;
        // Of (from, to, type): where the key index holds it.
        std::uint64_t key_hash = 0;
        // The two ends; a relationship never outlives either of them.
        EntityRecord* from = nullptr;
        EntityRecord* to = nullptr;
        RelationshipRecord* older = nullptr;
        RelationshipRecord* newer = nullptr;
        // Neighbours in from's list of outgoing and to's list of incoming
        // relationships: removing one is a relink, never a search.
        RelationshipRecord* out_prev = nullptr;
        RelationshipRecord* out_next = nullptr;

        RelationshipRecord* in_prev = nullptr;
        RelationshipRecord* in_next = nullptr;
        std::string type;
        double strength = 0.0;
        std::uint64_t first_observed_ns = 0;

        std::uint64_t last_observed_ns = 0;
        std::uint64_t observation_count = 0;
        bool indexed = false;  // in by_relation_key_
        // The refreshes' times, newest kept; the creation time is
        // first_observed_ns. Most relationships are never refreshed, so
        // creating one allocates nothing.
        std::vector<std::uint64_t> refresh_times;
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
    struct TypeList {
        EntityRecord* head = nullptr;
        EntityRecord* tail = nullptr;
    };

    // Records by id, ids being handed out one after another: a window over
    // the newest ids holds each one's record at a position its id gives, so
    // adding one writes next to the last and, as records mostly leave
    // oldest first, removing one writes near the window's start; neither
    // lands on a random line of a large table. A record whose id falls out
    // of the window (it outlived `span` newer ids) moves to a hash index.
    template <typename Record>
    class IdWindow {
    public:
        explicit IdWindow(std::size_t span) : span_(std::max<std::size_t>(span, 16)) {}
        std::size_t size() const { return live_; }
        Record* find(std::uint64_t id) const;
        // `record` has an id above every id held before.
        void add(Record* record);
        void erase(const Record* record);
        void clear();

    private:
        Record*& at(std::uint64_t id) { return ring_[id & (ring_.size() - 1)]; }
        Record* at(std::uint64_t id) const { return ring_[id & (ring_.size() - 1)]; }
        void drop_empty_front();

        const std::size_t span_;
        // Ids [begin_, end_) at their positions; null where removed. The
        // first is never null while the window holds any.
        std::vector<Record*> ring_;  // a power of two long
        std::uint64_t begin_ = 0;
        std::uint64_t end_ = 0;
        RecordIndex<Record> aside_;  // by id_hash(id), every id below begin_
        std::size_t live_ = 0;
    };

    // Id hashes are a bijection of the id, so equal hashes are equal ids.
    static std::uint64_t id_hash(std::uint64_t id) { return graph_detail::mix64(id); }
    static std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
    // The key's bit in its source's out_keys: the hash's top bits, which the
    // index's slot (its low bits) does not depend on.
    static std::uint64_t out_key_bit(std::uint64_t relation_key_hash) { return 1ULL << (relation_key_hash >> 58); }
    // Of the two ends' natural keys, which name one live entity each as ids
    // do.
    static std::uint64_t relation_hash(std::uint64_t from_key_hash, std::uint64_t to_key_hash, std::uint64_t type_hash) {
        return graph_detail::mix64(from_key_hash * 0x9E3779B97F4A7C15ULL ^ to_key_hash * 0xC2B2AE3D27D4EB4FULL ^
                                   type_hash);
    }

    // Each takes the model's lock held exclusively; lines to log once it is
    // released are appended to *log.
    EntityRecord* create_entity_locked(EntityType type, std::string_view name, std::string_view natural_key,
                                       std::uint64_t key_hash, std::vector<std::string>& log);
    void touch_locked(EntityRecord& record, std::uint64_t time_ns);
    std::uint64_t create_relationship_locked(EntityRecord& from, EntityRecord& to, std::string_view type,
                                             std::uint64_t type_hash, double strength, std::vector<std::string>& log);
    void evict_entity_locked(EntityRecord& record);
    EntityRecord& new_entity_record_locked();
    RelationshipRecord& new_relationship_record_locked();
    void prefetch_next_eviction_locked() const;
    void remove_relationship_locked(RelationshipRecord& record);
    RelationshipRecord* find_relationship_locked(const EntityRecord& from, const EntityRecord& to,
                                                 std::string_view type, std::uint64_t key_hash) const;
    void index_outgoing_locked(EntityRecord& from, bool indexed);
    TypeList& type_list_locked(EntityType type);
    WorldEntity copy_out_locked(const EntityRecord& record) const;
    EntityRelationship copy_out_locked(const RelationshipRecord& record) const;
    EntityRecord* find_locked(std::uint64_t id) const;
    static void flush_log(const std::vector<std::string>& log);

    event_bus::EventBus& bus_;
    TemporalGraph& graph_;
    const util::Clock& clock_;
    const WorldModelLimits limits_;

    // Taken for every graph-stream event on the dispatcher, so its cost counts.
    mutable util::SharedMutex mutex_;
    // The records live in pools and a freed one is the next to be filled, so
    // a model that is full and evicting allocates nothing per event and writes
    // the new relationship where the victim was just read, instead of into
    // fresh memory while the victim's goes cold in the allocator.
    RecordChunks<EntityRecord> entity_pool_;
    std::vector<EntityRecord*> free_entities_;
    RecordChunks<RelationshipRecord> relationship_pool_;
    std::vector<RelationshipRecord*> free_relationships_;
    IdWindow<EntityRecord> entities_;
    RecordIndex<EntityRecord> by_natural_key_;  // by text_hash(natural key)
    IdWindow<RelationshipRecord> relationships_;
    // (from, to, type) names at most one relationship: creation refreshes the
    // existing one instead of adding a second. Most entities relate to a few
    // others, and their short outgoing list, recently written, is searched
    // directly; only an entity with more than kIndexedAbove has its
    // outgoing relationships in the index (until they are down to
    // kUnindexedAt), so a typical event and eviction touch no slot of it.
    static constexpr std::uint32_t kIndexedAbove = 8;
    static constexpr std::uint32_t kUnindexedAt = 4;
    RecordIndex<RelationshipRecord> by_relation_key_;  // by relation_hash(from, to, type)
    // Entities per type in creation order (ids rise with creation): the
    // named types in place, any other value of the enumeration aside.
    std::array<TypeList, 12> by_type_{};
    std::unordered_map<std::uint32_t, TypeList> by_other_type_;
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
