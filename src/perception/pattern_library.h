// A small library of structural patterns: sets of subject-predicate-object
// statements keyed by a hash that ignores their order, each counted with the
// times it was first and last seen. The memory engine owns one; the owner
// serialises access, so the library has no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.h"

namespace velmor::memory {

struct PatternTriple {
    std::string subject;
    std::string predicate;
    std::string object;

    bool operator==(const PatternTriple&) const = default;
};

struct Pattern {
    std::uint64_t structural_hash = 0;
    std::vector<PatternTriple> triples;  // as given at the first insertion
    std::uint32_t occurrence_count = 0;
    std::uint64_t first_seen_ns = 0;
    std::uint64_t last_seen_ns = 0;
};

class PatternLibrary {
public:
    explicit PatternLibrary(const util::Clock& clock = util::SystemClock::instance());

    void insert_or_update(const std::vector<PatternTriple>& triples);
    // FNV-1a over the sorted triples' bytes with nothing between the texts, so
    // (ab, c, d) and (a, bc, d) are one pattern.
    std::uint64_t compute_structural_hash(const std::vector<PatternTriple>& triples) const;
    std::vector<Pattern> find_matching(std::uint64_t hash) const;
    // Matched against each pattern's stored order, not the sorted one.
    std::vector<Pattern> search_by_prefix(const std::vector<PatternTriple>& prefix) const;
    std::vector<Pattern> get_all_patterns() const;

private:
    const util::Clock& clock_;
    std::unordered_map<std::uint64_t, Pattern> patterns_;
};

}  // namespace velmor::memory
