// Behaviour of the event bus: synchronous and dispatcher delivery, typed,
// all-event and batch subscribers, the full-queue rules, error isolation of
// throwing subscribers, and starting and stopping the dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_bus/event_bus.h"
#include "test_events.h"

namespace velmor::event_bus {
namespace {

using testing::DerivedNumberedEvent;
using testing::DispatcherGate;
using testing::NumberedEvent;
using testing::OtherEvent;
using testing::Recorder;
using testing::numbered;

// Exercises the event bus from the outside: each test builds its own EventBus, attaches lambdas,
// an EventSubscriber object, batch callbacks or the Recorder and DispatcherGate helpers,
// publishes, and checks what was delivered, in what order, and what was counted or logged. Without
// a started dispatcher a publish delivers before it returns. With one, most tests follow one
// order: start_async_processing, hold the gate so the dispatcher delivers nothing, publish a
// backlog, release, wait on the Recorder, and only then stop. Log lines are checked by capturing
// stdout around the publishing, so tests that count newlines expect nothing else to print in that
// window.
std::string capture_stdout(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// subscribe_batch takes its type filter as an integer, so the type id, a pointer, goes through
// uintptr_t; the unfiltered batch subscribers in these tests pass 0 and see every pass.
std::uint64_t filter_of(EventTypeId id) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(id)); }

TEST(Event, BaseFieldsTypeIdsAndMetadata) {
    NumberedEvent e(1, EventPriority::HIGH);
    EXPECT_EQ(e.source, "Test");
    EXPECT_EQ(e.priority, EventPriority::HIGH);
    EXPECT_GT(e.timestamp, 0);
    EXPECT_EQ(e.timestamp % 1000, 0);  // microsecond resolution
    EXPECT_STREQ(e.get_type_name(), "NumberedEvent");
    EXPECT_NE(NumberedEvent::get_static_type_id(), nullptr);
    EXPECT_EQ(e.get_type_id(), NumberedEvent::get_static_type_id());
    EXPECT_NE(NumberedEvent::get_static_type_id(), OtherEvent::get_static_type_id());
    // DerivedNumberedEvent does not override the id, so it reports its base's, and NumberedEvent
    // subscribers receive it, as the next test shows with id 3.
    EXPECT_EQ(DerivedNumberedEvent(2).get_type_id(), NumberedEvent::get_static_type_id());

    EXPECT_FALSE(e.has_metadata("k"));
    EXPECT_FALSE(e.get_metadata("k").has_value());
    e.set_metadata("k", std::string("v"));
    // The second set replaces the first value and its stored type, so any_cast<int> succeeds where
    // any_cast<std::string> would throw.
    e.set_metadata("k", 7);
    EXPECT_TRUE(e.has_metadata("k"));
    EXPECT_EQ(std::any_cast<int>(e.get_metadata("k")), 7);
}

TEST(EventBus, WithoutDispatcherDeliversOnThePublishersThreadBeforeReturning) {
    EventBus bus;
    std::vector<std::thread::id> threads;
    auto sub = bus.subscribe_all([&](const Event&) { threads.push_back(std::this_thread::get_id()); }, "A");
    bus.publish(numbered(1));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    bus.publish(nullptr);  // nothing to deliver, nothing crashes
    // A null publish still counts as published, giving 2, and is not counted as dropped.
    EXPECT_EQ(bus.get_published_count(), 2u);
    EXPECT_EQ(bus.get_dropped_count(), 0u);
}

TEST(EventBus, TypedSubscribersSeeOnlyTheirClassAndAllSubscribersSeeEverything) {
    EventBus bus;
    std::vector<int> typed;
    std::vector<std::string> all;
    auto t = bus.subscribe<NumberedEvent>([&](const NumberedEvent& e) { typed.push_back(e.id); }, "Typed");
    auto a = bus.subscribe_all([&](const Event& e) { all.push_back(e.get_type_name()); }, "All");
    bus.publish(numbered(1));
    bus.publish(std::make_unique<OtherEvent>(2));
    bus.publish(std::make_unique<DerivedNumberedEvent>(3));
    EXPECT_EQ(typed, (std::vector<int>{1, 3}));
    EXPECT_EQ(all, (std::vector<std::string>{"NumberedEvent", "OtherEvent", "NumberedEvent"}));
}

// An event that claims another class's type id must still not reach that
// class's typed subscribers: the down-cast is checked.
class ImpostorEvent : public Event {
public:
    ImpostorEvent() : Event("Impostor", EventPriority::NORMAL) {}
    const char* get_type_name() const override { return "ImpostorEvent"; }
    // Returning NumberedEvent's id would route this event to NumberedEvent subscribers if the bus
    // matched on id alone; the test expects zero calls.
    EventTypeId get_type_id() const override { return NumberedEvent::get_static_type_id(); }
};

TEST(EventBus, TypedSubscriberNeverSeesAnotherClassWithTheSameId) {
    EventBus bus;
    int calls = 0;
    auto t = bus.subscribe<NumberedEvent>([&](const NumberedEvent&) { ++calls; }, "Typed");
    bus.publish(std::make_unique<ImpostorEvent>());
    EXPECT_EQ(calls, 0);
}

TEST(EventBus, SubscriptionsCountIdsAndRemoval) {
    EventBus bus;
    auto a = bus.subscribe_all([](const Event&) {}, "A");
    auto b = bus.subscribe<NumberedEvent>([](const NumberedEvent&) {}, "B");
    auto batch = bus.subscribe_batch([](const std::vector<const Event*>&) {}, "Batch", 0);
    EXPECT_EQ(bus.get_subscriber_count(), 2u);  // batch subscribers not counted

    // "subscriber_<n>_<ns>": consecutive subscriptions differ by one in n.
    auto number = [](const std::string& id) {
        EXPECT_EQ(id.rfind("subscriber_", 0), 0u) << id;
        // Offset 11 is the length of "subscriber_"; for "subscriber_7_123" the substring runs to
        // the next '_' and yields 7.
        return std::stoull(id.substr(11, id.find('_', 11) - 11));
    };
    EXPECT_EQ(number(b->get_subscriber_id()), number(a->get_subscriber_id()) + 1);
    EXPECT_NE(a->get_subscriber_id(), b->get_subscriber_id());

    int calls = 0;
    auto c = bus.subscribe_all([&](const Event&) { ++calls; }, "C");
    // Destroying the handle unsubscribes C before anything is published, so calls stays 0 and the
    // count is back to 2.
    c.reset();
    bus.publish(numbered(1));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(bus.get_subscriber_count(), 2u);
    a->unsubscribe();
    EXPECT_EQ(bus.get_subscriber_count(), 1u);
    a.reset();
    // Resetting a handle that was already unsubscribed must not remove a second subscriber, so the
    // count stays 1.
    EXPECT_EQ(bus.get_subscriber_count(), 1u);
}

class NamedSubscriber : public EventSubscriber {
public:
    void on_event(const Event& e) override {
        // Throws only for OtherEvent, so the second publish in the test below checks that an
        // object subscriber's throw is logged under its own name.
        if (e.get_type_id() == OtherEvent::get_static_type_id()) throw std::runtime_error("no");
        ++calls;
    }
    // Returns a reference to the member, so the name lives as long as the object.
    const std::string& get_subscriber_name() const override { return name; }
    std::string name = "Named";
    int calls = 0;
};

TEST(EventBus, ThrowingSubscribersAreLoggedAndOthersStillCalled) {
    EventBus bus;
    int good = 0;
    NamedSubscriber object;
    auto s1 = bus.subscribe_all([](const Event&) { throw std::runtime_error("boom"); }, "Thrower");
    auto s2 = bus.subscribe_all([](const Event&) { throw 42; }, "Odd");
    auto s3 = bus.subscribe_all([&](const Event&) { ++good; }, "Good");
    // Locals are destroyed in reverse order, so s4 goes before object.
    auto s4 = bus.subscribe(object);
    std::string out = capture_stdout([&] { bus.publish(numbered(1)); });
    EXPECT_EQ(good, 1);
    EXPECT_EQ(object.calls, 1);
    EXPECT_NE(out.find("[WARN] [EventBus] Subscriber 'Thrower' threw: boom\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[WARN] [EventBus] Subscriber 'Odd' threw unknown exception\n"), std::string::npos) << out;
    // Exactly two lines: only the two throwers log, and each logs once.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);

    // Thrower and Odd throw again here too; only Named's line is looked for, since theirs fall
    // under the per-subscriber throttle tested next.
    out = capture_stdout([&] { bus.publish(std::make_unique<OtherEvent>(2)); });
    EXPECT_NE(out.find("Subscriber 'Named' threw: no\n"), std::string::npos) << out;
}

// A subscriber throwing on every event gets one line a minute, not one an
// event; each subscriber has its own.
TEST(EventBus, RepeatedThrowsOfOneSubscriberAreThrottled) {
    EventBus bus;
    auto s1 = bus.subscribe_all([](const Event&) { throw std::runtime_error("boom"); }, "Thrower");
    auto s2 = bus.subscribe_all([](const Event&) { throw 42; }, "Odd");
    std::string out = capture_stdout([&] {
        // A thousand events each for two throwers pass in far less than a minute, so each
        // subscriber gets its one line: two in all.
        for (int i = 0; i < 1000; ++i) bus.publish(numbered(i));
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_NE(out.find("Subscriber 'Thrower' threw: boom\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Subscriber 'Odd' threw unknown exception\n"), std::string::npos) << out;
}

TEST(EventBus, ExceptionTextCannotForgeALogLine) {
    EventBus bus;
    auto s = bus.subscribe_all(
        [](const Event&) { throw std::runtime_error("bad\n[2024-01-01 00:00:00.000] [ERROR] [Daemon] forged\x1b"); },
        "Thrower");
    std::string out = capture_stdout([&] { bus.publish(numbered(1)); });
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("threw: bad\\n[2024-01-01 00:00:00.000] [ERROR] [Daemon] forged\\u001b\n"), std::string::npos)
        << out;
}

// Fills the queue behind a held dispatcher, publishes the extra events, then
// checks what the dispatcher delivers once released.
struct FullQueueCase {
    const char* name;
    // Takes the filling event's index, 0 to capacity minus one, and returns its priority.
    std::function<int(int)> priority_of;  // priority of the filling event with id i
    std::vector<std::pair<int, int>> extra;  // (id, priority) published into the full queue
    std::vector<int> missing;                // filling ids that must not be delivered
    std::vector<int> delivered_extra;        // extra ids delivered, at the end, in order
    // Expected get_dropped_count after the extras; filling to exactly capacity drops nothing.
    std::uint64_t dropped;
};

// Keeps test names readable (gtest would otherwise print the case's bytes).
void PrintTo(const FullQueueCase& c, std::ostream* os) { *os << c.name; }

class EventBusFullQueue : public ::testing::TestWithParam<FullQueueCase> {};

TEST_P(EventBusFullQueue, ShedsPriorityZeroFirst) {
    const FullQueueCase& c = GetParam();
    // The queue's capacity; filling it exactly leaves no room, so each extra publish forces one
    // refusal or eviction.
    constexpr int kCapacity = static_cast<int>(EventBus::kMaxQueuedEvents);
    EventBus bus;
    Recorder recorder(bus);
    DispatcherGate gate(bus);
    bus.start_async_processing();
    // Held after start, so everything published next stays queued rather than being taken by the
    // dispatcher.
    gate.hold();
    for (int i = 0; i < kCapacity; ++i) bus.publish(numbered(i, c.priority_of(i)));
    EXPECT_EQ(bus.get_dropped_count(), 0u);
    for (auto [id, priority] : c.extra) bus.publish(numbered(id, priority));
    EXPECT_EQ(bus.get_dropped_count(), c.dropped);
    // The extra 1 is the event the gate itself publishes; refused and evicted events still count
    // as published.
    EXPECT_EQ(bus.get_published_count(), 1u + kCapacity + c.extra.size());

    gate.release();
    // In every case each extra costs one event, so exactly capacity events remain to be delivered.
    ASSERT_TRUE(recorder.wait_for_count(kCapacity));
    bus.stop_async_processing();

    std::vector<int> expected;
    for (int i = 0; i < kCapacity; ++i) {
        if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) expected.push_back(i);
    }
    // Survivors of the filling events come first in publish order, then the admitted extras in
    // theirs.
    expected.insert(expected.end(), c.delivered_extra.begin(), c.delivered_extra.end());
    std::vector<int> got = recorder.ids();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);  // full vectors are too large to print usefully
}

// HighEvicts: ids 0,1 are priority 2, ids 2 and 5 priority 0, the rest 1; extra -1 evicts 2 and -2
// evicts 5, the oldest priority-0 events, then -3 at priority 0 finds none older and is refused: 3
// dropped. LowAtTheBack: only the last filler is priority 0; -1 evicts it, -2 finds no priority 0
// and evicts the oldest, id 0. Without low: -1 evicts id 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventBusFullQueue,
    ::testing::Values(
        FullQueueCase{"LowRefusedIsTheNewest", [](int) { return 0; }, {{-1, 0}}, {}, {}, 1},
        FullQueueCase{"HighEvictsOldestLowNotOldestEvent",
                      [](int i) { return i < 2 ? 2 : (i == 2 || i == 5 ? 0 : 1); },
                      {{-1, 2}, {-2, 1}, {-3, 0}},
                      {2, 5},
                      {-1, -2},
                      3},
        FullQueueCase{"LowAtTheBackOfHighIsFound",
                      [](int i) { return i == static_cast<int>(EventBus::kMaxQueuedEvents) - 1 ? 0 : 2; },
                      {{-1, 2}, {-2, 2}},
                      {static_cast<int>(EventBus::kMaxQueuedEvents) - 1, 0},
                      {-1, -2},
                      2},
        FullQueueCase{"WithoutLowTheOldestIsEvicted", [](int i) { return 1 + i % 2; }, {{-1, 2}}, {0}, {-1}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventBus, BatchSubscribersSeeEachPassBeforeOrdinarySubscribers) {
    EventBus bus;
    DispatcherGate gate(bus);
    std::mutex mutex;
    std::vector<std::string> trace;  // "B<n>" for a whole pass, "E<id>" for one event
    std::vector<int> typed_passes;   // sizes of the OtherEvent batches
    auto all = bus.subscribe_batch(
        [&](const std::vector<const Event*>& events) {
            std::lock_guard lock(mutex);
            trace.push_back("B" + std::to_string(events.size()));
        },
        "AllBatches", 0);
    auto typed = bus.subscribe_batch(
        [&](const std::vector<const Event*>& events) {
            std::lock_guard lock(mutex);
            for (const Event* e : events) EXPECT_EQ(e->get_type_id(), OtherEvent::get_static_type_id());
            typed_passes.push_back(static_cast<int>(events.size()));
        },
        "OtherBatches", filter_of(OtherEvent::get_static_type_id()));
    Recorder recorder(bus);
    auto each = bus.subscribe_all(
        [&](const Event& e) {
            // The cast keeps the gate's event and the OtherEvent out of the E entries.
            if (auto* n = dynamic_cast<const NumberedEvent*>(&e)) {
                std::lock_guard lock(mutex);
                trace.push_back("E" + std::to_string(n->id));
            }
        },
        "Each");

    bus.start_async_processing();
    gate.hold();
    // The OtherEvent goes in just before id 40, so 71 events queue behind the gate's.
    for (int i = 0; i < 70; ++i) {
        if (i == 40) bus.publish(std::make_unique<OtherEvent>(0));
        bus.publish(numbered(i));
    }
    gate.release();
    ASSERT_TRUE(recorder.wait_for_count(70));
    bus.stop_async_processing();

    // Passes after the gate's: 32 events, 32 (with the OtherEvent), 7. The
    // type-filtered subscriber is called only for the pass holding an OtherEvent.
    std::vector<std::string> expected{"B1"};
    // Pushes the pass's batch entry, counting the OtherEvent if it falls inside, then one entry
    // per numbered id, because batch subscribers run before ordinary ones.
    auto pass = [&](int first, int last, bool other) {
        expected.push_back("B" + std::to_string(last - first + 1 + (other ? 1 : 0)));
        for (int i = first; i <= last; ++i) expected.push_back("E" + std::to_string(i));
    };
    pass(0, 31, false);
    // Ids 32 to 62 are 31 numbered events; with the OtherEvent between 39 and 40 the pass is 32,
    // the default batch size, leaving 63 to 69 for the last.
    pass(32, 62, true);
    pass(63, 69, false);
    EXPECT_EQ(trace, expected);
    // Called for one pass only, with the single OtherEvent.
    EXPECT_EQ(typed_passes, (std::vector<int>{1}));
}

TEST(EventBus, DispatcherGoesOnAfterThrowingSubscribers) {
    EventBus bus;
    Recorder recorder(bus);
    auto thrower = bus.subscribe_all([](const Event&) { throw std::runtime_error("sub"); }, "Thrower");
    auto batch = bus.subscribe_batch([](const std::vector<const Event*>&) { throw std::logic_error("batch"); },
                                     "Batcher", 0);
    auto odd = bus.subscribe_batch([](const std::vector<const Event*>&) { throw 1; }, "OddBatcher", 0);
    std::string out = capture_stdout([&] {
        bus.start_async_processing();
        bus.publish(numbered(1));
        ASSERT_TRUE(recorder.wait_for_count(1));
        bus.publish(numbered(2));
        ASSERT_TRUE(recorder.wait_for_count(2));
        bus.stop_async_processing();
    });
    // Each event has a throwing ordinary subscriber and two throwing batch subscribers, yet both
    // reach the Recorder in order.
    EXPECT_EQ(recorder.ids(), (std::vector<int>{1, 2}));
    EXPECT_NE(out.find("[EventBus] Subscriber 'Thrower' threw: sub\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[EventBus] BatchSubscriber 'Batcher' threw: batch\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[EventBus] BatchSubscriber 'OddBatcher' threw unknown exception\n"), std::string::npos)
        << out;
}

TEST(EventBus, StopKeepsQueuedEventsAndStartDeliversThemAfterSynchronousOnes) {
    EventBus bus;
    Recorder recorder(bus);
    DispatcherGate gate(bus);
    bus.start_async_processing();
    bus.start_async_processing();  // a second start does nothing
    EXPECT_TRUE(bus.is_async_processing());
    gate.hold();
    for (int i = 0; i < 3; ++i) bus.publish(numbered(i));

    // The stop runs on another thread because the dispatcher is held; the spin waits until the
    // stop has begun, and only then is the gate released.
    std::thread stopper([&] { bus.stop_async_processing(); });
    while (bus.is_async_processing()) std::this_thread::yield();
    gate.release();
    stopper.join();
    bus.stop_async_processing();  // a second stop does nothing
    // The stop delivered none of the three queued events.
    EXPECT_TRUE(recorder.ids().empty());

    bus.publish(numbered(10));  // synchronous again
    EXPECT_EQ(recorder.ids(), (std::vector<int>{10}));

    bus.start_async_processing();
    ASSERT_TRUE(recorder.wait_for_count(4));
    bus.stop_async_processing();
    // Id 10 came synchronously while stopped; the restart delivers the kept 0, 1 and 2 after it.
    EXPECT_EQ(recorder.ids(), (std::vector<int>{10, 0, 1, 2}));
}

TEST(EventBus, StopWhileIdleReturnsAndRestartWorks) {
    EventBus bus;
    Recorder recorder(bus);
    // Twenty rounds check that every stop leaves the bus ready for another start.
    for (int round = 0; round < 20; ++round) {
        bus.start_async_processing();
        bus.publish(numbered(round));
        ASSERT_TRUE(recorder.wait_for_count(static_cast<std::size_t>(round) + 1));
        bus.stop_async_processing();  // dispatcher is waiting on an empty queue
        EXPECT_FALSE(bus.is_async_processing());
    }
}

TEST(EventBus, CallbacksMayPublishAndUnsubscribeThemselves) {
    EventBus bus;
    Recorder recorder(bus);
    std::unique_ptr<Subscription> self;
    std::atomic<int> self_calls{0};
    self = bus.subscribe<NumberedEvent>(
        [&](const NumberedEvent& e) {
            ++self_calls;
            // Unsubscribing from inside its own callback must not deadlock; the echo is published
            // on the dispatcher and queued.
            self->unsubscribe();
            bus.publish(numbered(e.id + 100));
        },
        "Self");
    bus.start_async_processing();
    bus.publish(numbered(1));
    ASSERT_TRUE(recorder.wait_for_count(2));
    bus.publish(numbered(2));
    ASSERT_TRUE(recorder.wait_for_count(3));
    bus.stop_async_processing();
    EXPECT_EQ(self_calls, 1);
    // Event 2 finds Self gone, so no 102 follows.
    EXPECT_EQ(recorder.ids(), (std::vector<int>{1, 101, 2}));
}

// A subscription dropped or made during a pass holds from the pass's next
// event on, whether a callback or another thread changed it.
TEST(EventBus, SubscriptionsChangedDuringAPassHoldFromItsNextEvent) {
    EventBus bus;
    Recorder recorder(bus);
    DispatcherGate gate(bus);
    std::mutex mutex;
    std::vector<int> dropped_saw, added_saw, late_saw;
    std::unique_ptr<Subscription> dropped = bus.subscribe<NumberedEvent>(
        [&](const NumberedEvent& e) {
            std::lock_guard lock(mutex);
            dropped_saw.push_back(e.id);
        },
        "Dropped");
    std::unique_ptr<Subscription> added, late;
    std::promise<void> at_four;
    std::promise<void> late_made;
    auto changer = bus.subscribe<NumberedEvent>(
        [&](const NumberedEvent& e) {
            // At event 2 one subscriber is dropped and another made while the dispatcher is
            // mid-pass.
            if (e.id == 2) {
                dropped->unsubscribe();
                added = bus.subscribe<NumberedEvent>(
                    [&](const NumberedEvent& seen) {
                        std::lock_guard lock(mutex);
                        added_saw.push_back(seen.id);
                    },
                    "Added");
            }
            if (e.id == 4) {
                // Another thread subscribes while this event is delivered.
                at_four.set_value();
                // Delivery of event 4 blocks until the main thread has subscribed Late.
                late_made.get_future().wait();
            }
        },
        "Changer");
    bus.start_async_processing();
    gate.hold();
    for (int i = 1; i <= 6; ++i) bus.publish(numbered(i));
    gate.release();  // the six are taken in one pass
    at_four.get_future().wait();
    late = bus.subscribe<NumberedEvent>(
        [&](const NumberedEvent& seen) {
            std::lock_guard lock(mutex);
            late_saw.push_back(seen.id);
        },
        "Late");
    late_made.set_value();
    ASSERT_TRUE(recorder.wait_for_count(6));
    bus.stop_async_processing();

    // Subscribers of one event are called in no set order: the dropped one
    // may or may not have seen the event that dropped it, never one after.
    ASSERT_FALSE(dropped_saw.empty());
    EXPECT_EQ(dropped_saw.front(), 1);
    EXPECT_LE(dropped_saw.back(), 2);
    // Added, made during event 2, sees the pass from 3 on.
    EXPECT_EQ(added_saw, (std::vector<int>{3, 4, 5, 6}));
    // Late, made while event 4 was delivered, sees 5 and 6.
    EXPECT_EQ(late_saw, (std::vector<int>{5, 6}));
}

// What callbacks publish on the dispatcher is queued when their pass ends:
// in publish order, behind what was queued before, and still queued, not
// lost, when a stop comes during the pass (events published after the stop
// are delivered at once, as on any thread).
TEST(EventBus, EventsPublishedOnTheDispatcherAreQueuedInOrderAndSurviveAStop) {
    EventBus bus;
    Recorder recorder(bus);
    DispatcherGate gate(bus);
    std::promise<void> in_one;
    std::promise<void> stopped;
    std::shared_future<void> stop_done = stopped.get_future().share();
    auto echo = bus.subscribe<NumberedEvent>(
        [&, stop_done](const NumberedEvent& e) {
            // The echoes are not echoed again, so each event adds at most two.
            if (e.id >= 100) return;
            if (e.id == 1) {
                in_one.set_value();
                // Event 1's callback blocks until the stop has begun, so its echoes are published
                // after it.
                stop_done.wait();
            }
            bus.publish(numbered(e.id + 100));
            bus.publish(numbered(e.id + 200));
        },
        "Echo");
    bus.start_async_processing();
    gate.hold();
    for (int i = 0; i < 3; ++i) bus.publish(numbered(i));
    gate.release();
    in_one.get_future().wait();
    std::thread stopper([&] { bus.stop_async_processing(); });
    while (bus.is_async_processing()) std::this_thread::yield();
    stopped.set_value();
    stopper.join();
    // Subscribers of one event come in no set order: the echoes are checked apart.
    auto echoes = [&] {
        std::vector<int> out;
        for (int id : recorder.ids()) {
            if (id >= 100) out.push_back(id);
        }
        return out;
    };
    // 100 and 200 came while the dispatcher ran: queued, not yet delivered.
    EXPECT_EQ(echoes(), (std::vector<int>{101, 201, 102, 202}));

    // Trace: 0's echoes 100 and 200 were queued at the pass's end; 101, 201, 102 and 202 came
    // after the stop and were delivered at once, so the restart has exactly 100 and 200 left: nine
    // ids in all.
    bus.start_async_processing();
    ASSERT_TRUE(recorder.wait_for_count(9));
    bus.stop_async_processing();
    EXPECT_EQ(echoes(), (std::vector<int>{101, 201, 102, 202, 100, 200}));
    // One gate event, three numbered and six echoes.
    EXPECT_EQ(bus.get_published_count(), 1u + 3u + 6u);
}

TEST(EventBus, StartOrStopFromACallbackIsRefusedNotDeadlocked) {
    EventBus bus;
    Recorder recorder(bus);
    auto stopper = bus.subscribe<OtherEvent>(
        [&](const OtherEvent&) {
            bus.stop_async_processing();
            // Both calls come from the dispatcher's own callback; the test expects the stop to be
            // refused with a log line and the dispatcher still running.
            bus.start_async_processing();
        },
        "Stopper");
    std::string out = capture_stdout([&] {
        bus.start_async_processing();
        bus.publish(std::make_unique<OtherEvent>(0));
        bus.publish(numbered(1));
        ASSERT_TRUE(recorder.wait_for_count(1));
        EXPECT_TRUE(bus.is_async_processing());
        bus.stop_async_processing();
    });
    EXPECT_NE(out.find("stop_async_processing called from a subscriber; ignored"), std::string::npos) << out;
}

TEST(EventBus, ManyPublishersKeepTheirOwnOrderWhileSubscribersChange) {
    constexpr int kPublishers = 4;
    constexpr int kEach = 2000;
    EventBus bus;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kPublishers);
    auto sub = bus.subscribe<NumberedEvent>(
        [&](const NumberedEvent& e) {
            std::lock_guard lock(mutex);
            // The publisher is id / kEach and the sequence id % kEach; for id 4001, publisher 2,
            // position 1.
            seen[e.id / kEach].push_back(e.id % kEach);
        },
        "PerPublisher");
    bus.start_async_processing();
    std::atomic<bool> done{false};
    // Each loop makes and at once destroys two subscriptions, changing the lists while events are
    // dispatched.
    std::thread churn([&] {
        while (!done) {
            auto s = bus.subscribe_all([](const Event&) {}, "Churn");
            auto b = bus.subscribe_batch([](const std::vector<const Event*>&) {}, "ChurnBatch", 0);
        }
    });
    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&bus, p] {
            // Priority i % 3 includes 0, so a dropped event would show here; the test expects
            // none.
            for (int i = 0; i < kEach; ++i) bus.publish(numbered(p * kEach + i, i % 3));
        });
    }
    for (auto& t : publishers) t.join();
    // Nothing was dropped, so every event arrives; wait for the last ones.
    for (int spins = 0; spins < 30000; ++spins) {
        {
            std::lock_guard lock(mutex);
            std::size_t total = 0;
            for (auto& v : seen) total += v.size();
            if (total == static_cast<std::size_t>(kPublishers * kEach)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    churn.join();
    bus.stop_async_processing();
    EXPECT_EQ(bus.get_dropped_count(), 0u);
    EXPECT_EQ(bus.get_published_count(), static_cast<std::uint64_t>(kPublishers * kEach));
    std::vector<int> in_order(kEach);
    for (int i = 0; i < kEach; ++i) in_order[i] = i;
    // Events of one publisher keep its order despite four publishers sharing the queue.
    for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(seen[p], in_order) << "publisher " << p;
}

TEST(EventBus, DestroyingTheBusDropsQueuedEventsWithoutDelivering) {
    std::atomic<int> delivered{0};
    std::atomic<int> destroyed{0};
    struct Counted : NumberedEvent {
        Counted(int id, std::atomic<int>& d) : NumberedEvent(id), d(d) {}
        // Counts destructions, so the test can tell events destroyed undelivered from events still
        // alive.
        ~Counted() override { ++d; }
        std::atomic<int>& d;
    };
    std::unique_ptr<Subscription> sub;
    {
        EventBus bus;
        DispatcherGate gate(bus);
        sub = bus.subscribe<NumberedEvent>([&](const NumberedEvent&) { ++delivered; }, "Count");
        bus.start_async_processing();
        gate.hold();
        for (int i = 0; i < 5; ++i) bus.publish(std::make_unique<Counted>(i, destroyed));
        std::thread stopper([&] { bus.stop_async_processing(); });
        while (bus.is_async_processing()) std::this_thread::yield();
        gate.release();
        stopper.join();
        // The subscription goes before the bus it was made on.
        sub.reset();
        // Events stopped on and left queued are not counted as drops.
        EXPECT_EQ(bus.get_dropped_count(), 0u);
    }
    EXPECT_EQ(delivered, 0);
    // All five were destroyed with the bus, none delivered.
    EXPECT_EQ(destroyed, 5);
}

// A shutdown's bound on a backlog of one type: what the dispatcher can deliver
// within it is delivered, what is still queued once it passes is destroyed
// undelivered and counted, and events of other types are left alone.
TEST(EventBus, DiscardQueuedDropsABacklogOfOneTypeOnceTheBoundPasses) {
    std::atomic<int> destroyed{0};
    struct Counted : NumberedEvent {
        Counted(int id, std::atomic<int>& d) : NumberedEvent(id), d(d) {}
        ~Counted() override { ++d; }
        std::atomic<int>& d;
    };
    EventBus bus;
    Recorder numbers(bus);
    std::atomic<int> others{0};
    auto other_sub = bus.subscribe<OtherEvent>([&](const OtherEvent&) { ++others; }, "Others");
    auto gate = std::make_unique<DispatcherGate>(bus);
    bus.start_async_processing();

    // A dispatcher that keeps up delivers everything before the bound.
    for (int i = 0; i < 100; ++i) bus.publish(numbered(i));
    // With the bound a minute off, a dispatcher that keeps up leaves nothing to discard, so the
    // count returned is 0.
    EXPECT_EQ(bus.discard_queued(NumberedEvent::get_static_type_id(),
                                 std::chrono::steady_clock::now() + std::chrono::minutes(1)),
              0u);
    // The queue holds none once the dispatcher has taken the last batch,
    // which it may still be delivering.
    ASSERT_TRUE(numbers.wait_for_count(100));
    EXPECT_EQ(numbers.ids().size(), 100u);

    // One held in a callback delivers nothing more: at the bound the backlog goes.
    gate->hold();
    for (int i = 0; i < 5000; ++i) {
        bus.publish(std::make_unique<Counted>(1000 + i, destroyed));
        // Ids 0, 100, and so on to 4900 give 50 OtherEvents among the 5000.
        if (i % 100 == 0) bus.publish(std::make_unique<OtherEvent>(i));
    }
    // A bound of now is already passed, so all 5000 held events are discarded and destroyed at
    // once.
    EXPECT_EQ(bus.discard_queued(NumberedEvent::get_static_type_id(), std::chrono::steady_clock::now()), 5000u);
    EXPECT_EQ(destroyed, 5000);
    gate.reset();  // releases the dispatcher
    bus.publish(numbered(9999));
    ASSERT_TRUE(numbers.wait_for_count(101));
    bus.stop_async_processing();
    EXPECT_EQ(numbers.ids().back(), 9999);
    EXPECT_EQ(numbers.ids().size(), 101u);
    // Discarding one type left all 50 OtherEvents to be delivered after the release.
    EXPECT_EQ(others, 50);
    // Discarded events do not add to the dropped count.
    EXPECT_EQ(bus.get_dropped_count(), 0u);

    // A stopped dispatcher delivers nothing meanwhile: nothing is waited for.
    DispatcherGate second_gate(bus);
    bus.start_async_processing();
    second_gate.hold();
    for (int i = 0; i < 3; ++i) bus.publish(numbered(i));
    std::thread stopper([&] { bus.stop_async_processing(); });
    while (bus.is_async_processing()) std::this_thread::yield();
    second_gate.release();
    stopper.join();
    // With the dispatcher stopped nothing can be delivered, so the hour's bound is not waited out
    // and all three go at once.
    EXPECT_EQ(bus.discard_queued(NumberedEvent::get_static_type_id(),
                                 std::chrono::steady_clock::now() + std::chrono::hours(1)),
              3u);
    EXPECT_EQ(numbers.ids().size(), 101u);
}

TEST(EventBus, BatchSizeSetting) {
    EventBus bus(0);
    EXPECT_EQ(bus.get_batch_size(), 32u);
    bus.set_batch_size(5);
    EXPECT_EQ(bus.get_batch_size(), 5u);
    // A batch size of 0, here and in the constructor, falls back to 32.
    bus.set_batch_size(0);
    EXPECT_EQ(bus.get_batch_size(), 32u);
    // get_instance returns the same bus on every call.
    EXPECT_EQ(&EventBus::get_instance(), &EventBus::get_instance());
}

}  // namespace
}  // namespace velmor::event_bus
