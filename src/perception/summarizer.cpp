// Bursts of like events held until a like event comes too late to join them,
// or until the summarizer stops. Summaries are published only after the
// buffer lock is released.

#include "perception/summarizer.h"

#include <algorithm>
#include <functional>

#include "event_bus/event_bus.h"

namespace velmor::attention {

std::size_t Summarizer::BufferKeyHash::operator()(const BufferKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.actor);
    h ^= std::hash<std::string>{}(key.operation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::size_t>(key.category) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

namespace {

std::unique_ptr<SummaryEvent> summarizer_close_burst(const Summarizer::BufferKey& key, const Summarizer::Burst& burst,
                                                     std::uint64_t now) {
    return std::make_unique<SummaryEvent>(key.category, key.actor, key.operation, burst.count, burst.first_ns, now);
}

// A burst is over once more than the burst length has passed since its first
// event; exactly the burst length still joins it. A clock stepped back behind
// the first event ends nothing.
bool summarizer_burst_expired(std::uint64_t first_ns, std::uint64_t now) {
    return now > first_ns && now - first_ns > Summarizer::kBurstNs;
}

}  // namespace

Summarizer::Summarizer(event_bus::EventBus& bus, const util::Clock& clock) : bus_(bus), clock_(clock) {
    buffers_.max_load_factor(1.0f);
}

Summarizer::~Summarizer() {
    check_expired_windows();
    std::lock_guard lock(mutex_);
    buffers_.clear();
}

void Summarizer::process_event(const normalization::UnifiedEvent& event) {
    std::vector<std::unique_ptr<SummaryEvent>> closed;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t now = clock_.now_ns();
        BufferKey key{event.get_category(), event.get_source_actor().id, event.get_operation()};
        auto it = buffers_.find(key);
        if (it == buffers_.end()) {
            if (spare_keys_.empty()) {
                it = buffers_.emplace(std::move(key), Burst{}).first;
            } else {
                auto node = std::move(spare_keys_.back());
                spare_keys_.pop_back();
                node.key() = std::move(key);
                node.mapped() = Burst{};
                it = buffers_.insert(std::move(node)).position;
            }
        }
        Burst& burst = it->second;
        if (burst.count != 0 && summarizer_burst_expired(burst.first_ns, now)) {
            closed.push_back(summarizer_close_burst(it->first, burst, now));
            burst.count = 0;
        }
        // The event that closed a burst opens the next one.
        if (burst.count == 0) burst.first_ns = now;
        ++burst.count;
        if (buffers_.size() >= sweep_at_keys_) sweep_keys_locked(now, closed);
    }
    publish_all(closed);
}

void Summarizer::check_expired_windows() {
    std::vector<std::unique_ptr<SummaryEvent>> closed;
    {
        std::lock_guard lock(mutex_);
        close_expired_locked(clock_.now_ns(), closed);
    }
    publish_all(closed);
}

void Summarizer::close_expired_locked(std::uint64_t now, std::vector<std::unique_ptr<SummaryEvent>>& out) {
    for (auto& [key, burst] : buffers_) {
        if (burst.count == 0 || !summarizer_burst_expired(burst.first_ns, now)) continue;
        out.push_back(summarizer_close_burst(key, burst, now));
        burst.count = 0;
    }
}

void Summarizer::sweep_keys_locked(std::uint64_t now, std::vector<std::unique_ptr<SummaryEvent>>& out) {
    close_expired_locked(now, out);
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        if (it->second.count != 0) {
            ++it;
            continue;
        }
        auto node = buffers_.extract(it++);
        if (spare_keys_.size() < kKeySweepFloor) spare_keys_.push_back(std::move(node));
    }
    // The next sweep waits until the keys left have doubled (never below the
    // floor), so the walk costs a bounded amount per new key.
    sweep_at_keys_ = std::max(kKeySweepFloor, 2 * buffers_.size());
}

void Summarizer::publish_all(std::vector<std::unique_ptr<SummaryEvent>>& events) {
    for (auto& summary : events) bus_.publish(std::move(summary));
    events.clear();
}

std::size_t Summarizer::key_count() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
}

std::size_t Summarizer::buffered_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, burst] : buffers_) n += burst.count;
    return n;
}

}  // namespace velmor::attention
