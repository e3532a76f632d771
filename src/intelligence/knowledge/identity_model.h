// What the system believes about each entity, as a tree of named traits:
// leaves come from knowledge items or patterns, parents group the leaves of one
// category and carry their mean confidence. Numbered snapshots freeze an
// entity's traits so one trait's confidence can be followed over time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "intelligence/knowledge/provenance.h"
#include "util/clock.h"

namespace velmor::intelligence {

class KnowledgeStore;

struct IdentityTrait {
    std::uint64_t id = 0;
    std::string name;
    std::string category;
    std::string description;
    double confidence = 0.0;
    double uncertainty = 0.0;
    std::vector<std::uint64_t> evidence_pattern_ids;
    std::vector<std::uint64_t> evidence_knowledge_ids;
    std::uint64_t parent_id = 0;
    std::vector<std::uint64_t> child_ids;
    std::uint64_t first_observed_ns = 0;
    std::uint64_t last_reinforced_ns = 0;
    std::uint32_t observation_count = 0;
    Provenance provenance;
};

struct IdentitySnapshot {
    std::uint64_t entity_id = 0;
    std::uint64_t captured_at_ns = 0;
    std::uint32_t version = 0;
    std::vector<IdentityTrait> traits;
    double overall_confidence = 0.0;
    std::uint64_t trait_count = 0;
    std::uint64_t leaf_count = 0;
    std::uint64_t branch_count = 0;
    std::string summary;
};

class IdentityModel {
public:
    // A trait is reinforced every orchestrator cycle; its evidence lists keep
    // only this many of the newest ids so a long-running daemon stays bounded.
    static constexpr std::size_t kMaxEvidenceIds = 64;

    struct EvolutionPoint {
        double confidence = 0.0;
        std::uint32_t version = 0;
        std::uint64_t captured_at_ns = 0;
    };

    struct TraitEvolution {
        std::uint64_t trait_id = 0;
        std::string trait_name;
        std::vector<EvolutionPoint> points;  // newest snapshot first
        bool declining = false;
        bool growing = false;
    };

    struct TraitRequest {
        std::string name;
        std::string category;
        double strength = 0.0;
    };

    // Every stamp is wall-clock ns from `clock`, so persisted or compared
    // times mean the same thing as everyone else's.
    explicit IdentityModel(const util::Clock& clock = util::SystemClock::instance());
    IdentityModel(const IdentityModel&) = delete;
    IdentityModel& operator=(const IdentityModel&) = delete;

    void set_knowledge_store(KnowledgeStore* store);

    std::uint64_t create_trait(IdentityTrait trait);
    std::optional<IdentityTrait> get_trait(std::uint64_t id) const;
    // False when either trait is missing, or when the link would make the
    // child its own ancestor (itself, or any trait above the parent).
    bool add_child(std::uint64_t parent_id, std::uint64_t child_id);
    void update_trait_confidence(std::uint64_t id, double confidence, double uncertainty);

    std::vector<IdentityTrait> get_traits_for_entity(std::uint64_t entity_id) const;
    std::vector<IdentityTrait> get_root_traits() const;
    std::vector<IdentityTrait> get_leaf_traits() const;

    std::uint64_t derive_trait_from_knowledge(std::uint64_t entity_id, std::uint64_t item_id,
                                              const std::string& name, const std::string& category,
                                              double strength);
    std::uint64_t derive_trait_from_pattern(std::uint64_t entity_id, const std::string& pattern_name,
                                            const std::string& name, const std::string& category,
                                            double strength);
    std::vector<std::uint64_t> derive_traits(std::uint64_t entity_id, const std::vector<TraitRequest>& traits);
    std::vector<std::uint64_t> derive_parent_traits(std::uint64_t entity_id);

    IdentitySnapshot capture_snapshot(std::uint64_t entity_id);
    std::optional<IdentitySnapshot> get_latest_snapshot(std::uint64_t entity_id) const;
    std::optional<IdentitySnapshot> get_snapshot(std::uint64_t entity_id, std::uint32_t version) const;
    std::vector<IdentitySnapshot> get_snapshot_history(std::uint64_t entity_id) const;

    std::vector<std::uint64_t> find_entities_with_trait(const std::string& name, double min_confidence) const;
    TraitEvolution get_trait_evolution(std::uint64_t entity_id, const std::string& name) const;

    std::uint64_t get_trait_count() const;
    std::uint64_t get_entity_count() const;
    // The entities that hold traits, in no particular order: lets a caller
    // visit those instead of every entity it knows.
    std::vector<std::uint64_t> get_entity_ids() const;
    std::uint64_t get_snapshot_count() const;

    double calculate_overall_confidence(const std::vector<IdentityTrait>& traits) const;
    std::string build_snapshot_summary(const IdentitySnapshot& snapshot) const;

private:
    // Callers of the *_locked helpers hold `mutex_` exclusively.
    std::uint64_t derive_locked(std::uint64_t entity_id, std::uint64_t item_id, const std::string& name,
                                const std::string& category, double strength, bool from_pattern,
                                const std::string& pattern_name);
    bool add_child_locked(std::uint64_t parent_id, std::uint64_t child_id);
    void update_confidence_locked(std::uint64_t id, double confidence, double uncertainty);
    void recalculate_branch_locked(std::uint64_t id);

    const util::Clock& clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, IdentityTrait> traits_;
    std::uint64_t next_trait_id_ = 1;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> entity_traits_;
    std::unordered_map<std::uint64_t, std::unordered_map<std::string, std::uint64_t>> trait_names_;
    std::unordered_map<std::uint64_t, std::map<std::uint32_t, IdentitySnapshot>> snapshots_;
    std::unordered_map<std::uint64_t, std::uint32_t> snapshot_versions_;
    KnowledgeStore* knowledge_store_ = nullptr;
};

}  // namespace velmor::intelligence
