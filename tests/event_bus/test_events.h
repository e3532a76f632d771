// Small event classes and helpers shared by the bus tests: numbered events of
// any priority, a second event class, and a gate that holds the dispatcher
// inside a callback so a test can fill the queue deterministically.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "event_bus/event_bus.h"

namespace velmor::event_bus::testing {

class NumberedEvent : public Event {
    VELMOR_EVENT_TYPE(NumberedEvent)
public:
    explicit NumberedEvent(int id, EventPriority priority = EventPriority::NORMAL)
        : Event("Test", priority), id(id) {}
    int id;
};

class OtherEvent : public Event {
    VELMOR_EVENT_TYPE(OtherEvent)
public:
    explicit OtherEvent(int id) : Event("Other", EventPriority::NORMAL), id(id) {}
    int id;
};

// Keeps NumberedEvent's type id: its typed subscribers receive it too.
class DerivedNumberedEvent : public NumberedEvent {
public:
    using NumberedEvent::NumberedEvent;
};

class GateEvent : public Event {
    VELMOR_EVENT_TYPE(GateEvent)
public:
    GateEvent() : Event("Gate", EventPriority::HIGH) {}
};

inline std::unique_ptr<Event> numbered(int id, int priority = 1) {
    return std::make_unique<NumberedEvent>(id, static_cast<EventPriority>(priority));
}

// Holds the dispatcher inside the first GateEvent's callback until released.
class DispatcherGate {
public:
    explicit DispatcherGate(EventBus& bus) : bus_(bus), released_(release_.get_future().share()) {
        sub_ = bus.subscribe<GateEvent>(
            [this, released = released_](const GateEvent&) {
                entered_.set_value();
                released.wait();
            },
            "Gate");
    }
    ~DispatcherGate() { release(); }

    // Returns once the dispatcher is blocked in the gate with an empty queue.
    void hold() {
        bus_.publish(std::make_unique<GateEvent>());
        entered_.get_future().wait();
    }
    void release() {
        if (!released_set_) {
            released_set_ = true;
            release_.set_value();
        }
    }

private:
    EventBus& bus_;
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    bool released_set_ = false;
    std::unique_ptr<Subscription> sub_;
};

// Records the ids of delivered NumberedEvents and lets a test wait for them.
class Recorder {
public:
    explicit Recorder(EventBus& bus) {
        sub_ = bus.subscribe<NumberedEvent>(
            [this](const NumberedEvent& e) {
                std::lock_guard lock(mutex_);
                ids_.push_back(e.id);
                cv_.notify_all();
            },
            "Recorder");
    }
    // Bounded wait for another thread; false when it did not come.
    bool wait_for_count(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ids_.size() >= n; });
    }
    std::vector<int> ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> ids_;
    std::unique_ptr<Subscription> sub_;
};

}  // namespace velmor::event_bus::testing
