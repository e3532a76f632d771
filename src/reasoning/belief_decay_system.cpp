// Decay of tracked beliefs over time, by strategy, never below a floor.
#include "reasoning/belief_decay_system.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "reasoning/belief_model_events.h"
#include "util/json_escape.h"
#include "util/fixed_number.h"

namespace velmor::reasoning {

namespace {

constexpr const char* kDecayComponent = "BeliefDecaySystem";
// Used by start_auto_decay in place of a zero or negative interval, so the loop never calls
// apply_decay back to back without waiting.
constexpr std::chrono::milliseconds kZeroIntervalWait{1000};

void decay_log(LogLevel level, const std::string& message) { Logger::log(level, kDecayComponent, message); }

// Whole milliseconds from `from` to `to`; a clock set back counts as none.
std::int64_t whole_ms_between(BeliefTime from, BeliefTime to) {
    // BeliefTime counts microseconds, so dividing by 1000 truncates to whole milliseconds: 2,999
    // µs elapsed gives 2 ms.
    const auto us = (to - from).count();
    return us <= 0 ? 0 : us / 1000;
}

}  // namespace

// Function-local static, built on first call with the default clock and destroyed at program exit,
// when the destructor stops any auto-decay loop.
BeliefDecaySystem& BeliefDecaySystem::get_instance() {
    static BeliefDecaySystem instance;
    return instance;
}

// Only a reference to the clock is kept, so the clock must outlive this object.
BeliefDecaySystem::BeliefDecaySystem(const util::Clock& clock) : clock_(clock) {
    decay_log(LogLevel::INFO, "BeliefDecaySystem initialized");
}

BeliefDecaySystem::~BeliefDecaySystem() {
    // Stopped first so the loop thread, which calls apply_decay on this object, has ended or been
    // released before the members it uses are destroyed.
    stop_auto_decay();
    decay_log(LogLevel::INFO, "BeliefDecaySystem shutting down. Total decays: " +
                                  std::to_string(total_decays_applied_.load()) +
                                  ", Total reinforcements: " + std::to_string(total_reinforcements_.load()));
}

BeliefTime BeliefDecaySystem::now() const {
    // Integer division drops sub-microsecond parts: 1,500,999 ns becomes 1,500 µs.
    return BeliefTime(std::chrono::microseconds(static_cast<std::int64_t>(clock_.now_ns() / 1000)));
}

// The time is read before locking. Adding an id already tracked replaces its record: the type,
// reinforcement count and metadata come from the caller, while current confidence, both timestamps
// and the decay base are reset.
void BeliefDecaySystem::add_belief(const BeliefInfo& info) {
    const BeliefTime t = now();
    {
        std::lock_guard lock(mutex_);
        // operator[] inserts a default entry when the id is new.
        Tracked& tracked = beliefs_[info.belief_id];
        tracked.info = info;
        // The caller's current_confidence, created_at and last_reinforced are ignored; the decay
        // curve starts at the initial confidence, now.
        tracked.info.current_confidence = info.initial_confidence;
        tracked.info.created_at = t;
        tracked.info.last_reinforced = t;
        tracked.base_confidence = info.initial_confidence;
    }
    decay_log(LogLevel::INFO, "Added belief: " + util::log_safe(info.belief_id) +
                                  " with initial confidence: " + util::fixed_number(info.initial_confidence, 6));
}

void BeliefDecaySystem::remove_belief(const std::string& id) {
    {
        std::lock_guard lock(mutex_);
        // An unknown id erases nothing and logs nothing.
        if (beliefs_.erase(id) == 0) return;
    }
    decay_log(LogLevel::INFO, "Removed belief: " + util::log_safe(id));
}

BeliefInfo BeliefDecaySystem::get_belief(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(id);
    // Returns a copy; an unknown id gives a default record with an empty id and zero confidence.
    return it == beliefs_.end() ? BeliefInfo{} : it->second.info;
}

std::vector<BeliefInfo> BeliefDecaySystem::get_all_beliefs() const {
    std::lock_guard lock(mutex_);
    std::vector<BeliefInfo> out;
    out.reserve(beliefs_.size());
    // A snapshot copied under the lock, in the map's id order.
    for (const auto& [id, tracked] : beliefs_) out.push_back(tracked.info);
    return out;
}

std::vector<BeliefInfo> BeliefDecaySystem::get_beliefs_by_type(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<BeliefInfo> out;
    for (const auto& [id, tracked] : beliefs_)
        if (tracked.info.belief_type == type) out.push_back(tracked.info);
    return out;
}

std::size_t BeliefDecaySystem::get_belief_count() const {
    std::lock_guard lock(mutex_);
    return beliefs_.size();
}

void BeliefDecaySystem::reinforce_belief(const std::string& id, float amount) {
    float old_confidence = 0.0f;
    float new_confidence = 0.0f;
    {
        std::lock_guard lock(mutex_);
        auto it = beliefs_.find(id);
        // An unknown id is ignored and not counted as a reinforcement.
        if (it == beliefs_.end()) return;
        // Not a number is not above 0, so it falls to the boost too.
        const float boost = amount > 0.0f ? amount : config_.reinforcement_boost;
        BeliefInfo& info = it->second.info;
        old_confidence = info.current_confidence;
        // Capped at 1: 0.85 plus the default boost of 0.2 gives 1.0.
        new_confidence = std::min(info.current_confidence + boost, 1.0f);
        info.current_confidence = new_confidence;
        info.last_reinforced = now();
        info.reinforcement_count += 1;
        // The base and last_reinforced are reset together, so the next decay step measures time
        // from this moment and starts from the new value.
        it->second.base_confidence = new_confidence;
        total_reinforcements_.fetch_add(1);
    }
    decay_log(LogLevel::INFO, "Reinforced belief: " + util::log_safe(id) + " from " + util::fixed_number(old_confidence, 6) +
                                  " to " + util::fixed_number(new_confidence, 6));
}

void BeliefDecaySystem::reinforce_belief_batch(const std::vector<std::string>& ids) {
    // Passing 0 gives each id the configured boost. Each call takes and releases the lock on its
    // own, so other callers can interleave, and unknown ids are skipped.
    for (const auto& id : ids) reinforce_belief(id, 0.0f);
}

// Reads config_ only and changes nothing; it returns the confidence n intervals after
// last_reinforced, where n is the elapsed whole milliseconds divided by the interval and may be
// fractional.
float BeliefDecaySystem::decayed_from(float base, BeliefTime last_reinforced, BeliefTime at) const {
    // An interval of 0 would make every elapsed millisecond endless intervals
    // (and none of them 0/0): one millisecond is the shortest there is.
    const auto interval = static_cast<double>(std::max<std::uint64_t>(config_.interval_ms, 1));
    // Interval 3,600,000 ms with 5,400,000 ms elapsed gives n = 1.5.
    const double n = static_cast<double>(whole_ms_between(last_reinforced, at)) / interval;
    // Less than one full interval since the last reinforcement leaves the base as it is.
    if (n < 1.0) return base;

    const double c = base;
    const double rate = config_.decay_rate;
    double result = c;
    // With base 0.8, rate 0.1 and n = 1.5: LINEAR gives 0.65; EXPONENTIAL 0.8 × 0.9^1.5 ≈ 0.683;
    // STEP takes the rate once whatever n is, 0.7; PROPORTIONAL scales the rate by the base, 0.8 ×
    // 0.92^1.5 ≈ 0.706. A strategy value outside these four leaves the base unchanged.
    switch (config_.strategy) {
        case DecayStrategy::LINEAR: result = c - rate * n; break;
        case DecayStrategy::EXPONENTIAL: result = c * std::pow(1.0 - rate, n); break;
        case DecayStrategy::STEP: result = c - rate; break;
        case DecayStrategy::PROPORTIONAL: result = c * std::pow(1.0 - c * rate, n); break;
    }
    // Written so that a result that is not a number (a rate above 1 under a
    // fractional power) also lands on the floor instead of being stored.
    if (!(result >= config_.min_confidence)) result = config_.min_confidence;
    return static_cast<float>(result);
}

// Compares against the stored value, not the base, so a belief already at this value (at the
// floor, or inside its first interval) produces no note and no count.
void BeliefDecaySystem::decay_one(Tracked& tracked, BeliefTime at, std::vector<DecayNote>& notes) {
    BeliefInfo& info = tracked.info;
    const float next = decayed_from(tracked.base_confidence, info.last_reinforced, at);
    if (next == info.current_confidence) return;
    // Old and new values are kept so they can be published after mutex_ is released.
    notes.push_back({info.belief_id, info.current_confidence, next});
    info.current_confidence = next;
    total_decays_applied_.fetch_add(1);
}

void BeliefDecaySystem::apply_decay() {
    std::vector<DecayNote> notes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        // One timestamp for the whole pass, so every belief is measured against the same moment.
        const BeliefTime t = now();
        for (auto& [id, tracked] : beliefs_) decay_one(tracked, t, notes);
        // The bus pointer is copied under the lock; while notifications are off it stays null and
        // publish_decays does nothing.
        if (decay_notifications_) bus = event_bus_;
    }
    publish_decays(notes, bus);
}

void BeliefDecaySystem::apply_decay_to_belief(const std::string& id) {
    std::vector<DecayNote> notes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = beliefs_.find(id);
        // An unknown id returns before anything is published.
        if (it == beliefs_.end()) return;
        decay_one(it->second, now(), notes);
        if (decay_notifications_) bus = event_bus_;
    }
    publish_decays(notes, bus);
}

void BeliefDecaySystem::apply_decay_to_type(const std::string& type) {
    std::vector<DecayNote> notes;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        const BeliefTime t = now();
        for (auto& [id, tracked] : beliefs_)
            if (tracked.info.belief_type == type) decay_one(tracked, t, notes);
        if (decay_notifications_) bus = event_bus_;
    }
    publish_decays(notes, bus);
}

float BeliefDecaySystem::apply_decay_strategy(const BeliefInfo& info) const {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(info.belief_id);
    const float base = it == beliefs_.end() ? info.current_confidence : it->second.base_confidence;
    // Elapsed time is taken from the caller's last_reinforced, even for a tracked id whose stored
    // time may differ; a default record with a zero timestamp counts the whole span since the
    // clock's epoch.
    return decayed_from(base, info.last_reinforced, now());
}

void BeliefDecaySystem::publish_decays(const std::vector<DecayNote>& notes, event_bus::EventBus* bus) {
    // Each note becomes its own event, and only std::exception errors are caught, so one failing
    // publish costs just that event.
    if (bus == nullptr) return;
    for (const auto& note : notes) {
        try {
            bus->publish(std::make_unique<BeliefDecayEvent>(note.id, note.old_confidence, note.new_confidence));
        } catch (const std::exception& e) {
            decay_log(LogLevel::WARN, std::string("Failed to publish decay event: ") + util::log_safe(e.what()));
        }
    }
}

std::vector<BeliefInfo> BeliefDecaySystem::get_decayed_beliefs(float threshold) const {
    std::lock_guard lock(mutex_);
    std::vector<BeliefInfo> out;
    for (const auto& [id, tracked] : beliefs_)
        if (tracked.info.current_confidence < threshold) out.push_back(tracked.info);
    return out;
}

std::vector<BeliefInfo> BeliefDecaySystem::get_stale_beliefs(std::chrono::milliseconds age) const {
    std::lock_guard lock(mutex_);
    const BeliefTime t = now();
    std::vector<BeliefInfo> out;
    for (const auto& [id, tracked] : beliefs_)
        if (whole_ms_between(tracked.info.last_reinforced, t) > age.count()) out.push_back(tracked.info);
    return out;
}

float BeliefDecaySystem::calculate_average_confidence() const {
    std::lock_guard lock(mutex_);
    // No beliefs gives 0 rather than a division by zero.
    if (beliefs_.empty()) return 0.0f;
    double sum = 0.0;
    // Uses the stored confidences as last written by decay or reinforcement, without recomputing
    // them; the sum is kept in double.
    for (const auto& [id, tracked] : beliefs_) sum += tracked.info.current_confidence;
    return static_cast<float>(sum / static_cast<double>(beliefs_.size()));
}

void BeliefDecaySystem::set_decay_config(const DecayConfig& config) {
    {
        std::lock_guard lock(mutex_);
        // Values are not checked. Because every step recomputes from the stored base, a new rate
        // or strategy reshapes the whole curve since the last reinforcement and can raise an
        // already decayed confidence on the next pass.
        config_ = config;
    }
    decay_log(LogLevel::INFO, "Decay config updated. Strategy: " +
                                  std::to_string(static_cast<int>(config.strategy)) +
                                  ", Rate: " + util::fixed_number(config.decay_rate, 6));
}

DecayConfig BeliefDecaySystem::get_decay_config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void BeliefDecaySystem::set_event_bus(event_bus::EventBus* bus) {
    {
        std::lock_guard lock(mutex_);
        // Only the pointer is kept; null turns publishing off.
        event_bus_ = bus;
    }
    if (bus != nullptr) decay_log(LogLevel::INFO, "Event bus connected to BeliefDecaySystem");
}

void BeliefDecaySystem::enable_decay_notifications(bool enable) {
    {
        std::lock_guard lock(mutex_);
        decay_notifications_ = enable;
    }
    decay_log(LogLevel::INFO, std::string("Decay notifications ") + (enable ? "enabled" : "disabled"));
}

void BeliefDecaySystem::start_auto_decay(std::chrono::milliseconds interval) {
    // auto_decay_control_ is held for the whole start, so a concurrent stop or start waits until
    // the new thread exists. Any running loop is halted first.
    std::lock_guard control(auto_decay_control_);
    halt_auto_decay();
    {
        std::lock_guard wait_lock(auto_decay_wait_mutex_);
        // Set under the wait mutex together with the flag, which the loop reads under the same
        // mutex.
        auto_decay_interval_ms_ =
            interval.count() <= 0 ? static_cast<std::uint64_t>(kZeroIntervalWait.count())
                                  : static_cast<std::uint64_t>(interval.count());
        auto_decay_running_.store(true);
    }
    auto_decay_thread_ = std::thread([this] { auto_decay_loop(); });
    // Logs the interval as passed, so 0 shows as 0ms although the loop waits one second.
    decay_log(LogLevel::INFO, "Auto decay started with interval: " + std::to_string(interval.count()) + "ms");
}

void BeliefDecaySystem::stop_auto_decay() {
    std::lock_guard control(auto_decay_control_);
    halt_auto_decay();
}

void BeliefDecaySystem::halt_auto_decay() {
    bool was_running = false;
    {
        // Under the wait mutex, so the loop cannot miss the change between
        // testing the flag and starting to wait.
        std::lock_guard wait_lock(auto_decay_wait_mutex_);
        was_running = auto_decay_running_.exchange(false);
    }
    // Nothing was running: no notify, no join and no log.
    if (!was_running) return;
    // Wakes the loop from wait_for at once instead of after the rest of its interval.
    auto_decay_wake_.notify_all();
    if (auto_decay_thread_.joinable()) {
        // A decay subscriber on a synchronous bus runs on the loop's own
        // thread; that thread cannot join itself, and ends on its own once
        // it sees the flag cleared.
        if (auto_decay_thread_.get_id() == std::this_thread::get_id())
            auto_decay_thread_.detach();
        else
            auto_decay_thread_.join();
    }
    decay_log(LogLevel::INFO, "Auto decay stopped");
}

void BeliefDecaySystem::auto_decay_loop() {
    // The wait mutex is held except during apply_decay. Each pass waits a full interval before
    // decaying, so the first decay comes one interval after start.
    std::unique_lock lock(auto_decay_wait_mutex_);
    while (auto_decay_running_.load()) {
        const std::chrono::milliseconds wait(auto_decay_interval_ms_);
        // The predicate covers spurious wake-ups and ends the wait as soon as the flag is cleared.
        auto_decay_wake_.wait_for(lock, wait, [this] { return !auto_decay_running_.load(); });
        if (!auto_decay_running_.load()) break;
        // Released around apply_decay so halt_auto_decay can take the wait mutex and clear the
        // flag while a pass runs; the loop sees it at its next check.
        lock.unlock();
        apply_decay();
        lock.lock();
    }
}

}  // namespace velmor::reasoning
