/*
 * Scores one set of sibling candidate edges from four signals and normalises the scores over that
 * set. score_unsorted_at does all the arithmetic on copied Candidate records and reads the shared
 * weights once per call. score_candidates_at copies CausalEdges into Candidates, scores them and
 * returns them sorted by descending score. score_candidates supplies the system clock as now.
 */
#include "query/scorer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velmor::query {

void Scorer::set_weights(float w1, float w2, float w3, float lambda) {
    W1.store(w1, std::memory_order_relaxed);
    W2.store(w2, std::memory_order_relaxed);
    W3.store(w3, std::memory_order_relaxed);
    LAMBDA.store(lambda, std::memory_order_relaxed);
}

// Restores the values the weights are initialised with in the header.
void Scorer::reset_weights() { set_weights(0.4f, 0.35f, 0.25f, 0.1f); }

void Scorer::score_unsorted_at(const std::vector<Candidate>& edges, std::uint64_t now, std::vector<float>& scores) {
    scores.clear();
    if (edges.empty()) return;
    // Each weight is loaded once, so every candidate in this call is scored with the same values
    // even if set_weights runs meanwhile.
    const float w1 = W1.load(std::memory_order_relaxed);
    const float w2 = W2.load(std::memory_order_relaxed);
    const float w3 = W3.load(std::memory_order_relaxed);
    const float lambda = LAMBDA.load(std::memory_order_relaxed);
    const std::size_t n = edges.size();

    // How many candidates share each source: sort (source, index) pairs once, so
    // a target with thousands of distinct sources costs n log n, not n².
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_source(n);
    for (std::size_t i = 0; i < n; ++i) by_source[i] = {edges[i].src_id, static_cast<std::uint32_t>(i)};
    std::sort(by_source.begin(), by_source.end());
    std::vector<float> recurrence(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && by_source[j].first == by_source[i].first) ++j;
        // Every edge from a source with k candidates gets 0.5 * ln(1 + k): a lone edge gives about
        // 0.347, and three from one source each give 0.5 * ln 4, about 0.693.
        const float r = 0.5f * std::log(1.0f + static_cast<float>(j - i));
        for (std::size_t k = i; k < j; ++k) recurrence[by_source[k].second] = r;
        i = j;
    }

    std::vector<float> hold(n);
    std::uint32_t n_contends = 0;
    float d_max = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const Candidate& e = edges[i];
        if (e.type == EdgeType::CONTENDS) ++n_contends;
        // An end_ts of 0 is read as open, so its hold runs up to now; an end at or before its
        // start counts as zero.
        const std::uint64_t end = e.end_ts != 0 ? e.end_ts : now;
        const float d = end > e.start_ts ? static_cast<float>(end - e.start_ts) : 0.0f;
        hold[i] = d;
        d_max = std::max(d_max, d);
    }

    scores.resize(n);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const Candidate& e = edges[i];
        const double age = static_cast<double>(now - e.start_ts) / 1e9;  // wraps to huge when in the future
        // With lambda 0.1, an edge that started 10 s before now gets exp(-1), about 0.368.
        const float temporal = static_cast<float>(std::exp(-static_cast<double>(lambda) * age));
        // Holds are scaled by the longest among the siblings, so the longest scores 1; when every
        // hold is zero, each gets 1.
        const float h = d_max > 0.0f ? hold[i] / d_max : 1.0f;
        // The contention share is split evenly among the CONTENDS candidates: with four, each gets
        // 0.25, and every other type gets 0.
        const float resource =
            (n_contends > 0 && e.type == EdgeType::CONTENDS) ? 1.0f / static_cast<float>(n_contends) : 0.0f;
        const float score = w1 * temporal + w2 * h + w3 * resource + 0.1f * recurrence[i];
        scores[i] = score;
        sum += score;
    }
    // Scores are normalised only when the sum is positive and finite; otherwise the raw scores are
    // kept, and the loop below still turns any NaN or infinity into 0.
    if (sum > 0.0f && std::isfinite(sum)) {
        for (float& s : scores) s /= sum;
    }
    for (float& s : scores) {
        if (!std::isfinite(s)) s = 0.0f;
    }
}

std::vector<std::pair<CausalEdge, float>> Scorer::score_candidates_at(const std::vector<CausalEdge>& edges,
                                                                      std::uint64_t now_ns) {
    std::vector<Candidate> candidates;
    candidates.reserve(edges.size());
    for (const CausalEdge& e : edges) candidates.push_back(Candidate::of(e));
    std::vector<float> scores;
    score_unsorted_at(candidates, now_ns, scores);
    std::vector<std::pair<std::size_t, float>> ranked;
    ranked.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) ranked.emplace_back(i, scores[i]);
    // Descending by score; std::sort is not stable, so tied edges may come out in any order.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::pair<CausalEdge, float>> out;
    out.reserve(edges.size());
    for (const auto& [i, s] : ranked) out.emplace_back(edges[i], s);
    return out;
}

std::vector<std::pair<CausalEdge, float>> Scorer::score_candidates(const std::vector<CausalEdge>& edges) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return score_candidates_at(edges, static_cast<std::uint64_t>(now.count()));
}

}  // namespace velmor::query
