// Structural patterns keyed by an order-independent hash of their triples.
#include "perception/pattern_library.h"

#include <algorithm>
#include <tuple>

namespace velmor::memory {

namespace pattern_library_detail {

// These are the standard 64-bit FNV offset basis and prime.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a XORs in each byte, then multiplies by the prime. The unsigned char cast stops bytes above
// 0x7F from sign-extending into the high bits.
void fnv_feed(std::uint64_t& hash, const std::string& text) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
}

}  // namespace pattern_library_detail

PatternLibrary::PatternLibrary(const util::Clock& clock) : clock_(clock) {}

std::uint64_t PatternLibrary::compute_structural_hash(const std::vector<PatternTriple>& triples) const {
    // Sorting a copy makes the hash independent of the caller's order without touching the
    // caller's vector. Duplicates are kept, so a triple given twice hashes differently from the
    // same triple given once.
    std::vector<PatternTriple> sorted = triples;
    // std::string compares through char_traits<char>::compare, which orders
    // bytes as unsigned octets and a prefix before the longer text.
    std::sort(sorted.begin(), sorted.end(), [](const PatternTriple& a, const PatternTriple& b) {
        return std::tie(a.subject, a.predicate, a.object) < std::tie(b.subject, b.predicate, b.object);
    });
    std::uint64_t hash = pattern_library_detail::kFnvOffsetBasis;
    for (const auto& t : sorted) {
        pattern_library_detail::fnv_feed(hash, t.subject);
        pattern_library_detail::fnv_feed(hash, t.predicate);
        pattern_library_detail::fnv_feed(hash, t.object);
    }
    return hash;
}

void PatternLibrary::insert_or_update(const std::vector<PatternTriple>& triples) {
    // An empty set is never stored.
    if (triples.empty()) return;
    const std::uint64_t hash = compute_structural_hash(triples);
    // Microsecond resolution, like every other stamp of the engine's records.
    const std::uint64_t now = clock_.now_ns() / 1000 * 1000;
    auto it = patterns_.find(hash);
    // A known hash keeps its first triples and first_seen_ns; only the count and the last sighting
    // change.
    if (it != patterns_.end()) {
        ++it->second.occurrence_count;
        it->second.last_seen_ns = now;
        return;
    }
    // A new pattern starts at one occurrence, with first and last seen both set to now.
    patterns_.emplace(hash, Pattern{hash, triples, 1, now, now});
}

std::vector<Pattern> PatternLibrary::find_matching(std::uint64_t hash) const {
    auto it = patterns_.find(hash);
    if (it == patterns_.end()) return {};
    // Hashes are map keys, so the answer holds at most one pattern.
    return {it->second};
}

std::vector<Pattern> PatternLibrary::search_by_prefix(const std::vector<PatternTriple>& prefix) const {
    std::vector<Pattern> out;
    for (const auto& [hash, pattern] : patterns_) {
        // Shorter patterns are skipped so std::equal never reads past their end; an empty prefix
        // matches every pattern.
        if (pattern.triples.size() < prefix.size()) continue;
        if (std::equal(prefix.begin(), prefix.end(), pattern.triples.begin())) out.push_back(pattern);
    }
    return out;
}

std::vector<Pattern> PatternLibrary::get_all_patterns() const {
    std::vector<Pattern> out;
    out.reserve(patterns_.size());
    // The order follows the unordered_map and is unspecified.
    for (const auto& [hash, pattern] : patterns_) out.push_back(pattern);
    return out;
}

}  // namespace velmor::memory
