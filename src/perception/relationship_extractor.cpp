// Contention from synchronization events seen on one core within 100 ms of
// each other, spawns from the parent pid the feature extractor attached.
#include "perception/relationship_extractor.h"

#include <algorithm>
#include <any>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace velmor::inference {

namespace {

// A sighting holds a core for 50 ms and the look-back is 100 ms, so an overlap needs at least 10
// ms. For example, a sighting 30 ms ago ends 20 ms from now; its overlap runs from its start to
// now, which is 30 ms, and so it counts.
constexpr std::uint64_t kEntrySpanNs = 50'000'000ULL;       // how long a sighting holds a core
constexpr std::uint64_t kLookBackNs = 100'000'000ULL;       // how far back an overlap may reach
constexpr std::uint64_t kMinOverlapNs = 10'000'000ULL;      // overlap that counts as contention
constexpr std::uint64_t kEntryLifetimeNs = 1'000'000'000ULL;  // entries ended longer ago leave
constexpr float kMinBursts = 3.0f;
constexpr float kMaxContentionConfidence = 0.9f;
constexpr float kSpawnConfidence = 0.8f;

// Clamps at the maximum instead of wrapping, so an entry that starts near the top of the range
// still ends no earlier than it starts.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Floors at zero, so a clock reading below 100 ms reaches back to the epoch instead of wrapping to
// a huge value that would admit nothing.
std::uint64_t floored_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// An event with no cpu_core entry, or with a value that is not a uint32_t, counts as core 0, so
// all such events share one window.
std::uint32_t core_of(const normalization::UnifiedEvent& event) {
    auto it = event.metadata.find("cpu_core");
    if (it == event.metadata.end()) return 0;
    const auto* core = std::any_cast<std::uint32_t>(&it->second);
    return core != nullptr ? *core : 0;
}

}  // namespace

bool parse_actor_pid(const std::string& text, std::uint32_t& pid) {
    if (text.empty()) return false;
    const char* digits = text.c_str();
    if (text.compare(0, 4, "pid:") == 0) digits += 4;
    char* end = nullptr;
    // errno is cleared first because strtoull sets it only on overflow; a stale ERANGE from
    // earlier would fail a valid pid.
    errno = 0;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    // If end equals digits, no digit was read, as with "pid:" alone or "pid:x".
    if (end == digits || errno == ERANGE) return false;
    pid = static_cast<std::uint32_t>(value);
    return true;
}

RelationshipExtractor::RelationshipExtractor(TemporalGraph& graph, const util::Clock& clock)
    : graph_(graph), clock_(clock) {
    per_core_.max_load_factor(1.0f);
}

std::vector<InferredRelationship> RelationshipExtractor::extract(const normalization::UnifiedEvent& event) {
    std::vector<InferredRelationship> found = detect_contention(event);
    std::vector<InferredRelationship> spawns = detect_spawns(event);
    // With no contention, the spawn vector is returned as is; otherwise the spawns are moved onto
    // the end.
    if (found.empty()) return spawns;
    found.insert(found.end(), std::make_move_iterator(spawns.begin()), std::make_move_iterator(spawns.end()));
    return found;
}

std::vector<InferredRelationship> RelationshipExtractor::detect_contention(const normalization::UnifiedEvent& event) {
    std::vector<InferredRelationship> found;
    if (event.get_category() != normalization::SemanticCategory::Synchronization) return found;
    const std::uint32_t core = core_of(event);
    const std::uint64_t now = clock_.now_ns();
    std::uint32_t pid = 0;
    // An event whose actor gives no pid is not recorded on the core either.
    if (!parse_actor_pid(event.get_source_actor().id, pid)) return found;

    CoreWindow& window = per_core_[core];
    // Only events that carry enough bursts can contend, so the others skip the
    // walk; the answer is the same as reading the feature per overlapping entry.
    const std::optional<float> bursts = event.get_feature("cpu_burst_count");
    if (bursts && *bursts >= kMinBursts) {
        const std::uint64_t reach = floored_sub(now, kLookBackNs);
        // Confidence is bursts over ten: 3 bursts give 0.3, and 20 bursts are capped at 0.9.
        const float confidence = std::min(*bursts / 10.0f, kMaxContentionConfidence);
        for (const CpuCoreEntry& entry : window.entries) {
            // A process never contends with itself, including its own earlier sightings.
            if (entry.pid == pid) continue;
            const std::uint64_t from = std::max(entry.start_ns, reach);
            const std::uint64_t to = std::min(entry.end_ns, now);
            if (to <= from || to - from < kMinOverlapNs) continue;
            InferredRelationship rel;
            // The earlier holder of the core is the source and the newcomer is the target.
            rel.source_id = entry.pid;
            rel.target_id = pid;
            rel.relationship_type = "CONTENDS";
            rel.confidence = confidence;
            rel.evidence.push_back(event.get_event_id());
            found.push_back(std::move(rel));
        }
    }

    // The event is added after the walk, so it never matches itself.
    const CpuCoreEntry added{pid, now, saturating_add(now, kEntrySpanNs)};
    // An entry ending before the last one breaks the end order, which can happen only when the
    // clock was stepped back.
    if (!window.entries.empty() && added.end_ns < window.entries.back().end_ns) window.in_order = false;
    window.entries.push_back(added);

    // Before one second has passed, the cutoff would be at or below zero and nothing could expire.
    if (now > kEntryLifetimeNs) {
        const std::uint64_t cutoff = now - kEntryLifetimeNs;
        auto expired = [cutoff](const CpuCoreEntry& e) { return e.end_ns < cutoff; };
        while (!window.entries.empty() && expired(window.entries.front())) window.entries.pop_front();
        if (!window.in_order) {
            window.entries.erase(std::remove_if(window.entries.begin(), window.entries.end(), expired),
                                 window.entries.end());
            // The flag is reset only if the survivors are in end order again.
            window.in_order = std::is_sorted(window.entries.begin(), window.entries.end(),
                                             [](const CpuCoreEntry& a, const CpuCoreEntry& b) {
                                                 return a.end_ns < b.end_ns;
                                             });
        }
    }
    return found;
}

std::vector<InferredRelationship> RelationshipExtractor::detect_spawns(const normalization::UnifiedEvent& event) const {
    std::vector<InferredRelationship> found;
    if (event.get_category() != normalization::SemanticCategory::ProcessSpawn) return found;
    const std::optional<float> parent_value = event.get_feature("parent_pid");
    if (!parent_value) return found;
    std::uint32_t pid = 0;
    if (!parse_actor_pid(event.get_source_actor().id, pid)) return found;
    // Converting a float outside the 32-bit range (or NaN) is undefined, and
    // no process has such a parent: such a value names none.
    const float value = *parent_value;
    // Written so that NaN fails the test, since every comparison with NaN is false.
    if (!(value >= 0.0f && value < 4294967296.0f)) return found;
    const auto parent = static_cast<std::uint32_t>(value);
    // A parent of zero, or a process named as its own parent, yields no edge.
    if (parent == 0 || parent == pid) return found;

    InferredRelationship rel;
    rel.source_id = parent;
    rel.target_id = pid;
    rel.relationship_type = "SPAWNS";
    rel.confidence = kSpawnConfidence;
    rel.evidence.push_back(event.get_event_id());
    found.push_back(std::move(rel));
    return found;
}

std::size_t RelationshipExtractor::core_entry_count(std::uint32_t core) const {
    auto it = per_core_.find(core);
    return it == per_core_.end() ? 0 : it->second.entries.size();
}

}  // namespace velmor::inference
