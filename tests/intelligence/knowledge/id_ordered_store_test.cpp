// The id-ordered store under the belief engine: order, lookups, entries that
// stay put, and ids that arrive out of order or leave from anywhere.
#include "intelligence/knowledge/id_ordered_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::intelligence {
namespace {

using Store = IdOrderedStore<std::string>;
using Ids = std::vector<std::uint64_t>;

Ids ids_of(const Store& store) {
    Ids out;
    for (const auto& [id, value] : store) out.push_back(id);
    return out;
}

TEST(IdOrderedStore, KeepsIdOrderThroughAppendsRestoresRenumberingAndErasures) {
    Store store;
    // Past the ring's first length, with some ids arriving below others.
    for (std::uint64_t id = 10; id <= 400; id += 10) store.insert(id).second = "v" + std::to_string(id);
    for (std::uint64_t id : {5, 15, 395, 401}) store.insert(id).second = "r" + std::to_string(id);
    ASSERT_EQ(store.size(), 44u);
    Ids expected;
    for (std::uint64_t id = 10; id <= 400; id += 10) expected.push_back(id);
    for (std::uint64_t id : {5, 15, 395, 401}) expected.push_back(id);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids_of(store), expected);

    // The lowest becomes the highest: its value comes along, nothing moves.
    std::string* five = &store.find(5)->second;
    Store::Entry& renumbered = store.renumber_lowest_as_highest(1000);
    EXPECT_EQ(&renumbered.second, five);
    EXPECT_EQ(renumbered.second, "r5");
    EXPECT_EQ(store.count(5), 0u);
    EXPECT_EQ(store.find(1000)->second, "r5");
    EXPECT_EQ(store.begin()->first, 10u);

    // Erasing the lowest, one in the middle and the highest.
    store.erase(store.begin());
    store.erase(store.find(200));
    store.erase(store.find(1000));
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](std::uint64_t id) { return id == 5 || id == 10 || id == 200; }),
                   expected.end());
    EXPECT_EQ(ids_of(store), expected);
    EXPECT_EQ(store.size(), expected.size());
    for (std::uint64_t id : expected) EXPECT_EQ(store.find(id)->first, id);
    for (std::uint64_t id : {0, 5, 10, 200, 1000, 9999}) EXPECT_TRUE(store.find(id) == store.end()) << id;
}

TEST(IdOrderedStore, EntriesStayPutAndAnErasedOneComesBackEmpty) {
    Store store;
    std::vector<const std::string*> addresses;
    for (std::uint64_t id = 1; id <= 100; ++id) {
        store.insert(id).second = std::string(100, 'x');  // longer than a string holds in place
        addresses.push_back(&store.find(id)->second);
    }
    // The ring grew several times meanwhile; the values did not move.
    for (std::uint64_t id = 1; id <= 100; ++id) EXPECT_EQ(&store.find(id)->second, addresses[id - 1]) << id;

    store.erase(store.find(50));
    Store::Entry& reused = store.insert(500);
    EXPECT_EQ(&reused.second, addresses[49]);
    EXPECT_TRUE(reused.second.empty());

    store.clear();
    EXPECT_TRUE(store.empty());
    EXPECT_TRUE(store.begin() == store.end());
    store.insert(7).second = "again";
    EXPECT_EQ(ids_of(store), Ids{7});
}

}  // namespace
}  // namespace velmor::intelligence
