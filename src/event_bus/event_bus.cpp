// Subscriber tables, publishing and the dispatcher loop of the event bus.
// Callbacks are always copied out under the shared lock and called after it is
// released, so a callback may publish, subscribe or drop its own subscription.
#include "event_bus/event_bus.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>

#include "logging/log_throttle.h"
#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::event_bus {

namespace {

constexpr const char* kComponent = "EventBus";

// The bus whose dispatcher loop runs on this thread, if any.
thread_local const EventBus* current_dispatcher = nullptr;

// Names and exception texts may carry outside text (process names, paths).
// A subscriber that throws on every event would write a line per event: each
// subscriber's line comes at most once a minute, the later ones counting the
// throws since the one before.
void log_throw(KeyedLogThrottle& throttle, const char* kind, const std::string& name, const char* reason) {
    const std::uint64_t count = throttle.occur(std::string(kind) + '\0' + name);
    if (count == 0) return;
    std::string message = std::string(kind) + " '" + util::log_safe(name) + "' threw";
    if (reason) {
        message += ": " + util::log_safe(reason);
    } else {
        message += " unknown exception";
    }
    if (count > 1) message += " (" + std::to_string(count) + " times since the last report)";
    Logger::log(LogLevel::WARN, kComponent, message);
}

}  // namespace

EventBus& EventBus::get_instance() {
    static EventBus bus(kDefaultBatchSize);
    return bus;
}

EventBus::EventBus(std::size_t batch_size) : batch_size(batch_size == 0 ? kDefaultBatchSize : batch_size) {}

EventBus::~EventBus() { stop_async_processing(); }

std::string EventBus::generate_subscriber_id() {
    const std::uint64_t seq = subscriber_counter.fetch_add(1);
    const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
    return "subscriber_" + std::to_string(seq) + "_" + std::to_string(mono);
}

std::unique_ptr<Subscription> EventBus::add_subscriber(std::string name, EventTypeId type_id,
                                                       EventCallback callback) {
    std::unique_lock lock(subscribers_mutex);
    std::string id = generate_subscriber_id();
    subscribers.emplace(id, std::make_shared<const SubscriberInfo>(
                                SubscriberInfo{std::move(name), type_id, std::move(callback)}));
    rebuild_subscriber_list();
    return std::make_unique<Subscription>(id, [this, id] {
        std::unique_lock guard(subscribers_mutex);
        subscribers.erase(id);
        rebuild_subscriber_list();
    });
}

void EventBus::rebuild_subscriber_list() {
    auto list = std::make_shared<SubscriberList>();
    list->reserve(subscribers.size());
    for (const auto& [id, info] : subscribers) list->push_back(info);
    subscriber_list = std::move(list);
    subscribers_version.fetch_add(1, std::memory_order_release);
}

std::unique_ptr<Subscription> EventBus::subscribe_all(EventCallback callback, std::string name) {
    return add_subscriber(std::move(name), nullptr, std::move(callback));
}

std::unique_ptr<Subscription> EventBus::subscribe(EventSubscriber& subscriber) {
    return subscribe_all([&subscriber](const Event& event) { subscriber.on_event(event); },
                         subscriber.get_subscriber_name());
}

std::unique_ptr<Subscription> EventBus::subscribe_batch(BatchCallback callback, std::string name,
                                                        std::uint64_t type_filter) {
    std::unique_lock lock(subscribers_mutex);
    std::string id = generate_subscriber_id();
    batch_subscribers.emplace(id, BatchSubscriberInfo{std::move(name), type_filter, std::move(callback)});
    has_batch_subscribers.store(true);
    return std::make_unique<Subscription>(id, [this, id] {
        std::unique_lock guard(subscribers_mutex);
        batch_subscribers.erase(id);
        has_batch_subscribers.store(!batch_subscribers.empty());
    });
}

std::size_t EventBus::get_subscriber_count() const {
    std::shared_lock lock(subscribers_mutex);
    return subscribers.size();
}

void EventBus::publish(std::unique_ptr<Event> event) {
    published_count.fetch_add(1);
    if (!event) return;
    if (!async_processing.load()) {
        dispatch_event(*event);
        return;
    }
    if (on_dispatcher_thread()) {
        published_by_dispatcher.push_back(std::move(event));
        return;
    }
    bool accepted = false;
    std::unique_ptr<Event> dropped;
    {
        std::lock_guard lock(queue_mutex);
        dropped = enqueue_or_drop(std::move(event), accepted);
    }
    if (accepted) queue_cv.notify_one();
    // A refused or evicted event is destroyed here, outside the queue lock.
}

std::unique_ptr<Event> EventBus::enqueue_or_drop(std::unique_ptr<Event> event, bool& accepted) {
    EventQueue::Admission admission = event_queue.push(std::move(event));
    accepted = admission.accepted;
    if (admission.dropped) dropped_count.fetch_add(1);
    return std::move(admission.dropped);
}

void EventBus::dispatch_event(const Event& event) {
    std::shared_ptr<const SubscriberList> targets;
    {
        std::shared_lock lock(subscribers_mutex);
        targets = subscriber_list;
    }
    dispatch_to(*targets, event);
}

void EventBus::dispatch_to(const SubscriberList& targets, const Event& event) {
    const EventTypeId type_id = event.get_type_id();
    for (const auto& target : targets) {
        if (target->type_id != nullptr && target->type_id != type_id) continue;
        try {
            target->callback(event);
        } catch (const std::exception& e) {
            log_throw(throw_log, "Subscriber", target->name, e.what());
        } catch (...) {
            log_throw(throw_log, "Subscriber", target->name, nullptr);
        }
    }
}

void EventBus::dispatch_batch(const std::vector<const Event*>& events) {
    std::vector<BatchSubscriberSnapshot> targets;
    {
        std::shared_lock lock(subscribers_mutex);
        targets.reserve(batch_subscribers.size());
        for (const auto& [id, info] : batch_subscribers) {
            targets.push_back(BatchSubscriberSnapshot{info.name, info.callback, info.type_filter});
        }
    }
    for (const auto& target : targets) {
        try {
            if (target.type_filter == 0) {
                target.callback(events);
                continue;
            }
            std::vector<const Event*> matching;
            for (const Event* event : events) {
                if (reinterpret_cast<std::uintptr_t>(event->get_type_id()) == target.type_filter) {
                    matching.push_back(event);
                }
            }
            if (!matching.empty()) target.callback(matching);
        } catch (const std::exception& e) {
            log_throw(throw_log, "BatchSubscriber", target.name, e.what());
        } catch (...) {
            log_throw(throw_log, "BatchSubscriber", target.name, nullptr);
        }
    }
}

bool EventBus::on_dispatcher_thread() const { return current_dispatcher == this; }

void EventBus::start_async_processing() {
    if (on_dispatcher_thread()) {
        Logger::log(LogLevel::WARN, kComponent, "start_async_processing called from a subscriber; ignored");
        return;
    }
    std::lock_guard life(lifecycle_mutex);
    bool expected = false;
    if (!async_processing.compare_exchange_strong(expected, true)) return;
    try {
        dispatcher_thread = std::thread([this] { process_events_async(); });
    } catch (const std::system_error& e) {
        async_processing.store(false);
        Logger::log(LogLevel::ERROR, kComponent, std::string("Failed to start dispatcher thread: ") + e.what());
    }
}

void EventBus::stop_async_processing() {
    if (on_dispatcher_thread()) {
        Logger::log(LogLevel::WARN, kComponent, "stop_async_processing called from a subscriber; ignored");
        return;
    }
    std::lock_guard life(lifecycle_mutex);
    bool changed = false;
    {
        // Changing the flag under the queue lock means the dispatcher either
        // sees it before waiting or is already waiting for the notify below.
        std::lock_guard lock(queue_mutex);
        bool expected = true;
        changed = async_processing.compare_exchange_strong(expected, false);
    }
    if (!changed) return;
    queue_cv.notify_all();
    if (dispatcher_thread.joinable()) dispatcher_thread.join();
}

std::size_t EventBus::discard_queued(EventTypeId type, std::chrono::steady_clock::time_point deadline) {
    // The queue is looked at every few milliseconds: a count needs a walk of
    // it under the publishers' lock, which a wake-up per delivery would cost
    // the dispatcher on every pass, not only at shutdown.
    constexpr auto kLook = std::chrono::milliseconds(10);
    const bool delivering = !on_dispatcher_thread();
    for (;;) {
        {
            std::lock_guard lock(queue_mutex);
            if (event_queue.count_of_type(type) == 0) return 0;
            if (!delivering || !async_processing.load()) break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, deadline - now));
    }
    std::vector<std::unique_ptr<Event>> removed;
    {
        std::lock_guard lock(queue_mutex);
        event_queue.take_of_type(type, removed);
    }
    return removed.size();  // destroyed here, outside the queue lock
}

void EventBus::process_events_async() {
    current_dispatcher = this;
    std::vector<std::unique_ptr<Event>> batch;
    std::vector<const Event*> views;
    std::vector<std::unique_ptr<Event>> refused;
    for (;;) {
        {
            std::unique_lock lock(queue_mutex);
            // What the last pass published is queued before anything else is
            // decided, so a stop leaves it queued like every other event.
            for (auto& event : published_by_dispatcher) {
                bool accepted = false;
                if (auto dropped = enqueue_or_drop(std::move(event), accepted)) refused.push_back(std::move(dropped));
            }
            published_by_dispatcher.clear();
            queue_cv.wait(lock, [this] { return !async_processing.load() || !event_queue.empty(); });
            // Events still queued stay for the next start.
            if (!async_processing.load()) break;
            const std::size_t limit = batch_size.load();
            while (batch.size() < limit) {
                std::unique_ptr<Event> event = event_queue.pop_front();
                if (!event) break;
                batch.push_back(std::move(event));
            }
        }
        refused.clear();  // outside the queue lock
        if (has_batch_subscribers.load()) {
            views.clear();
            for (const auto& event : batch) views.push_back(event.get());
            dispatch_batch(views);
        }
        // The subscribers are taken once a pass, and again only when a
        // subscription changed: a change made by a callback, or by another
        // thread before an event's delivery began, holds from the next event
        // on, as it would with a lock taken per event.
        std::shared_ptr<const SubscriberList> targets;
        std::uint64_t targets_version = 0;
        for (const auto& event : batch) {
            const std::uint64_t version = subscribers_version.load(std::memory_order_acquire);
            if (!targets || version != targets_version) {
                std::shared_lock lock(subscribers_mutex);
                targets = subscriber_list;
                targets_version = subscribers_version.load(std::memory_order_relaxed);
            }
            dispatch_to(*targets, *event);
        }
        batch.clear();
    }
    current_dispatcher = nullptr;
}

}  // namespace velmor::event_bus
