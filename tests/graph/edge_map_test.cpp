// The edge map's id index against the map it stands beside: after every kind
// of change (insert, assign, erase by id and by position, clear, swap, copy,
// move) each id's index entry is the map's own edge, an id the map lacks has
// none, and the count of each edge type is what a walk would find.
#include "graph/edge_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>

namespace velmor {
namespace {

CausalEdge edge_with(std::uint64_t id, float confidence, EdgeType type = EdgeType::BLOCKS) {
    CausalEdge e;
    e.id = id;
    e.confidence = confidence;
    e.type = type;
    return e;
}

// Every id up to `key_space`: found through the index exactly when the map
// holds it, and then at the map's own element.
void expect_index_matches(const EdgeMap& edges, std::uint64_t key_space) {
    std::size_t indexed = 0;
    for (std::uint64_t id = 0; id <= key_space; ++id) {
        const CausalEdge* via_index = edges.find_edge(id);
        auto it = edges.find(id);
        if (it == edges.end()) {
            ASSERT_EQ(via_index, nullptr) << "id " << id;
        } else {
            ASSERT_EQ(via_index, &it->second) << "id " << id;
            ++indexed;
        }
    }
    EXPECT_EQ(indexed, edges.size());
    for (EdgeType type : {EdgeType::BLOCKS, EdgeType::FEEDS, EdgeType::SPAWNS, EdgeType::CONTENDS}) {
        std::size_t walked = 0;
        for (const auto& [id, edge] : edges) walked += edge.type == type ? 1 : 0;
        EXPECT_EQ(edges.count_of(type), walked) << edge_type_to_string(type);
    }
}

TEST(EdgeMap, TheIndexFollowsEveryChange) {
    // A key space a few times the live size, so ids come and go, the index
    // grows and its probe runs wrap and shift back on erase.
    constexpr std::uint64_t kKeySpace = 3000;
    EdgeMap edges;
    std::mt19937_64 rng(7);
    for (int step = 0; step < 30000; ++step) {
        const std::uint64_t id = rng() % kKeySpace;
        const auto type = static_cast<EdgeType>(rng() % 4);
        switch (rng() % 5) {
            case 0: edges.try_emplace(id, edge_with(id, 0.5f, type)); break;
            case 1: edges.emplace(id, edge_with(id, 0.6f, type)); break;
            case 2: edges.insert_or_assign(id, edge_with(id, 0.7f, type)); break;
            case 3: edges.erase(id); break;
            default:
                if (auto it = edges.find(id); it != edges.end()) edges.erase(it);
        }
        if (step % 5000 == 0) expect_index_matches(edges, kKeySpace);
    }
    expect_index_matches(edges, kKeySpace);
    ASSERT_FALSE(edges.empty());

    // A copy indexes its own elements, never the original's.
    const EdgeMap copy = edges;
    expect_index_matches(copy, kKeySpace);
    const std::uint64_t some_id = edges.begin()->first;
    EXPECT_NE(copy.find_edge(some_id), edges.find_edge(some_id));
    EdgeMap assigned;
    assigned.try_emplace(kKeySpace + 2, edge_with(kKeySpace + 2, 0.3f));
    assigned = edges;
    expect_index_matches(assigned, kKeySpace + 2);

    // Swapped and moved maps keep their elements and so their index.
    EdgeMap other;
    other.try_emplace(kKeySpace + 1, edge_with(kKeySpace + 1, 0.9f));
    const CausalEdge* lone = other.find_edge(kKeySpace + 1);
    edges.swap(other);
    EXPECT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges.find_edge(kKeySpace + 1), lone);
    expect_index_matches(other, kKeySpace);
    EdgeMap moved = std::move(other);
    expect_index_matches(moved, kKeySpace);

    moved.clear();
    EXPECT_EQ(moved.find_edge(some_id), nullptr);
    moved.try_emplace(some_id, edge_with(some_id, 0.1f));
    expect_index_matches(moved, kKeySpace);
}

TEST(EdgeMap, AssigningAnExistingIdKeepsItsEntry) {
    EdgeMap edges;
    edges.try_emplace(5, edge_with(5, 0.2f));
    const CausalEdge* first = edges.find_edge(5);
    EXPECT_FALSE(edges.try_emplace(5, edge_with(5, 0.8f)).second);
    EXPECT_FALSE(edges.insert_or_assign(5, edge_with(5, 0.4f, EdgeType::FEEDS)).second);
    ASSERT_EQ(edges.find_edge(5), first);
    EXPECT_FLOAT_EQ(first->confidence, 0.4f);
    // The replaced edge's type no longer counts; the new one's does.
    EXPECT_EQ(edges.count_of(EdgeType::BLOCKS), 0u);
    EXPECT_EQ(edges.count_of(EdgeType::FEEDS), 1u);
    EXPECT_EQ(edges.erase(6), 0u);
    EXPECT_EQ(edges.erase(5), 1u);
    EXPECT_EQ(edges.find_edge(5), nullptr);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(edges.count_of(EdgeType::FEEDS), 0u);
}

}  // namespace
}  // namespace velmor
