// Per pid pair, the interactions of the last five seconds; a kind of
// interaction seen three times in that window is a pattern, reported once.
#include "perception/pattern_recognizer.h"

#include <algorithm>
#include <cstdio>

#include "perception/relationship_extractor.h"

namespace velmor::inference {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

bool edge_type_of(normalization::SemanticCategory category, EdgeType& type) {
    switch (category) {
        case normalization::SemanticCategory::ProcessSpawn: type = EdgeType::SPAWNS; return true;
        case normalization::SemanticCategory::Synchronization: type = EdgeType::BLOCKS; return true;
        case normalization::SemanticCategory::DataFlow: type = EdgeType::FEEDS; return true;
        default: return false;
    }
}

}  // namespace

std::uint64_t compute_structural_hash(std::uint64_t source, std::uint64_t target, EdgeType type) {
    std::uint64_t h = kFnvOffset;
    h = (h ^ source) * kFnvPrime;
    h = (h ^ target) * kFnvPrime;
    h = (h ^ static_cast<std::uint64_t>(type)) * kFnvPrime;
    return h;
}

std::string pattern_name_from_hash(std::uint64_t hash) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(hash));
    return std::string("pattern_") + hex;
}

PatternRecognizer::PatternRecognizer(const util::Clock& clock) : clock_(clock) {}

std::vector<DetectedPattern> PatternRecognizer::process_event(const normalization::UnifiedEvent& event) {
    std::vector<DetectedPattern> found;
    std::uint32_t source = 0;
    if (!parse_actor_pid(event.get_source_actor().id, source) || source == 0) return found;
    std::uint32_t target = 0;
    if (!parse_actor_pid(event.get_target_actor().id, target) || target == 0) target = source;
    EdgeType type{};
    if (!edge_type_of(event.get_category(), type)) return found;

    const std::uint64_t now = clock_.now_ns();
    const std::uint64_t key = (static_cast<std::uint64_t>(source) << 32) | target;
    auto [slot, inserted] = pair_windows_.try_emplace(key);
    PairWindow& window = slot->second;
    window.entries.push_back(PatternEntry{now, type, source, target});
    ++window.counts[static_cast<std::size_t>(type)];
    // Unsigned on purpose, as an entry's age always was here: one stamped after
    // `now` (the clock stepped back) counts as old and leaves. The entry just
    // added is 0 old, so the window never empties.
    while (now - window.oldest().time_ns > kWindowNs) window.pop_oldest();

    if (window.size() >= kMinOccurrences) {
        // Every entry of one window has the pair's source and target, so its
        // structural hashes differ only by type: one count per type is a count
        // per hash.
        for (std::size_t t = 0; t < window.counts.size(); ++t) {
            if (window.counts[t] < kMinOccurrences) continue;
            const std::uint64_t hash = compute_structural_hash(source, target, static_cast<EdgeType>(t));
            if (reported_.count(hash) != 0) continue;
            remember_reported(hash);
            DetectedPattern pattern;
            pattern.name = pattern_name_from_hash(hash);
            pattern.structural_hash = hash;
            pattern.occurrence_count = window.counts[t];
            pattern.pids.push_back(source);
            if (target != source) pattern.pids.push_back(target);
            found.push_back(std::move(pattern));
        }
    }

    if (inserted && pair_windows_.size() >= next_pair_sweep_) sweep_pairs(now, key);
    return found;
}

void PatternRecognizer::PairWindow::pop_oldest() {
    --counts[static_cast<std::size_t>(entries[head].edge_type)];
    ++head;
    // Compacting once the dead front is half the vector keeps each pop O(1)
    // on average and the vector at most twice the live entries.
    if (head >= 16 && 2 * head >= entries.size()) {
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

void PatternRecognizer::sweep_pairs(std::uint64_t now, std::uint64_t keep_key) {
    // A pair whose newest entry is over the window's age would lose every entry
    // at its next event anyway, so forgetting it changes no answer.
    for (auto it = pair_windows_.begin(); it != pair_windows_.end();) {
        const std::uint64_t newest = it->second.newest().time_ns;
        if (it->first != keep_key && newest <= now && now - newest > kWindowNs) {
            it = pair_windows_.erase(it);
        } else {
            ++it;
        }
    }
    next_pair_sweep_ = std::max(kFirstPairSweep, 2 * pair_windows_.size());
}

void PatternRecognizer::remember_reported(std::uint64_t hash) {
    reported_.insert(hash);
    reported_order_.push_back(hash);
    while (reported_order_.size() > kMaxReported) {
        reported_.erase(reported_order_.front());
        reported_order_.pop_front();
    }
}

}  // namespace velmor::inference
