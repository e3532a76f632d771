// Uncertainty profiles of knowledge items. The store is read outside the
// manager's lock, which guards only the store pointer and the recorded sources.
#include "intelligence/knowledge/uncertainty_manager.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "intelligence/knowledge/knowledge_store.h"

namespace velmor::intelligence {

namespace {

// A double, so the hour count in um_density keeps its fraction; the day length below stays
// integral, so freshness compares ages exactly.
constexpr double kUmNsPerHour = 3600.0 * 1e9;
constexpr std::uint64_t kUmNsPerDay = 86400ULL * 1'000'000'000ULL;
// Below this the residual is rounding, not a kind of uncertainty.
constexpr double kUmResidualFloor = 0.001;

// Shared by every manager in the process, so a source id names one source.
std::atomic<std::uint64_t> g_um_next_source_id{1};

// A stamp later than now (a clock stepped back, a caller's future time) is age
// 0, never an unsigned difference that wraps to centuries.
std::uint64_t um_age(std::uint64_t stamp_ns, std::uint64_t now_ns) { return now_ns > stamp_ns ? now_ns - stamp_ns : 0; }

// Full freshness under a day old, then a linear fall to 0 at seven days. For example, an item
// updated four days ago gives 1 - 3/6 = 0.5. At exactly one day it is 1 and at exactly seven days
// 0, so the bands meet without a jump.
double um_freshness(const KnowledgeItem& item, std::uint64_t now_ns) {
    const std::uint64_t age = um_age(item.updated_at_ns, now_ns);
    if (age < kUmNsPerDay) return 1.0;
    if (age > 7 * kUmNsPerDay) return 0.0;
    return 1.0 - static_cast<double>(age - kUmNsPerDay) / static_cast<double>(6 * kUmNsPerDay);
}

// Evidence ids per hour since creation. The hours are floored at 0.001 (3.6 s), so two ids on a
// one-second-old item give 2000, not a far larger figure. Six ids three hours after creation give
// 2.0.
double um_density(const KnowledgeItem& item, std::uint64_t now_ns) {
    const std::uint64_t elapsed = um_age(item.created_at_ns, now_ns);
    if (elapsed == 0) return 0.0;
    const double hours = static_cast<double>(elapsed) / kUmNsPerHour;
    return static_cast<double>(item.evidence_ids.size()) / std::max(hours, 0.001);
}

// The mean of 1 - magnitude over the sources. For example, magnitudes 0.2 and 0.6 give (0.8 + 0.4)
// / 2 = 0.6. Item profiles pass 0.5 for no sources, while classify_with_sources passes 0.0.
double um_reliability(const std::vector<UncertaintySource>& sources, double when_none) {
    if (sources.empty()) return when_none;
    double sum = 0.0;
    for (const auto& s : sources) sum += 1.0 - s.magnitude;
    return sum / static_cast<double>(sources.size());
}

// Sources by kind, then what they leave unexplained as epistemic.
void um_add_sources(UncertaintyBreakdown& breakdown, const std::vector<UncertaintySource>& sources,
                    double uncertainty) {
    // Sources of the same kind add into one entry. For example, uncertainty 0.5 with ALEATORIC 0.2
    // and MODEL 0.1 leaves an EPISTEMIC residual of 0.2. If the sources sum past the uncertainty,
    // the residual is negative and nothing is added.
    double sum = 0.0;
    for (const auto& s : sources) {
        breakdown.add(s.type, s.magnitude);
        sum += s.magnitude;
    }
    const double residual = uncertainty - sum;
    if (residual > kUmResidualFloor) breakdown.add(UncertaintyType::EPISTEMIC, residual);
}

UncertaintyBreakdown um_item_breakdown(double confidence, double uncertainty,
                                       const std::vector<UncertaintySource>& sources) {
    UncertaintyBreakdown breakdown;
    um_add_sources(breakdown, sources, uncertainty);
    if (sources.empty()) {
        // Without sources the confidence band decides; an epistemic entry from
        // the residual keeps its place, so the middle band's tie goes to
        // MEASUREMENT exactly when the residual entered first.
        if (confidence >= 0.3 && confidence < 0.6) {
            // For example, confidence 0.4 and uncertainty 0.6: the residual EPISTEMIC 0.6 entered
            // first, MEASUREMENT 0.3 is appended, and EPISTEMIC drops to 0.3, so MEASUREMENT
            // dominates. At uncertainty 0.0005 no residual entered, so the order is MEASUREMENT
            // then EPISTEMIC, and EPISTEMIC wins.
            breakdown.set(UncertaintyType::MEASUREMENT, uncertainty * 0.5);
            breakdown.set(UncertaintyType::EPISTEMIC, uncertainty * 0.5);
        } else {
            // set always leaves an entry here, even at zero uncertainty, so a sourceless item
            // outside the middle band is dominated by EPISTEMIC.
            breakdown.set(UncertaintyType::EPISTEMIC, uncertainty);
        }
    }
    return breakdown;
}

// An empty breakdown arises, for one, from classify_with_sources with no sources and uncertainty
// at or below 0.
UncertaintyType um_dominant(const UncertaintyBreakdown& breakdown) {
    if (breakdown.empty()) return kNoUncertaintyType;
    auto best = breakdown.begin();
    for (auto it = breakdown.begin(); it != breakdown.end(); ++it) {
        // >= : among equal magnitudes the kind that entered last wins.
        if (it->second >= best->second) best = it;
    }
    return best->first;
}

}  // namespace

// kNoUncertaintyType and any other value outside the seven cases fall through to "UNKNOWN".
const char* uncertainty_type_to_string(UncertaintyType type) {
    switch (type) {
        case UncertaintyType::ALEATORIC: return "ALEATORIC";
        case UncertaintyType::EPISTEMIC: return "EPISTEMIC";
        case UncertaintyType::MODEL: return "MODEL";
        case UncertaintyType::MEASUREMENT: return "MEASUREMENT";
        case UncertaintyType::PROPAGATION: return "PROPAGATION";
        case UncertaintyType::AMBIGUITY: return "AMBIGUITY";
        case UncertaintyType::TEMPORAL: return "TEMPORAL";
    }
    return "UNKNOWN";
}

// The pointer aims into entries_, so it holds only until the next append.
UncertaintyBreakdown::Entry* UncertaintyBreakdown::find(UncertaintyType type) {
    for (auto& e : entries_) {
        if (e.first == type) return &e;
    }
    return nullptr;
}

// Accumulates, so two sources of one kind sum into a single entry that keeps its first place. set,
// below, overwrites instead.
void UncertaintyBreakdown::add(UncertaintyType type, double magnitude) {
    if (Entry* e = find(type)) {
        e->second += magnitude;
    } else {
        entries_.emplace_back(type, magnitude);
    }
}

void UncertaintyBreakdown::set(UncertaintyType type, double magnitude) {
    if (Entry* e = find(type)) {
        e->second = magnitude;
    } else {
        entries_.emplace_back(type, magnitude);
    }
}

double UncertaintyBreakdown::get(UncertaintyType type) const {
    for (const auto& e : entries_) {
        if (e.first == type) return e.second;
    }
    return 0.0;
}

bool UncertaintyBreakdown::contains(UncertaintyType type) const {
    return std::any_of(entries_.begin(), entries_.end(), [type](const Entry& e) { return e.first == type; });
}

// The clock is held by reference, not copied.
UncertaintyManager::UncertaintyManager(const util::Clock& clock) : clock_(clock) {}

// A call already running has read the old pointer through store(), so a swap here takes effect
// from the next call on.
void UncertaintyManager::set_knowledge_store(KnowledgeStore* store) {
    std::unique_lock lock(mutex_);
    knowledge_store_ = store;
}

KnowledgeStore* UncertaintyManager::store() const {
    std::shared_lock lock(mutex_);
    return knowledge_store_;
}

// Returns a copy, so the caller keeps using it after the lock is released. An item with nothing
// recorded gets an empty list.
std::vector<UncertaintySource> UncertaintyManager::sources_for(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    auto it = recorded_sources_.find(item_id);
    if (it == recorded_sources_.end()) return {};
    return it->second;
}

// The breakdown and reliability read `sources` before it is moved into the profile at the end.
// Moving it earlier would leave them an empty list.
UncertaintyProfile UncertaintyManager::profile_of(const KnowledgeItem& item, std::vector<UncertaintySource> sources,
                                                  std::uint64_t now_ns) const {
    UncertaintyProfile p;
    p.item_id = item.id;
    p.confidence = item.confidence;
    p.uncertainty = item.uncertainty;
    p.breakdown = um_item_breakdown(item.confidence, item.uncertainty, sources);
    p.dominant_type = um_dominant(p.breakdown);
    p.data_freshness = um_freshness(item, now_ns);
    p.source_reliability = um_reliability(sources, 0.5);
    p.evidence_density = um_density(item, now_ns);
    p.sources = std::move(sources);
    return p;
}

// A missing store or item yields a default profile: item_id 0, dominant type kNoUncertaintyType.
UncertaintyProfile UncertaintyManager::classify(std::uint64_t item_id) const {
    KnowledgeStore* ks = store();
    if (ks == nullptr) return {};
    auto item = ks->get(item_id);
    if (!item) return {};
    return profile_of(*item, sources_for(item_id), clock_.now_ns());
}

// There is no item here, so freshness and density stay 0. There is also no confidence band:
// without sources, any positive uncertainty is wholly EPISTEMIC, even below the residual floor.
UncertaintyProfile UncertaintyManager::classify_with_sources(double confidence, double uncertainty,
                                                             const std::vector<UncertaintySource>& sources) const {
    UncertaintyProfile p;
    p.confidence = confidence;
    p.uncertainty = uncertainty;
    p.sources = sources;
    um_add_sources(p.breakdown, sources, uncertainty);
    if (uncertainty > 0.0 && sources.empty()) p.breakdown.set(UncertaintyType::EPISTEMIC, uncertainty);
    p.dominant_type = um_dominant(p.breakdown);
    p.source_reliability = um_reliability(sources, 0.0);
    return p;
}

// The id and stamp are filled before the lock is taken. The counter needs only unique values, so
// relaxed ordering suffices. A nonzero id handed in is kept as it is.
void UncertaintyManager::record_source(std::uint64_t item_id, UncertaintySource source) {
    if (source.source_id == 0) source.source_id = g_um_next_source_id.fetch_add(1, std::memory_order_relaxed);
    if (source.recorded_at_ns == 0) source.recorded_at_ns = clock_.now_ns();
    std::unique_lock lock(mutex_);
    recorded_sources_[item_id].push_back(std::move(source));
}

// Each source takes the lock on its own, so another thread's record for the same item may land
// between them.
void UncertaintyManager::record_sources(std::uint64_t item_id, const std::vector<UncertaintySource>& sources) {
    for (const auto& s : sources) record_source(item_id, s);
}

// The store is queried before the lock is taken. The shared lock then spans every item, so all
// profiles see the recorded sources as of one moment, each profile getting its own copy of the
// list.
std::vector<UncertaintyProfile> UncertaintyManager::classify_all(std::uint64_t max_items) const {
    std::vector<UncertaintyProfile> out;
    KnowledgeStore* ks = store();
    if (ks == nullptr) return out;
    KnowledgeStore::QueryFilter filter;
    filter.limit = max_items;
    std::vector<KnowledgeItem> items = ks->query(filter);
    const std::uint64_t now = clock_.now_ns();
    out.reserve(items.size());
    std::shared_lock lock(mutex_);
    for (const auto& item : items) {
        auto it = recorded_sources_.find(item.id);
        out.push_back(profile_of(item, it == recorded_sources_.end() ? std::vector<UncertaintySource>{} : it->second,
                                 now));
    }
    return out;
}

// Only the first kListItems items the store's query returns are considered, so a more uncertain
// item beyond them never appears. Items at or below zero uncertainty are dropped.
std::vector<UncertaintyProfile> UncertaintyManager::get_most_uncertain(std::uint64_t limit) const {
    std::vector<UncertaintyProfile> all = classify_all(kListItems);
    std::vector<UncertaintyProfile> out;
    for (auto& p : all) {
        if (p.uncertainty > 0.0) out.push_back(std::move(p));
    }
    // Stable: equal uncertainties keep the store's order from one call to the next.
    std::stable_sort(out.begin(), out.end(),
                     [](const UncertaintyProfile& a, const UncertaintyProfile& b) { return a.uncertainty > b.uncertainty; });
    // A limit of 0 returns nothing here, unlike get_by_dominant_type.
    if (out.size() > limit) out.resize(limit);
    return out;
}

// Matches come in the store's query order within the first kListItems, not ranked by uncertainty.
std::vector<UncertaintyProfile> UncertaintyManager::get_by_dominant_type(UncertaintyType type,
                                                                         std::uint64_t limit) const {
    std::vector<UncertaintyProfile> out;
    for (auto& p : classify_all(kListItems)) {
        if (p.dominant_type != type) continue;
        out.push_back(std::move(p));
        // Checked after the append, so a limit of 0 still returns the first match.
        if (out.size() >= limit) break;
    }
    return out;
}

// Builds the whole profile and keeps only the breakdown.
UncertaintyBreakdown UncertaintyManager::decompose(std::uint64_t item_id) const {
    return classify(item_id).breakdown;
}

// Reads only the recorded sources, so it works without a store and returns a copy.
std::optional<UncertaintySource> UncertaintyManager::get_dominant_source(std::uint64_t item_id) const {
    std::shared_lock lock(mutex_);
    auto it = recorded_sources_.find(item_id);
    if (it == recorded_sources_.end() || it->second.empty()) return std::nullopt;
    const UncertaintySource* best = &it->second.front();
    for (const auto& s : it->second) {
        // Strictly greater: the earliest recorded wins among equals.
        if (s.magnitude > best->magnitude) best = &s;
    }
    return *best;
}

// Compares only the first and last history entries, with a 0.01 dead band. For example, 0.40 to
// 0.385 is decreasing, while 0.40 to 0.395 is neither. Fewer than two entries leave everything 0.
UncertaintyTrend UncertaintyManager::get_trend(std::uint64_t item_id) const {
    UncertaintyTrend trend;
    KnowledgeStore* ks = store();
    if (ks == nullptr) return trend;
    auto history = ks->get_confidence_history(item_id);
    if (history.size() < 2) return trend;
    trend.initial_uncertainty = history.front().uncertainty;
    trend.current_uncertainty = history.back().uncertainty;
    trend.change = trend.current_uncertainty - trend.initial_uncertainty;
    trend.decreasing = trend.change < -0.01;
    trend.increasing = trend.change > 0.01;
    return trend;
}

UncertaintyManager::UncertaintySummary UncertaintyManager::get_summary() const {
    UncertaintySummary summary;
    KnowledgeStore* ks = store();
    if (ks == nullptr) return summary;
    KnowledgeStore::QueryFilter filter;
    filter.limit = kSummaryItems;
    const std::vector<KnowledgeItem> items = ks->query(filter);
    summary.total_items = items.size();
    if (items.empty()) return summary;

    // Only the dominant kind is needed per item: no profile, no source copies.
    static const std::vector<UncertaintySource> kNone;
    // type_counts is ordered by enum value, so iterating it would lose the order this list keeps
    // for the tie rule.
    std::vector<UncertaintyType> first_seen;  // kinds in the order their count began
    double confidence_sum = 0.0;
    double uncertainty_sum = 0.0;
    // Seeded from the first item rather than 0, so the minimum is not stuck at 0.
    summary.oldest_created_ns = items.front().created_at_ns;
    summary.newest_created_ns = items.front().created_at_ns;
    {
        std::shared_lock lock(mutex_);
        for (const auto& item : items) {
            confidence_sum += item.confidence;
            uncertainty_sum += item.uncertainty;
            summary.oldest_created_ns = std::min(summary.oldest_created_ns, item.created_at_ns);
            summary.newest_created_ns = std::max(summary.newest_created_ns, item.created_at_ns);
            auto it = recorded_sources_.find(item.id);
            const auto& sources = it == recorded_sources_.end() ? kNone : it->second;
            const UncertaintyType dominant =
                um_dominant(um_item_breakdown(item.confidence, item.uncertainty, sources));
            // The post-increment reads 0 only on a kind's first count, which is when it joins
            // first_seen.
            if (summary.type_counts[dominant]++ == 0) first_seen.push_back(dominant);
        }
    }
    // Nonzero, since an empty result returned above.
    const double n = static_cast<double>(items.size());
    summary.average_confidence = confidence_sum / n;
    summary.average_uncertainty = uncertainty_sum / n;
    std::uint64_t best = 0;
    for (UncertaintyType type : first_seen) {
        // >= : on equal counts the kind whose count began later wins.
        const std::uint64_t count = summary.type_counts[type];
        // Starting from 0 with >=, the first kind is always taken. For example, dominants
        // EPISTEMIC, MEASUREMENT, MEASUREMENT, EPISTEMIC give 2 each, and MEASUREMENT wins.
        if (count >= best) {
            best = count;
            summary.most_common_type = type;
        }
    }
    return summary;
}

// A missing store or item reads 0, the same as an item a week old.
double UncertaintyManager::calculate_data_freshness(std::uint64_t item_id) const {
    KnowledgeStore* ks = store();
    if (ks == nullptr) return 0.0;
    auto item = ks->get(item_id);
    return item ? um_freshness(*item, clock_.now_ns()) : 0.0;
}

// Needs no store: 0.5 without recorded sources, matching the profile.
double UncertaintyManager::calculate_source_reliability(std::uint64_t item_id) const {
    return um_reliability(sources_for(item_id), 0.5);
}

double UncertaintyManager::calculate_evidence_density(std::uint64_t item_id) const {
    KnowledgeStore* ks = store();
    if (ks == nullptr) return 0.0;
    auto item = ks->get(item_id);
    return item ? um_density(*item, clock_.now_ns()) : 0.0;
}

// Exposes the same tie rule: the last-entered of equal magnitudes.
UncertaintyType UncertaintyManager::determine_dominant_type(const UncertaintyBreakdown& breakdown) const {
    return um_dominant(breakdown);
}

}  // namespace velmor::intelligence
