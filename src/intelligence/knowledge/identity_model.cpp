// Identity traits per entity, their category parents and numbered snapshots.
// All state sits behind one reader/writer lock; every result is a copy.
#include "intelligence/knowledge/identity_model.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace velmor::intelligence {

namespace {

// Keeps the identity traits of each entity in one map guarded by a single reader/writer lock;
// public methods take the lock and hand off to the *_locked helpers, which expect it to be held
// exclusively. derive_locked either reinforces an entity's trait of the same name or creates a
// leaf. derive_parent_traits groups an entity's leaves by category under a "meta" parent, and
// recalculate_branch_locked walks up the parent links, setting each parent to the mean confidence
// of its children. capture_snapshot stores a copy of an entity's traits under a per-entity rising
// version, and get_trait_evolution reads those copies newest first. Trait and snapshot results are
// returned by value, so no caller keeps a reference into the maps once the lock is released.
void identity_keep_newest(std::vector<std::uint64_t>& ids) {
    if (ids.size() > IdentityModel::kMaxEvidenceIds) {
        // Drops ids from the front and keeps the last kMaxEvidenceIds, so lists must be appended
        // oldest first. For example, 70 ids lose their first 6.
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(IdentityModel::kMaxEvidenceIds));
    }
}

// Fixed notation with one decimal, so 0.8734 becomes "87.3". A value too large to print in 64
// characters gives "0.0".
std::string identity_percent_one_decimal(double fraction) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), fraction * 100.0, std::chars_format::fixed, 1);
    if (res.ec != std::errc()) return "0.0";
    return std::string(buf, res.ptr);
}

}  // namespace

// Only a reference to the clock is kept, so the clock must outlive the model.
IdentityModel::IdentityModel(const util::Clock& clock) : clock_(clock) {}

void IdentityModel::set_knowledge_store(KnowledgeStore* store) {
    std::unique_lock lock(mutex_);
    knowledge_store_ = store;
}

std::uint64_t IdentityModel::create_trait(IdentityTrait trait) {
    std::unique_lock lock(mutex_);
    // Any id the caller set is replaced. Ids start at 1, so 0 never names a trait and can mean "no
    // parent".
    trait.id = next_trait_id_++;
    // A zero stamp counts as unset; an unset last_reinforced_ns takes the first-observed time.
    if (trait.first_observed_ns == 0) trait.first_observed_ns = clock_.now_ns();
    if (trait.last_reinforced_ns == 0) trait.last_reinforced_ns = trait.first_observed_ns;
    // The trait is not added to entity_traits_ or trait_names_, so get_traits_for_entity and the
    // derive calls never find it. Its parent and child links are taken as given.
    identity_keep_newest(trait.evidence_pattern_ids);
    identity_keep_newest(trait.evidence_knowledge_ids);
    const std::uint64_t id = trait.id;
    traits_[id] = std::move(trait);
    return id;
}

std::optional<IdentityTrait> IdentityModel::get_trait(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    auto it = traits_.find(id);
    if (it == traits_.end()) return std::nullopt;
    // Returns a copy, so the caller's trait does not change when the model does.
    return it->second;
}

bool IdentityModel::add_child(std::uint64_t parent_id, std::uint64_t child_id) {
    std::unique_lock lock(mutex_);
    return add_child_locked(parent_id, child_id);
}

bool IdentityModel::add_child_locked(std::uint64_t parent_id, std::uint64_t child_id) {
    auto parent = traits_.find(parent_id);
    auto child = traits_.find(child_id);
    if (parent == traits_.end() || child == traits_.end()) return false;
    // A link that closes a loop would make every later walk up the tree spin
    // forever under the exclusive lock. Walk up from the parent; the visited
    // set also ends the walk on a loop that create_trait let in.
    std::unordered_set<std::uint64_t> seen;
    // Example: parent 5 has parent 3, and linking child 3 under 5 walks 5, then 3, hits the child
    // and refuses.
    for (std::uint64_t up = parent_id; up != 0 && seen.insert(up).second;) {
        if (up == child_id) return false;
        auto it = traits_.find(up);
        if (it == traits_.end()) break;
        up = it->second.parent_id;
    }
    parent->second.child_ids.push_back(child_id);
    child->second.parent_id = parent_id;
    return true;
}

void IdentityModel::update_trait_confidence(std::uint64_t id, double confidence, double uncertainty) {
    std::unique_lock lock(mutex_);
    update_confidence_locked(id, confidence, uncertainty);
}

// Stamps the trait and counts an observation even for a direct update. The trait's own value
// stands even if it has children; only its ancestors are recomputed.
void IdentityModel::update_confidence_locked(std::uint64_t id, double confidence, double uncertainty) {
    auto it = traits_.find(id);
    if (it == traits_.end()) return;
    IdentityTrait& trait = it->second;
    trait.confidence = confidence;
    trait.uncertainty = uncertainty;
    trait.last_reinforced_ns = clock_.now_ns();
    ++trait.observation_count;
    if (trait.parent_id != 0) recalculate_branch_locked(trait.parent_id);
}

void IdentityModel::recalculate_branch_locked(std::uint64_t id) {
    // Stops at a trait already visited, so a loop in the parent links (which
    // add_child refuses, but create_trait accepts as given) cannot hang.
    std::unordered_set<std::uint64_t> visited;
    while (id != 0 && visited.insert(id).second) {
        auto it = traits_.find(id);
        if (it == traits_.end()) return;
        IdentityTrait& trait = it->second;
        // A trait without children keeps its values, and the walk stops there.
        if (trait.child_ids.empty()) return;
        double sum = 0.0;
        std::size_t found = 0;
        // Child ids whose trait is gone are skipped, so a parent whose children are all missing
        // keeps its old values.
        for (std::uint64_t child_id : trait.child_ids) {
            auto child = traits_.find(child_id);
            if (child == traits_.end()) continue;
            sum += child->second.confidence;
            ++found;
        }
        if (found > 0) {
            // Children at 0.6 and 0.8 give confidence 0.7 and uncertainty 0.3.
            const double mean = sum / static_cast<double>(found);
            trait.confidence = mean;
            trait.uncertainty = 1.0 - mean;
        }
        // Continues up the tree until a root (parent 0) is reached.
        id = trait.parent_id;
    }
}

std::vector<IdentityTrait> IdentityModel::get_traits_for_entity(std::uint64_t entity_id) const {
    std::shared_lock lock(mutex_);
    std::vector<IdentityTrait> out;
    auto it = entity_traits_.find(entity_id);
    if (it == entity_traits_.end()) return out;
    out.reserve(it->second.size());
    // Follows the entity's list in creation order and skips ids no longer in traits_.
    for (std::uint64_t id : it->second) {
        auto t = traits_.find(id);
        if (t != traits_.end()) out.push_back(t->second);
    }
    return out;
}

std::vector<IdentityTrait> IdentityModel::get_root_traits() const {
    std::shared_lock lock(mutex_);
    std::vector<IdentityTrait> out;
    // Scans every trait of every entity, in unordered_map order.
    for (const auto& [id, trait] : traits_) {
        if (trait.parent_id == 0) out.push_back(trait);
    }
    return out;
}

std::vector<IdentityTrait> IdentityModel::get_leaf_traits() const {
    std::shared_lock lock(mutex_);
    std::vector<IdentityTrait> out;
    for (const auto& [id, trait] : traits_) {
        if (trait.child_ids.empty()) out.push_back(trait);
    }
    return out;
}

// derive_traits passes item id 0 here, and 0 is then recorded as evidence.
std::uint64_t IdentityModel::derive_trait_from_knowledge(std::uint64_t entity_id, std::uint64_t item_id,
                                                         const std::string& name, const std::string& category,
                                                         double strength) {
    std::unique_lock lock(mutex_);
    return derive_locked(entity_id, item_id, name, category, strength, false, std::string());
}

std::uint64_t IdentityModel::derive_trait_from_pattern(std::uint64_t entity_id, const std::string& pattern_name,
                                                       const std::string& name, const std::string& category,
                                                       double strength) {
    std::unique_lock lock(mutex_);
    return derive_locked(entity_id, 0, name, category, strength, true, pattern_name);
}

// Names are unique per entity. The category and the starting confidence only apply when the trait
// is created.
std::uint64_t IdentityModel::derive_locked(std::uint64_t entity_id, std::uint64_t item_id, const std::string& name,
                                           const std::string& category, double strength, bool from_pattern,
                                           const std::string& pattern_name) {
    const std::uint64_t now = clock_.now_ns();
    auto& names = trait_names_[entity_id];
    auto known = names.find(name);
    if (known != names.end()) {
        auto it = traits_.find(known->second);
        // If the name points at a trait that is gone, the code falls through and creates a new
        // trait under the same name.
        if (it != traits_.end()) {
            IdentityTrait& trait = it->second;
            ++trait.observation_count;
            trait.last_reinforced_ns = now;
            // Example: confidence 0.9 with strength 0.5 gives min(0.95, 1.0) = 0.95. Uncertainty
            // is left unchanged on reinforcement.
            trait.confidence = std::min(trait.confidence + 0.1 * strength, 1.0);
            // A pattern reinforcement adds no evidence id, because no pattern id reaches this
            // function.
            if (!from_pattern) {
                trait.evidence_knowledge_ids.push_back(item_id);
                identity_keep_newest(trait.evidence_knowledge_ids);
            }
            return trait.id;
        }
    }

    IdentityTrait trait;
    trait.id = next_trait_id_++;
    trait.name = name;
    trait.category = category;
    trait.confidence = strength;
    trait.uncertainty = 1.0 - strength;
    if (from_pattern) {
        trait.description = "Derived from pattern: " + pattern_name;
        // Pattern evidence is recorded as id 0, because no pattern id is passed in.
        trait.evidence_pattern_ids.push_back(0);
    } else {
        trait.description = "Derived from knowledge item #" + std::to_string(item_id);
        trait.evidence_knowledge_ids.push_back(item_id);
    }
    trait.first_observed_ns = now;
    trait.last_reinforced_ns = now;
    const std::uint64_t id = trait.id;
    traits_[id] = std::move(trait);
    // Registering the trait in both maps is what lets a later call with the same name reinforce it
    // instead of creating a duplicate.
    entity_traits_[entity_id].push_back(id);
    names[name] = id;
    return id;
}

// Each request takes and releases the lock on its own, so other writers can interleave between
// requests. Item id 0 is recorded as evidence.
std::vector<std::uint64_t> IdentityModel::derive_traits(std::uint64_t entity_id, const std::vector<TraitRequest>& traits) {
    std::vector<std::uint64_t> ids;
    ids.reserve(traits.size());
    for (const auto& wanted : traits) {
        ids.push_back(derive_trait_from_knowledge(entity_id, 0, wanted.name, wanted.category, wanted.strength));
    }
    return ids;
}

std::vector<std::uint64_t> IdentityModel::derive_parent_traits(std::uint64_t entity_id) {
    std::unique_lock lock(mutex_);
    std::vector<std::uint64_t> created;
    auto listed = entity_traits_.find(entity_id);
    if (listed == entity_traits_.end()) return created;

    // Sorted by category so repeated runs create parents in the same order.
    std::map<std::string, std::vector<std::uint64_t>> groups;
    std::map<std::string, double> sums;
    for (std::uint64_t id : listed->second) {
        auto it = traits_.find(id);
        if (it == traits_.end()) continue;
        const IdentityTrait& t = it->second;
        // Skips traits that already have children, have no category, or are "meta", so parent
        // traits are never grouped again as members.
        if (!t.child_ids.empty() || t.category.empty() || t.category == "meta") continue;
        groups[t.category].push_back(id);
        sums[t.category] += t.confidence;
    }

    const std::uint64_t now = clock_.now_ns();
    for (const auto& [category, members] : groups) {
        // A category with a single trait gets no parent. Two traits at 0.6 and 0.8 give avg 0.7.
        if (members.size() < 2) continue;
        const double avg = sums[category] / static_cast<double>(members.size());

        std::uint64_t parent_id = 0;
        // Reuses a root trait of this entity named after the category. Updating it stamps it and
        // counts an observation.
        for (std::uint64_t id : entity_traits_[entity_id]) {
            auto it = traits_.find(id);
            if (it != traits_.end() && it->second.parent_id == 0 && it->second.name == category) {
                parent_id = id;
                break;
            }
        }
        if (parent_id != 0) {
            // The average only covers the new members; the recalculation below replaces it with
            // the mean over all the parent's children.
            update_confidence_locked(parent_id, avg, 1.0 - avg);
        } else {
            IdentityTrait parent;
            parent.id = next_trait_id_++;
            parent.name = category;
            parent.category = "meta";
            parent.description = "Auto-derived parent trait for category: " + category;
            parent.confidence = avg;
            parent.uncertainty = 1.0 - avg;
            parent.first_observed_ns = now;
            parent.last_reinforced_ns = now;
            parent_id = parent.id;
            traits_[parent_id] = std::move(parent);
            entity_traits_[entity_id].push_back(parent_id);
            created.push_back(parent_id);
        }

        for (std::uint64_t id : members) {
            auto it = traits_.find(id);
            // A leaf named like its category can be the parent found above;
            // add_child refuses that self-link.
            if (it != traits_.end() && it->second.parent_id == 0) add_child_locked(parent_id, id);
        }
        recalculate_branch_locked(parent_id);
    }
    return created;
}

IdentitySnapshot IdentityModel::capture_snapshot(std::uint64_t entity_id) {
    std::unique_lock lock(mutex_);
    IdentitySnapshot snap;
    snap.entity_id = entity_id;
    // Versions start at 1 for each entity and rise even when the entity has no traits. Every
    // snapshot is kept.
    snap.version = ++snapshot_versions_[entity_id];
    snap.captured_at_ns = clock_.now_ns();
    auto listed = entity_traits_.find(entity_id);
    if (listed != entity_traits_.end()) {
        for (std::uint64_t id : listed->second) {
            auto it = traits_.find(id);
            if (it == traits_.end()) continue;
            snap.traits.push_back(it->second);
            // A trait is a leaf or a branch only by whether its child_ids list is empty.
            if (it->second.child_ids.empty()) {
                ++snap.leaf_count;
            } else {
                ++snap.branch_count;
            }
        }
    }
    snap.trait_count = snap.traits.size();
    snap.overall_confidence = calculate_overall_confidence(snap.traits);
    snap.summary = build_snapshot_summary(snap);
    snapshots_[entity_id][snap.version] = snap;
    return snap;
}

std::optional<IdentitySnapshot> IdentityModel::get_latest_snapshot(std::uint64_t entity_id) const {
    std::shared_lock lock(mutex_);
    auto it = snapshots_.find(entity_id);
    if (it == snapshots_.end() || it->second.empty()) return std::nullopt;
    // The versions map is ordered, so the last entry is the highest version.
    return it->second.rbegin()->second;
}

std::optional<IdentitySnapshot> IdentityModel::get_snapshot(std::uint64_t entity_id, std::uint32_t version) const {
    std::shared_lock lock(mutex_);
    auto it = snapshots_.find(entity_id);
    if (it == snapshots_.end()) return std::nullopt;
    auto v = it->second.find(version);
    if (v == it->second.end()) return std::nullopt;
    return v->second;
}

std::vector<IdentitySnapshot> IdentityModel::get_snapshot_history(std::uint64_t entity_id) const {
    std::shared_lock lock(mutex_);
    std::vector<IdentitySnapshot> out;
    auto it = snapshots_.find(entity_id);
    if (it == snapshots_.end()) return out;
    out.reserve(it->second.size());
    for (const auto& [version, snap] : it->second) out.push_back(snap);
    return out;
}

std::vector<std::uint64_t> IdentityModel::find_entities_with_trait(const std::string& name,
                                                                  double min_confidence) const {
    std::shared_lock lock(mutex_);
    std::vector<std::uint64_t> out;
    // Scans every entity that has named traits, in unordered order.
    for (const auto& [entity_id, names] : trait_names_) {
        auto known = names.find(name);
        if (known == names.end()) continue;
        auto it = traits_.find(known->second);
        if (it != traits_.end() && it->second.confidence >= min_confidence) out.push_back(entity_id);
    }
    return out;
}

IdentityModel::TraitEvolution IdentityModel::get_trait_evolution(std::uint64_t entity_id,
                                                                 const std::string& name) const {
    std::shared_lock lock(mutex_);
    TraitEvolution evo;
    auto names = trait_names_.find(entity_id);
    if (names == trait_names_.end()) return evo;
    auto known = names->second.find(name);
    if (known == names->second.end()) return evo;
    evo.trait_id = known->second;
    evo.trait_name = name;
    auto snaps = snapshots_.find(entity_id);
    if (snaps != snapshots_.end()) {
        // Walks from the highest version down, so points come newest first. Snapshots without the
        // trait add no point.
        for (auto it = snaps->second.rbegin(); it != snaps->second.rend(); ++it) {
            const IdentitySnapshot& snap = it->second;
            for (const auto& trait : snap.traits) {
                if (trait.id == evo.trait_id) {
                    evo.points.push_back({trait.confidence, snap.version, snap.captured_at_ns});
                    break;
                }
            }
        }
    }
    // Needs at least two points and compares only the newest with the oldest. Newest 0.8 against
    // oldest 0.7 counts as growing; a gap of 0.05 or less sets neither flag.
    if (evo.points.size() >= 2) {
        const double newest = evo.points.front().confidence;
        const double oldest = evo.points.back().confidence;
        evo.declining = oldest - newest > 0.05;
        evo.growing = newest - oldest > 0.05;
    }
    return evo;
}

std::uint64_t IdentityModel::get_trait_count() const {
    std::shared_lock lock(mutex_);
    return traits_.size();
}

std::uint64_t IdentityModel::get_entity_count() const {
    std::shared_lock lock(mutex_);
    return entity_traits_.size();
}

std::vector<std::uint64_t> IdentityModel::get_entity_ids() const {
    std::shared_lock lock(mutex_);
    std::vector<std::uint64_t> ids;
    ids.reserve(entity_traits_.size());
    for (const auto& [entity_id, traits] : entity_traits_)
        if (!traits.empty()) ids.push_back(entity_id);
    return ids;
}

std::uint64_t IdentityModel::get_snapshot_count() const {
    std::shared_lock lock(mutex_);
    std::uint64_t n = 0;
    // Adds up the stored versions across all entities.
    for (const auto& [entity_id, versions] : snapshots_) n += versions.size();
    return n;
}

double IdentityModel::calculate_overall_confidence(const std::vector<IdentityTrait>& traits) const {
    // Leaves weigh double: they rest on evidence, parents only average them.
    double weighted = 0.0;
    double weights = 0.0;
    for (const auto& t : traits) {
        // Example: a leaf at 0.8 (weight 2) and a parent at 0.5 (weight 1) give (1.6 + 0.5) / 3 =
        // 0.7. An empty list gives 0.
        const double w = t.child_ids.empty() ? 2.0 : 1.0;
        weighted += t.confidence * w;
        weights += w;
    }
    return weights > 0.0 ? weighted / weights : 0.0;
}

std::string IdentityModel::build_snapshot_summary(const IdentitySnapshot& snapshot) const {
    if (snapshot.traits.empty()) return "No traits observed for entity #" + std::to_string(snapshot.entity_id);
    // The std::map keeps categories sorted, giving text such as "Identity v2: 3 traits (2 leaf, 1
    // branch), confidence 70.0%. Categories: meta(1) social(2)".
    std::map<std::string, std::uint64_t> categories;
    for (const auto& t : snapshot.traits) ++categories[t.category];
    std::string out = "Identity v" + std::to_string(snapshot.version) + ": " + std::to_string(snapshot.trait_count) +
                      " traits (" + std::to_string(snapshot.leaf_count) + " leaf, " +
                      std::to_string(snapshot.branch_count) + " branch), confidence " +
                      identity_percent_one_decimal(snapshot.overall_confidence) + "%. Categories:";
    for (const auto& [category, count] : categories) out += " " + category + "(" + std::to_string(count) + ")";
    return out;
}

}  // namespace velmor::intelligence
