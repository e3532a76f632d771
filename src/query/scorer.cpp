#include "query/scorer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace velmor::query {

void Scorer::set_weights(float w1, float w2, float w3, float lambda) {
    W1.store(w1, std::memory_order_relaxed);
    W2.store(w2, std::memory_order_relaxed);
    W3.store(w3, std::memory_order_relaxed);
    LAMBDA.store(lambda, std::memory_order_relaxed);
}

void Scorer::reset_weights() { set_weights(0.4f, 0.35f, 0.25f, 0.1f); }

std::vector<std::pair<std::size_t, float>> Scorer::score_indices_at(const std::vector<const CausalEdge*>& edges,
                                                                    std::uint64_t now) {
    std::vector<std::pair<std::size_t, float>> out;
    if (edges.empty()) return out;
    const float w1 = W1.load(std::memory_order_relaxed);
    const float w2 = W2.load(std::memory_order_relaxed);
    const float w3 = W3.load(std::memory_order_relaxed);
    const float lambda = LAMBDA.load(std::memory_order_relaxed);

    // Sibling counts are small; a short vector beats a hash map here.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
    std::vector<float> hold(edges.size());
    std::uint32_t n_contends = 0;
    float d_max = 0.0f;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const CausalEdge& e = *edges[i];
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == e.src_id; });
        if (it == counts.end()) {
            counts.emplace_back(e.src_id, 1);
        } else {
            ++it->second;
        }
        if (e.type == EdgeType::CONTENDS) ++n_contends;
        const std::uint64_t end = e.end_ts != 0 ? e.end_ts : now;
        const float d = end > e.start_ts ? static_cast<float>(end - e.start_ts) : 0.0f;
        hold[i] = d;
        d_max = std::max(d_max, d);
    }

    out.reserve(edges.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const CausalEdge& e = *edges[i];
        const double age = static_cast<double>(now - e.start_ts) / 1e9;  // wraps to huge when in the future
        const float temporal = static_cast<float>(std::exp(-static_cast<double>(lambda) * age));
        const float h = d_max > 0.0f ? hold[i] / d_max : 1.0f;
        const float resource =
            (n_contends > 0 && e.type == EdgeType::CONTENDS) ? 1.0f / static_cast<float>(n_contends) : 0.0f;
        std::uint32_t count = 0;
        for (const auto& c : counts) {
            if (c.first == e.src_id) count = c.second;
        }
        const float recurrence = 0.5f * std::log(1.0f + static_cast<float>(count));
        const float score = w1 * temporal + w2 * h + w3 * resource + 0.1f * recurrence;
        out.emplace_back(i, score);
        sum += score;
    }
    if (sum > 0.0f && std::isfinite(sum)) {
        for (auto& [i, s] : out) s /= sum;
    }
    for (auto& [i, s] : out) {
        if (!std::isfinite(s)) s = 0.0f;
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

std::vector<std::pair<CausalEdge, float>> Scorer::score_candidates_at(const std::vector<CausalEdge>& edges,
                                                                      std::uint64_t now_ns) {
    std::vector<const CausalEdge*> ptrs;
    ptrs.reserve(edges.size());
    for (const CausalEdge& e : edges) ptrs.push_back(&e);
    std::vector<std::pair<CausalEdge, float>> out;
    out.reserve(edges.size());
    for (const auto& [i, s] : score_indices_at(ptrs, now_ns)) out.emplace_back(edges[i], s);
    return out;
}

std::vector<std::pair<CausalEdge, float>> Scorer::score_candidates(const std::vector<CausalEdge>& edges) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return score_candidates_at(edges, static_cast<std::uint64_t>(now.count()));
}

}  // namespace velmor::query
