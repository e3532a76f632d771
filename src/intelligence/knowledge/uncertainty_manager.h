// Explains the uncertainty of a knowledge item: splits it into kinds, names
// the dominant kind, and measures how fresh, how reliably sourced and how
// densely evidenced the item is. Reads the knowledge store; its own state is
// only the uncertainty sources recorded per item.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "intelligence/knowledge/knowledge_item.h"
#include "util/clock.h"

namespace velmor::intelligence {

class KnowledgeStore;

enum class UncertaintyType : std::uint8_t {
    ALEATORIC = 0,
    EPISTEMIC = 1,
    MODEL = 2,
    MEASUREMENT = 3,
    PROPAGATION = 4,
    AMBIGUITY = 5,
    TEMPORAL = 6,
};

// No type at all: the dominant type of an empty breakdown.
inline constexpr UncertaintyType kNoUncertaintyType = static_cast<UncertaintyType>(7);

// "ALEATORIC" … "TEMPORAL"; "UNKNOWN" for any other value.
const char* uncertainty_type_to_string(UncertaintyType type);

struct UncertaintySource {
    std::uint64_t source_id = 0;  // 0 handed in: recording assigns one
    UncertaintyType type = UncertaintyType::ALEATORIC;
    std::string name;
    std::string description;
    double magnitude = 0.0;
    std::uint64_t recorded_at_ns = 0;  // wall-clock ns; 0 handed in: now
    std::uint64_t context = 0;
};

// Magnitude per kind, remembering the order in which each kind first entered:
// the dominant kind among equal magnitudes is the one that entered last, so a
// plain sorted map would lose what the rule needs. Overwriting a kind keeps
// its place.
class UncertaintyBreakdown {
public:
    using Entry = std::pair<UncertaintyType, double>;

    void add(UncertaintyType type, double magnitude);
    void set(UncertaintyType type, double magnitude);
    // 0 for a kind that never entered.
    double get(UncertaintyType type) const;
    bool contains(UncertaintyType type) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Entries in the order the kinds entered.
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    Entry* find(UncertaintyType type);
    // Seven kinds at most: a linear scan beats any index.
    std::vector<Entry> entries_;
};

struct UncertaintyProfile {
    std::uint64_t item_id = 0;
    double confidence = 0.0;
    double uncertainty = 0.0;
    UncertaintyBreakdown breakdown;
    std::vector<UncertaintySource> sources;
    UncertaintyType dominant_type = kNoUncertaintyType;
    double evidence_density = 0.0;  // evidence items per hour since creation
    double data_freshness = 0.0;    // 1 up to a day old, 0 past a week
    double source_reliability = 0.0;
};

struct UncertaintyTrend {
    double initial_uncertainty = 0.0;
    double current_uncertainty = 0.0;
    double change = 0.0;
    bool decreasing = false;
    bool increasing = false;
};

class UncertaintyManager {
public:
    struct UncertaintySummary {
        std::uint64_t total_items = 0;
        double average_confidence = 0.0;
        double average_uncertainty = 0.0;
        std::map<UncertaintyType, std::uint64_t> type_counts;
        UncertaintyType most_common_type = kNoUncertaintyType;
        std::uint64_t oldest_created_ns = 0;
        std::uint64_t newest_created_ns = 0;
    };

    // The lists look at this many items at most, the summary at kSummaryItems.
    static constexpr std::uint64_t kListItems = 1000;
    static constexpr std::uint64_t kSummaryItems = 10000;

    // Ages are measured against `clock`'s wall-clock time, the clock the store
    // stamps its items with; it must outlive the manager.
    explicit UncertaintyManager(const util::Clock& clock = util::SystemClock::instance());
    UncertaintyManager(const UncertaintyManager&) = delete;
    UncertaintyManager& operator=(const UncertaintyManager&) = delete;

    void set_knowledge_store(KnowledgeStore* store);

    UncertaintyProfile classify(std::uint64_t item_id) const;
    UncertaintyProfile classify_with_sources(double confidence, double uncertainty,
                                             const std::vector<UncertaintySource>& sources) const;

    void record_source(std::uint64_t item_id, UncertaintySource source);
    void record_sources(std::uint64_t item_id, const std::vector<UncertaintySource>& sources);

    std::vector<UncertaintyProfile> get_most_uncertain(std::uint64_t limit) const;
    std::vector<UncertaintyProfile> get_by_dominant_type(UncertaintyType type, std::uint64_t limit) const;
    UncertaintyBreakdown decompose(std::uint64_t item_id) const;
    std::optional<UncertaintySource> get_dominant_source(std::uint64_t item_id) const;
    UncertaintyTrend get_trend(std::uint64_t item_id) const;
    UncertaintySummary get_summary() const;

    double calculate_data_freshness(std::uint64_t item_id) const;
    double calculate_source_reliability(std::uint64_t item_id) const;
    double calculate_evidence_density(std::uint64_t item_id) const;

    UncertaintyType determine_dominant_type(const UncertaintyBreakdown& breakdown) const;

private:
    KnowledgeStore* store() const;
    std::vector<UncertaintySource> sources_for(std::uint64_t item_id) const;
    // The whole profile from one copy of the item, so a list or the summary
    // reads each item from the store once.
    UncertaintyProfile profile_of(const KnowledgeItem& item, std::vector<UncertaintySource> sources,
                                  std::uint64_t now_ns) const;
    std::vector<UncertaintyProfile> classify_all(std::uint64_t max_items) const;

    const util::Clock& clock_;
    mutable std::shared_mutex mutex_;
    KnowledgeStore* knowledge_store_ = nullptr;
    std::unordered_map<std::uint64_t, std::vector<UncertaintySource>> recorded_sources_;
};

}  // namespace velmor::intelligence
