// The bus's bounded queue of events waiting for the dispatcher. When full it
// refuses low-priority (0) events and lets higher priorities evict the oldest
// priority-0 event, or the oldest event when none is queued; admission is O(1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "event_bus/event.h"

namespace velmor::event_bus {

class EventQueue {
public:
    struct Admission {
        bool accepted = false;
        // The refused event, or the one evicted to make room; null when nothing
        // was dropped. Handed back so the caller can destroy it outside its lock.
        std::unique_ptr<Event> dropped;
    };

    explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

    Admission push(std::unique_ptr<Event> event);
    // The oldest queued event of any priority, or null when empty.
    std::unique_ptr<Event> pop_front();

    std::size_t size() const { return low_.size() + other_.size(); }
    bool empty() const { return low_.empty() && other_.empty(); }
    std::size_t capacity() const { return capacity_; }
    void clear();

    // Queued events whose type id is type.
    std::size_t count_of_type(EventTypeId type) const;
    // Moves every queued event whose type id is type into out; the others
    // keep their order.
    void take_of_type(EventTypeId type, std::vector<std::unique_ptr<Event>>& out);

private:
    struct Entry {
        std::uint64_t seq;
        std::unique_ptr<Event> event;
    };

    void append(std::unique_ptr<Event> event);

    // Priority-0 events and all others sit in two FIFOs stamped with one
    // publish sequence, so the oldest priority-0 event is low_.front() and the
    // oldest overall is whichever front has the smaller stamp.
    std::deque<Entry> low_;
    std::deque<Entry> other_;
    std::uint64_t next_seq_ = 0;
    std::size_t capacity_;
};

}  // namespace velmor::event_bus
