// Admission and publish-order retrieval for the bus's bounded event queue.
#include "event_bus/event_queue.h"

#include <utility>

namespace velmor::event_bus {

void EventQueue::append(std::unique_ptr<Event> event) {
    auto& fifo = event->priority == EventPriority::LOW ? low_ : other_;
    fifo.push_back(Entry{next_seq_++, std::move(event)});
}

EventQueue::Admission EventQueue::push(std::unique_ptr<Event> event) {
    Admission result;
    if (size() < capacity_) {
        append(std::move(event));
        result.accepted = true;
        return result;
    }
    if (event->priority == EventPriority::LOW) {
        result.dropped = std::move(event);
        return result;
    }
    if (!low_.empty()) {
        result.dropped = std::move(low_.front().event);
        low_.pop_front();
    } else if (!other_.empty()) {
        // No priority-0 event is queued, so the front of the others is the
        // oldest event of all.
        result.dropped = std::move(other_.front().event);
        other_.pop_front();
    } else {
        // Zero capacity: nothing to evict and no room to take the event.
        result.dropped = std::move(event);
        return result;
    }
    append(std::move(event));
    result.accepted = true;
    return result;
}

std::unique_ptr<Event> EventQueue::pop_front() {
    std::deque<Entry>* from = nullptr;
    if (low_.empty()) {
        if (other_.empty()) return nullptr;
        from = &other_;
    } else if (other_.empty() || low_.front().seq < other_.front().seq) {
        from = &low_;
    } else {
        from = &other_;
    }
    std::unique_ptr<Event> event = std::move(from->front().event);
    from->pop_front();
    return event;
}

std::size_t EventQueue::count_of_type(EventTypeId type) const {
    std::size_t n = 0;
    for (const auto* fifo : {&low_, &other_}) {
        for (const Entry& entry : *fifo) n += entry.event->get_type_id() == type ? 1 : 0;
    }
    return n;
}

void EventQueue::take_of_type(EventTypeId type, std::vector<std::unique_ptr<Event>>& out) {
    // Both fifos stay ordered by stamp, so the oldest-first rules of pop_front
    // and of eviction keep holding for what remains.
    for (auto* fifo : {&low_, &other_}) {
        std::erase_if(*fifo, [&](Entry& entry) {
            if (entry.event->get_type_id() != type) return false;
            out.push_back(std::move(entry.event));
            return true;
        });
    }
}

void EventQueue::clear() {
    low_.clear();
    other_.clear();
}

}  // namespace velmor::event_bus
