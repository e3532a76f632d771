// Folds bursts of like events (same category, source actor and operation)
// into one SummaryEvent each. A burst ends when a like event comes more than
// 500 ms after its first, or when the summarizer stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event_bus/event.h"
#include "normalization/unified_event.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::attention {

class SummaryEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(SummaryEvent)

public:
    SummaryEvent(normalization::SemanticCategory category, std::string actor, std::string operation,
                 std::uint32_t count, std::uint64_t first_ns, std::uint64_t last_ns)
        : event_bus::Event("Summarizer", event_bus::EventPriority::LOW),
          category(category),
          actor(std::move(actor)),
          operation(std::move(operation)),
          count(count),
          first_ns(first_ns),
          last_ns(last_ns) {}

    normalization::SemanticCategory category;
    std::string actor;
    std::string operation;
    std::uint32_t count;
    std::uint64_t first_ns;  // when the burst's first event arrived
    std::uint64_t last_ns;   // when the burst was closed
};

class Summarizer {
public:
    struct BufferKey {
        normalization::SemanticCategory category = normalization::SemanticCategory::ProcessSpawn;
        std::string actor;
        std::string operation;
        bool operator==(const BufferKey& other) const {
            return category == other.category && actor == other.actor && operation == other.operation;
        }
    };
    struct BufferKeyHash {
        std::size_t operator()(const BufferKey& key) const;
    };
    // An open burst is what its summary needs: when its first event arrived
    // and how many joined. No copy of the events is held: nothing reads one,
    // and copying and freeing a full event per arrival cost more than all the
    // scoring besides.
    struct Burst {
        std::uint64_t first_ns = 0;
        std::uint32_t count = 0;  // 0: no open burst
    };

    static constexpr std::uint64_t kBurstNs = 500'000'000ULL;

    explicit Summarizer(event_bus::EventBus& bus, const util::Clock& clock = util::SystemClock::instance());
    ~Summarizer();
    Summarizer(const Summarizer&) = delete;
    Summarizer& operator=(const Summarizer&) = delete;

    void start() {}
    void process_event(const normalization::UnifiedEvent& event);
    void check_expired_windows();
    void stop() { check_expired_windows(); }

    // Keys held and events in open bursts (tests of the bound).
    std::size_t key_count() const;
    std::size_t buffered_count() const;

private:
    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    // stop() runs on the main or health-check thread while the dispatcher may be
    // in process_event.
    mutable std::mutex mutex_;
    std::unordered_map<BufferKey, Burst, BufferKeyHash> buffers_;
    // A burst waits for a like event, so a process seen once would hold its
    // key for ever; reaching this many keys sweeps them.
    static constexpr std::size_t kKeySweepFloor = 4096;
    std::size_t sweep_at_keys_ = kKeySweepFloor;
    // Keys dropped by a sweep, kept (at most the floor's number) to hold the
    // next new keys: many processes come back after their key was dropped, and
    // allocating and freeing thousands of keys around each sweep would cost
    // more than the sweep itself.
    std::vector<std::unordered_map<BufferKey, Burst, BufferKeyHash>::node_type> spare_keys_;

    // Caller holds mutex_; closed bursts are appended to `out`, published
    // by the caller once the lock is released.
    void close_expired_locked(std::uint64_t now, std::vector<std::unique_ptr<SummaryEvent>>& out);
    void sweep_keys_locked(std::uint64_t now, std::vector<std::unique_ptr<SummaryEvent>>& out);
    void publish_all(std::vector<std::unique_ptr<SummaryEvent>>& events);
};

}  // namespace velmor::attention
