// The one bus event in which every observation reaches the analysis engines:
// a category, a source and a target actor, an operation and named features.
// Filled by one thread before it is published and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "event_bus/event.h"
#include "graph/graph_records.h"

namespace velmor::normalization {

enum class SemanticCategory : std::uint8_t {
    ProcessSpawn = 0,
    ProcessExit = 1,
    Synchronization = 2,
    DataFlow = 3,
    ResourceAccess = 4,
    ConfigurationChange = 5,
    UnusualActivity = 6,
    // 7 is "no category", the value of a fresh event.
};

inline constexpr SemanticCategory kNoCategory = static_cast<SemanticCategory>(7);

// The display name; 7 and anything larger is "Generic".
const char* semantic_category_to_string(SemanticCategory category);

// One participant of an event. A plain value.
struct Actor {
    // 0 a process (what every producer here sets), 3 a network participant,
    // 7 unset.
    std::uint8_t type = 7;
    std::string id;    // "pid:<pid>" for a process
    std::string name;  // display name
    std::unordered_map<std::string, std::string> attributes;
};

class UnifiedEvent : public event_bus::Event, public core::ConfidenceAware {
    VELMOR_EVENT_TYPE(UnifiedEvent)

public:
    UnifiedEvent(std::string source, event_bus::EventPriority priority);

    // "evt_" + wall-clock ns (microsecond resolution) + "_" + a process-wide
    // counter taken atomically, so ids are unique across threads.
    static std::string generate_event_id();

    const std::string& get_event_id() const { return event_id_; }

    SemanticCategory get_category() const { return category_; }
    void set_category(SemanticCategory category) { category_ = category; }

    const Actor& get_source_actor() const { return source_actor_; }
    void set_source_actor(const Actor& actor) { source_actor_ = actor; }
    const Actor& get_target_actor() const { return target_actor_; }
    void set_target_actor(const Actor& actor) { target_actor_ = actor; }

    const std::string& get_operation() const { return operation_; }
    void set_operation(const std::string& operation) { operation_ = operation; }

    void add_related_event_id(const std::string& id) { related_event_ids_.push_back(id); }
    const std::vector<std::string>& get_related_event_ids() const { return related_event_ids_; }

    // Inserts or overwrites.
    void add_feature(const std::string& name, float value) { features_[name] = value; }
    // Empty (not 0) for a feature never added.
    std::optional<float> get_feature(const std::string& name) const;
    const std::unordered_map<std::string, float>& get_features() const { return features_; }

private:
    static inline std::atomic<std::uint64_t> counter{0};

    std::string event_id_;
    SemanticCategory category_ = kNoCategory;
    Actor source_actor_;
    Actor target_actor_;
    std::string operation_;
    std::vector<std::string> related_event_ids_;
    std::unordered_map<std::string, float> features_;
};

}  // namespace velmor::normalization
