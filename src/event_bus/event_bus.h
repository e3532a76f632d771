// The in-process publish/subscribe channel between the causal graph and the
// analysis engines. Delivery is synchronous on the publisher's thread until the
// dispatcher thread is started; from then on events pass through a bounded
// queue that sheds priority-0 events first when full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event_bus/event.h"
#include "event_bus/event_queue.h"
#include "event_bus/event_subscriber.h"
#include "event_bus/subscription.h"
#include "logging/log_throttle.h"

namespace velmor::event_bus {

class EventBus {
public:
    using EventCallback = std::function<void(const Event&)>;
    using BatchCallback = std::function<void(const std::vector<const Event*>&)>;

    static constexpr std::size_t kDefaultBatchSize = 32;
    static constexpr std::size_t kMaxQueuedEvents = 100000;

    struct SubscriberInfo {
        std::string name;
        EventTypeId type_id;  // null: every event
        EventCallback callback;
    };

    struct BatchSubscriberInfo {
        std::string name;
        std::uint64_t type_filter;  // 0: every event, else a type id's address
        BatchCallback callback;
    };

    // The process-wide bus, built on first use.
    static EventBus& get_instance();

    // 0 stands for the default of 32 events per dispatcher pass.
    explicit EventBus(std::size_t batch_size = kDefaultBatchSize);
    // Stops the dispatcher; events still queued are destroyed undelivered.
    ~EventBus();

    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // From a callback on the dispatcher thread, the event is queued when the
    // callback's pass ends, after the events published before it on that thread.
    void publish(std::unique_ptr<Event> event);

    // Typed subscription: called only for events whose type id is T's and
    // which really are a T.
    template <typename T>
    std::unique_ptr<Subscription> subscribe(std::function<void(const T&)> handler, std::string name) {
        EventCallback wrapper = [handler = std::move(handler)](const Event& event) {
            // Nearly every delivery is of exactly T, which a comparison of the
            // class identities settles without dynamic_cast's walk of the
            // hierarchy; a subclass takes the full test.
            if (typeid(event) == typeid(T)) {
                handler(static_cast<const T&>(event));
            } else if (const T* typed = dynamic_cast<const T*>(&event)) {
                handler(*typed);
            }
        };
        return add_subscriber(std::move(name), T::get_static_type_id(), std::move(wrapper));
    }

    std::unique_ptr<Subscription> subscribe_all(EventCallback callback, std::string name);
    // The subscriber object must outlive the subscription.
    std::unique_ptr<Subscription> subscribe(EventSubscriber& subscriber);
    std::unique_ptr<Subscription> subscribe_batch(BatchCallback callback, std::string name,
                                                  std::uint64_t type_filter);

    // Neither may be called from a subscriber callback: the dispatcher cannot
    // join itself. Such calls are refused with a log line.
    void start_async_processing();
    void stop_async_processing();
    bool is_async_processing() const { return async_processing.load(); }

    // Lets the dispatcher deliver the queued events of one type until none is
    // left or the deadline passes, then removes those still queued and
    // destroys them undelivered; answers how many. For a shutdown that must
    // not wait out a backlog its publishers would recreate anyway. Without a
    // running dispatcher (or from a callback) nothing is delivered meanwhile,
    // so nothing is waited for.
    std::size_t discard_queued(EventTypeId type, std::chrono::steady_clock::time_point deadline);

    void set_batch_size(std::size_t size) { batch_size.store(size == 0 ? kDefaultBatchSize : size); }
    std::size_t get_batch_size() const { return batch_size.load(); }

    std::uint64_t get_published_count() const { return published_count.load(); }
    std::uint64_t get_dropped_count() const { return dropped_count.load(); }
    // Ordinary subscribers only; batch subscribers are not counted.
    std::size_t get_subscriber_count() const;

private:
    // What a delivery walks: built anew on every subscribe and unsubscribe, so
    // a delivery takes one reference instead of copying every subscriber's
    // name and callback; it also keeps the callbacks alive while they run.
    using SubscriberList = std::vector<std::shared_ptr<const SubscriberInfo>>;
    struct BatchSubscriberSnapshot {
        std::string name;
        BatchCallback callback;
        std::uint64_t type_filter;
    };

    std::unique_ptr<Subscription> add_subscriber(std::string name, EventTypeId type_id, EventCallback callback);
    // With subscribers_mutex held exclusively.
    void rebuild_subscriber_list();
    // Called with queue_mutex held; returns the refused or evicted event, if
    // any, for the caller to destroy after unlocking.
    std::unique_ptr<Event> enqueue_or_drop(std::unique_ptr<Event> event, bool& accepted);
    void dispatch_event(const Event& event);
    void dispatch_to(const SubscriberList& targets, const Event& event);
    void dispatch_batch(const std::vector<const Event*>& events);
    void process_events_async();
    std::string generate_subscriber_id();
    bool on_dispatcher_thread() const;

    mutable std::shared_mutex subscribers_mutex;
    std::unordered_map<std::string, std::shared_ptr<const SubscriberInfo>> subscribers;
    std::shared_ptr<const SubscriberList> subscriber_list = std::make_shared<const SubscriberList>();
    // Raised with every new subscriber_list, under the lock: the dispatcher
    // keeps the list it took for as long as this is unchanged, instead of
    // locking for every event.
    std::atomic<std::uint64_t> subscribers_version{0};
    std::unordered_map<std::string, BatchSubscriberInfo> batch_subscribers;

    EventQueue event_queue{kMaxQueuedEvents};
    // Events that callbacks published on the dispatcher thread during its pass,
    // in publish order; only that thread touches the list. They are queued
    // together under the lock the next pass takes anyway: one lock instead of
    // one per event (each fought over with the other publishers), and no
    // wake-up, since the dispatcher is the only waiter.
    std::vector<std::unique_ptr<Event>> published_by_dispatcher;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;

    // Serializes start and stop so that a restart never races the join of the
    // previous dispatcher thread. Never held while a callback runs.
    std::mutex lifecycle_mutex;
    std::thread dispatcher_thread;

    std::atomic<bool> async_processing{false};
    std::atomic<std::uint64_t> published_count{0};
    std::atomic<std::uint64_t> dropped_count{0};
    std::atomic<std::uint64_t> subscriber_counter{0};
    std::atomic<bool> has_batch_subscribers{false};
    std::atomic<std::size_t> batch_size;
    KeyedLogThrottle throw_log{LogThrottle::kDefaultIntervalNs};
};

}  // namespace velmor::event_bus
