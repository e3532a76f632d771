// A small graph shaped like the busy part of a machine: a few hub processes
// with hundreds of parallel incoming edges from the same sources (mixed
// evidence grades, open and closed, old and recent, with and without a
// resource key), upstream feeders, cycles between hubs and self-edges, and a
// short chain behind the hubs. Built from a fixed seed, so every run and
// every build gets the same graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph_fixture.h"

namespace velmor::testing {

struct HubGraph : GraphFixture {
    static constexpr std::uint64_t kSec = 1'000'000'000ULL;
    static constexpr std::uint32_t kHubs = 3, kSources = 12, kUpstream = 6, kChain = 5;
    // Times of the edges lie in the hour before this; queries run at it.
    static constexpr std::uint64_t kNow = kT0 + 4000 * kSec;

    struct Rng {
        std::uint64_t s;
        std::uint64_t below(std::uint64_t n) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            return s % n;
        }
    };

    std::vector<std::uint64_t> hubs, sources, upstream, chain;
    std::vector<std::uint32_t> pids;  // every entity's pid, hubs first

    // One edge with the mix of properties the walk's filters look at.
    std::uint64_t mixed_edge(Rng& r, std::uint64_t src, std::uint64_t dst) {
        static const EdgeType kTypes[] = {EdgeType::BLOCKS, EdgeType::FEEDS, EdgeType::CONTENDS, EdgeType::SPAWNS};
        const std::uint64_t start = kNow - (1 + r.below(3600)) * kSec;
        CausalEdge e = make_edge(src, dst, kTypes[r.below(4)], r.below(3) == 0 ? 0 : 1 + r.below(5), start,
                                 static_cast<float>(1 + r.below(100)) / 100.0f);
        e.evidence_grade = static_cast<EvidenceGrade>(r.below(4));
        // One in eight stays open; the rest end within twenty minutes of their start.
        e.end_ts = r.below(8) == 0 ? 0 : start + (1 + r.below(1200)) * kSec;
        if (e.end_ts > kNow) e.end_ts = kNow;
        graph->add_edge(e);
        return e.id;
    }

    void build(std::uint64_t seed = 0x9E3779B97F4A7C15ULL) {
        clock.set_now_ns(kNow);
        std::uint32_t pid = 100;
        auto make = [&](std::vector<std::uint64_t>& into, std::uint32_t n, const char* stem) {
            for (std::uint32_t i = 0; i < n; ++i, ++pid) {
                into.push_back(entity(pid, std::string(stem) + std::to_string(i), kT0));
                pids.push_back(pid);
            }
        };
        make(hubs, kHubs, "hub");
        make(sources, kSources, "src");
        make(upstream, kUpstream, "up");
        make(chain, kChain, "chain");

        Rng r{seed};
        // Hundreds of parallel edges into each hub, from a skewed handful of sources.
        for (std::uint64_t hub : hubs) {
            for (int i = 0; i < 600; ++i) {
                const std::uint64_t pick = r.below(kSources * 3);
                mixed_edge(r, sources[pick < kSources ? pick : pick % 4], hub);
            }
            mixed_edge(r, hub, hub);
        }
        // Hubs feed each other (cycles) and are fed by the upstream processes.
        for (int i = 0; i < 120; ++i) mixed_edge(r, hubs[r.below(kHubs)], hubs[r.below(kHubs)]);
        for (int i = 0; i < 200; ++i) mixed_edge(r, upstream[r.below(kUpstream)], sources[r.below(kSources)]);
        for (int i = 0; i < 40; ++i) mixed_edge(r, upstream[r.below(kUpstream)], upstream[r.below(kUpstream)]);
        // A chain whose far end hangs off the hubs.
        for (std::uint32_t i = 0; i + 1 < kChain; ++i) {
            for (int k = 0; k < 3; ++k) mixed_edge(r, chain[i + 1], chain[i]);
        }
        for (int i = 0; i < 30; ++i) mixed_edge(r, hubs[r.below(kHubs)], chain[kChain - 1]);
        graph->restoring = false;
    }
};

}  // namespace velmor::testing
