// Move-only handle whose active flag guarantees the unsubscribe action runs at
// most once, whatever the number of calls, moves and threads involved.
#include "event_bus/subscription.h"

#include <utility>

namespace velmor::event_bus {

Subscription::Subscription(std::string subscriber_id, std::function<void()> unsubscribe_fn)
    : subscriber_id(std::move(subscriber_id)), unsubscribe_fn(std::move(unsubscribe_fn)), active(true) {}

Subscription::Subscription(Subscription&& other) noexcept
    : subscriber_id(std::move(other.subscriber_id)),
      unsubscribe_fn(std::move(other.unsubscribe_fn)),
      active(other.active.exchange(false, std::memory_order_acq_rel)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this == &other) return *this;
    unsubscribe();
    subscriber_id = std::move(other.subscriber_id);
    unsubscribe_fn = std::move(other.unsubscribe_fn);
    active.store(other.active.exchange(false, std::memory_order_acq_rel), std::memory_order_release);
    return *this;
}

Subscription::~Subscription() { unsubscribe(); }

void Subscription::unsubscribe() {
    bool expected = true;
    if (active.compare_exchange_strong(expected, false, std::memory_order_acq_rel) && unsubscribe_fn) {
        unsubscribe_fn();
    }
}

}  // namespace velmor::event_bus
