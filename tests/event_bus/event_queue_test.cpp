// Admission and ordering rules of the bus's bounded queue, on small capacities.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_bus/event_queue.h"
#include "test_events.h"

namespace velmor::event_bus {
namespace {

using testing::NumberedEvent;
using testing::numbered;

// Pops until pop_front returns null, so the queue is left empty; the cast assumes every queued
// event is a NumberedEvent, which every test here ensures.
std::vector<int> drain_ids(EventQueue& q) {
    std::vector<int> ids;
    while (auto e = q.pop_front()) ids.push_back(static_cast<NumberedEvent&>(*e).id);
    return ids;
}

// One row of the admission table; the queue's capacity equals the size of fill, so the push of id
// 100 always meets a full queue.
struct AdmissionCase {
    const char* name;
    std::vector<int> fill;  // priorities of ids 0.. in publish order, filling the queue
    int new_priority;       // the new event gets id 100
    bool accepted;
    // Any negative value means the test expects a null dropped pointer.
    int dropped_id;         // -1: nothing dropped
    // Ids expected from drain_ids, front first.
    std::vector<int> remaining;
};

// Makes gtest print only the case name when a case fails, rather than the bytes of the struct.
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }

class EventQueueAdmission : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(EventQueueAdmission, FullQueueRefusesOrEvicts) {
    const AdmissionCase& c = GetParam();
    EventQueue q(c.fill.size());
    for (std::size_t i = 0; i < c.fill.size(); ++i) {
        // Asserted because a refused fill would make every later check meaningless.
        ASSERT_TRUE(q.push(numbered(static_cast<int>(i), c.fill[i])).accepted);
    }
    // Admission reports whether the new event entered and which event left; when it is refused,
    // dropped is the new event itself.
    EventQueue::Admission a = q.push(numbered(100, c.new_priority));
    EXPECT_EQ(a.accepted, c.accepted);
    if (c.dropped_id < 0) {
        EXPECT_EQ(a.dropped, nullptr);
    } else {
        ASSERT_NE(a.dropped, nullptr);
        EXPECT_EQ(static_cast<NumberedEvent&>(*a.dropped).id, c.dropped_id);
    }
    EXPECT_LE(q.size(), q.capacity());
    EXPECT_EQ(drain_ids(q), c.remaining);
}

// A full queue refuses a priority 0 event. A priority of 1 or more is accepted by evicting the
// oldest priority 0 event, or the oldest event when none is low, and goes to the back. In
// HighEvictsOldestLowNotOldest, ids 2 and 3 are low and id 2 is older, so it leaves and the drain
// order is 0,1,3,4,100.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventQueueAdmission,
    ::testing::Values(
        AdmissionCase{"LowRefusedNewestDropped", {0, 0, 0}, 0, false, 100, {0, 1, 2}},
        AdmissionCase{"LowRefusedEvenAmongHigh", {2, 1, 2}, 0, false, 100, {0, 1, 2}},
        AdmissionCase{"HighEvictsOldestLowNotOldest", {2, 1, 0, 0, 1}, 2, true, 2, {0, 1, 3, 4, 100}},
        AdmissionCase{"NormalTreatedLikeHigh", {1, 0, 2}, 1, true, 1, {0, 2, 100}},
        AdmissionCase{"LowAtTheBackStillFound", {2, 2, 2, 2, 0}, 2, true, 4, {0, 1, 2, 3, 100}},
        AdmissionCase{"NoLowEvictsOldest", {1, 2, 1}, 2, true, 0, {1, 2, 100}},
        AdmissionCase{"PriorityAboveHighCountsAsHigh", {0, 1}, 7, true, 0, {1, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

// With room left, priority plays no part and the queue stays first in, first out.
TEST(EventQueue, NotFullKeepsPublishOrderAcrossPriorities) {
    EventQueue q(10);
    const std::vector<int> priorities{0, 2, 2, 0, 1, 0, 0, 2};
    for (std::size_t i = 0; i < priorities.size(); ++i) {
        auto a = q.push(numbered(static_cast<int>(i), priorities[i]));
        EXPECT_TRUE(a.accepted);
        EXPECT_EQ(a.dropped, nullptr);
    }
    EXPECT_EQ(drain_ids(q), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(q.empty());
    // An empty queue yields null instead of failing.
    EXPECT_EQ(q.pop_front(), nullptr);
}

TEST(EventQueue, OrderHoldsThroughRepeatedEvictions) {
    // Evictions interleaved with pops must not disturb the order of the rest.
    EventQueue q(4);
    for (int i = 0; i < 4; ++i) q.push(numbered(i, i % 2 == 0 ? 0 : 2));  // 0:L 1:H 2:L 3:H
    q.push(numbered(4, 2));                                               // evicts 0
    EXPECT_EQ(static_cast<NumberedEvent&>(*q.pop_front()).id, 1);
    q.push(numbered(5, 0));   // room again: accepted
    q.push(numbered(6, 1));   // evicts 2
    q.push(numbered(7, 1));   // evicts 5
    q.push(numbered(8, 2));   // no low left: evicts 3, the oldest
    // Queue front to back: 1,2,3,4 after the pop, then 2,3,4,5 once 5 is in, 3,4,5,6 after 6, and
    // 3,4,6,7 after 7. Pushing 8 finds no low event, so 3 goes.
    EXPECT_EQ(drain_ids(q), (std::vector<int>{4, 6, 7, 8}));
}

// A zero capacity queue is always full, so even high priority is refused, yet a dropped event is
// still reported.
TEST(EventQueue, ZeroCapacityTakesNothing) {
    EventQueue q(0);
    for (int p : {0, 1, 2}) {
        auto a = q.push(numbered(p, p));
        EXPECT_FALSE(a.accepted);
        ASSERT_NE(a.dropped, nullptr);
    }
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace velmor::event_bus
