// Ranks the candidate edges of one WHY/TRACE expansion: a mix of recency, hold
// duration relative to the siblings, shared resource contention and source
// recurrence, normalised over the siblings. The four weights are process-wide
// and tuned by the learning engine while queries read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "graph/graph_records.h"

namespace velmor::query {

class Scorer {
public:
    // What the scoring reads of one edge, copied out so that a search can let
    // the graph go between reads without holding pointers into it.
    struct Candidate {
        std::uint64_t src_id = 0;
        std::uint64_t start_ts = 0;
        std::uint64_t end_ts = 0;
        EdgeType type = EdgeType::BLOCKS;

        static Candidate of(const CausalEdge& e) { return {e.src_id, e.start_ts, e.end_ts, e.type}; }
    };

    // Relaxed atomics: a search may see a mix of old and new weights during an
    // update, which is all that is promised.
    static inline std::atomic<float> W1{0.4f};      // temporal (recency)
    static inline std::atomic<float> W2{0.35f};     // hold duration
    static inline std::atomic<float> W3{0.25f};     // resource contention
    static inline std::atomic<float> LAMBDA{0.1f};  // recency decay per second of age

    static void set_weights(float w1, float w2, float w3, float lambda);
    static void reset_weights();

    static std::vector<std::pair<CausalEdge, float>> score_candidates(const std::vector<CausalEdge>& edges);
    static std::vector<std::pair<CausalEdge, float>> score_candidates_at(const std::vector<CausalEdge>& edges,
                                                                         std::uint64_t now_ns);

    // Final scores in input order, not sorted: a caller that keeps only some
    // candidates sorts just those.
    static void score_unsorted_at(const std::vector<Candidate>& candidates, std::uint64_t now_ns,
                                  std::vector<float>& scores);
};

}  // namespace velmor::query
