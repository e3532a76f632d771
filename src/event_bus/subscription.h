// Handle to one registration on the event bus. Whoever owns it decides how long
// the subscriber stays registered; the registration is removed exactly once,
// by unsubscribe() or by the destructor, whichever comes first.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace velmor::event_bus {

class Subscription {
public:
    Subscription(std::string subscriber_id, std::function<void()> unsubscribe_fn);
    Subscription(Subscription&& other) noexcept;
    // Removes this handle's own registration first when it is still active.
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Safe from any number of threads: only the call that clears the flag runs
    // the action. A delivery that already copied the callback may still run it
    // once after this returns.
    void unsubscribe();
    bool is_active() const { return active.load(std::memory_order_acquire); }
    const std::string& get_subscriber_id() const { return subscriber_id; }

private:
    std::string subscriber_id;
    std::function<void()> unsubscribe_fn;
    std::atomic<bool> active;
};

}  // namespace velmor::event_bus
