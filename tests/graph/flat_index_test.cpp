// The graph's private open-addressing map against std::unordered_map: inserts,
// lookups and erases in a mix that forces growth, wrap-around and long probe runs.
#include "graph/flat_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace velmor::graph_detail {
namespace {

// A deliberately poor hash: few distinct homes, so runs are long and cross the
// end of the table, which is where backward-shift deletion goes wrong.
struct ClusteringHash {
    std::uint64_t operator()(std::uint64_t k) const { return (k % 7) * 0x9E3779B97F4A7C15ULL + (k % 3); }
};
struct GoodHash {
    std::uint64_t operator()(std::uint64_t k) const { return mix64(k); }
};

template <class Hash>
void check_against_reference(std::uint64_t key_space) {
    FlatMap<std::uint64_t, std::uint64_t, Hash> map;
    std::unordered_map<std::uint64_t, std::uint64_t> want;
    std::mt19937_64 rng(42);
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t k = rng() % key_space;
        switch (rng() % 3) {
            case 0: {
                auto [v, inserted] = map.try_emplace(k);
                ASSERT_EQ(inserted, want.count(k) == 0) << "step " << step;
                *v = step;
                want[k] = step;
                break;
            }
            case 1:
                ASSERT_EQ(map.erase(k), want.erase(k) == 1) << "step " << step;
                break;
            default: {
                const std::uint64_t* v = map.find(k);
                auto it = want.find(k);
                ASSERT_EQ(v != nullptr, it != want.end()) << "step " << step;
                if (v != nullptr) {
                    ASSERT_EQ(*v, it->second);
                }
            }
        }
        ASSERT_EQ(map.size(), want.size());
    }
    for (const auto& [k, v] : want) {
        ASSERT_NE(map.find(k), nullptr) << k;
        EXPECT_EQ(*map.find(k), v);
    }
    for (std::uint64_t k = 0; k < key_space; ++k) map.erase(k);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(1), nullptr);
}

TEST(FlatMapTest, MatchesReferenceWithClusteredHomes) { check_against_reference<ClusteringHash>(64); }
TEST(FlatMapTest, MatchesReferenceWhileGrowing) { check_against_reference<GoodHash>(5000); }

}  // namespace
}  // namespace velmor::graph_detail
