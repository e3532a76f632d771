// Per-process attention scores: the engine's life cycle, its event handler,
// eviction of quiet processes, the score queries and the settings. The
// priority table, the history file and the priority scoring live in their
// own files.

#include "perception/attention_engine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "event_bus/event_bus.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "logging/logging.h"
#include "perception/high_attention_event.h"

namespace velmor::attention {

namespace {

// Used both as the log component and as the subscription's name on the bus.
constexpr const char* kScoresComponent = "AttentionEngine";
constexpr std::uint64_t kScoresNsPerSecond = 1'000'000'000ULL;

// strtoull's rules: leading blanks and a sign accepted, stops at the first
// non-digit, at least one digit, a value past 64 bits fails.
bool scores_convert_u64(const char* text, std::uint64_t& out) {
    // strtoull sets errno only on failure, so a leftover ERANGE from an earlier call would
    // otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // end == text means no digit was read, as for "" or "abc". A leading minus is accepted and
    // wraps, so "-1" gives 2^64 - 1.
    if (end == text || errno == ERANGE) return false;
    out = value;
    return true;
}

// A float as a text stream prints it by default (six significant digits,
// fixed or exponent form, whichever is shorter), independent of the locale.
void scores_append_float(std::string& out, float value) {
    char buf[32];
    // Widened to double and cut to six significant digits: 0.85f prints as "0.85", not as the
    // double's longer expansion.
    const auto result = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::general, 6);
    out.append(buf, result.ptr);
}

std::string scores_float_text(float value) {
    std::string out;
    scores_append_float(out, value);
    return out;
}

// Largest first; NaN sorts after every number so the order stays a strict
// weak ordering whatever an event's confidence holds.
bool scores_higher(float a, float b) {
    // With a NaN first it is never higher, and with a NaN second any number is higher, so NaNs
    // collect at the end.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

void scores_refuse(const std::string& setting, float value, const char* kept) {
    // Only logs; each caller returns straight after, so nothing is stored.
    Logger::log(LogLevel::WARN, kScoresComponent,
                "Refusing non-finite " + setting + " " + scores_float_text(value) + "; keeping the current " + kept);
}

}  // namespace

std::uint64_t actor_id_key(const std::string& actor_id) {
    std::uint64_t key = 0;
    // "pid:42" gives 42. "pid:abc" fails the first parse, then the whole text fails too, giving 0.
    // "42abc" gives 42 because parsing stops at the first non-digit. "0" also gives 0, the
    // no-entity key.
    if (actor_id.rfind("pid:", 0) == 0 && scores_convert_u64(actor_id.c_str() + 4, key)) return key;
    if (scores_convert_u64(actor_id.c_str(), key)) return key;
    return 0;
}

std::vector<std::string> EntityScore::reasons() const {
    std::pair<const char*, float> terms[4] = {
        {"rarity", rarity}, {"confidence", confidence}, {"rate", rate}, {"recency", recency}};
    // Largest first, ties keeping the listed order (an insertion sort is
    // stable and, unlike std::stable_sort, needs no buffer).
    for (std::size_t i = 1; i < 4; ++i) {
        // Example: rarity 0.2, confidence 0.9, rate 0.9, recency 0.5 sorts to confidence, rate,
        // recency, rarity. Confidence stays ahead of rate because the tie does not swap.
        for (std::size_t j = i; j > 0 && scores_higher(terms[j].second, terms[j - 1].second); --j) {
            std::swap(terms[j], terms[j - 1]);
        }
    }
    std::vector<std::string> out;
    out.reserve(3);
    // Only the first three are formatted, so the weakest term never appears.
    for (std::size_t i = 0; i < 3; ++i) {
        std::string reason = terms[i].first;
        reason.push_back(':');
        scores_append_float(reason, terms[i].second);
        out.push_back(std::move(reason));
    }
    return out;
}

AttentionEngine::AttentionEngine(event_bus::EventBus& bus, const util::Clock& clock,
                                 std::uint64_t max_history_file_bytes)
    : bus_(bus),
      clock_(clock),
      rarity_tracker_(clock),
      summarizer_(bus, clock),
      history_file_({"AttentionEngine", "attention history", "Failed to save attention history"},
                    max_history_file_bytes) {
    entity_scores_.max_load_factor(1.0f);
}

// stop releases the subscription and stops the summarizer before the members they use are
// destroyed.
AttentionEngine::~AttentionEngine() { stop(); }

void AttentionEngine::start() {
    {
        std::lock_guard lock(lifecycle_mutex_);
        // A second start while running is a no-op, so the bus never gets two subscriptions.
        if (running_.load()) return;
        running_.store(true);
        summarizer_.start();
        subscription_ = bus_.subscribe<normalization::UnifiedEvent>(
            [this](const normalization::UnifiedEvent& event) { on_event(event); }, kScoresComponent);
    }
    Logger::log(LogLevel::INFO, kScoresComponent, "Started");
}

void AttentionEngine::stop() {
    std::unique_ptr<event_bus::Subscription> released;
    {
        std::lock_guard lock(lifecycle_mutex_);
        if (!running_.load()) return;
        running_.store(false);
        // The handle is moved out so it is destroyed after lifecycle_mutex_ is released.
        released = std::move(subscription_);
    }
    released.reset();
    // Flushing publishes the closed bursts, so it runs with no lock of ours held.
    summarizer_.stop();
    Logger::log(LogLevel::INFO, kScoresComponent, "Stopped");
}

void AttentionEngine::on_event(const normalization::UnifiedEvent& event) {
    // Outside INVESTIGATE mode an event is dropped whole. It is not counted for rarity, not
    // summarized and not scored.
    if (intelligence::PipelineGate::instance().load() != static_cast<std::uint8_t>(OperationalMode::INVESTIGATE)) {
        return;
    }
    // Recording comes before update_entity_score asks the tracker, so that lookup follows this
    // event.
    rarity_tracker_.record_event(event);
    summarizer_.process_event(event);
    const std::uint64_t key = actor_id_key(event.get_source_actor().id);
    // An event with no usable process id still feeds the tracker and the summarizer.
    if (key == 0) return;
    update_entity_score(key, event);
    // Each scored event is followed by an eviction pass under the exclusive lock, taken separately
    // from the scoring's lock.
    std::unique_lock lock(scores_mutex_);
    evict_old_entities();
}

void AttentionEngine::update_entity_score(std::uint64_t entity, const normalization::UnifiedEvent& event) {
    // The tracker has its own lock; asking it first keeps that lock out of
    // the scores' critical section.
    const auto [rarity, observations] = rarity_tracker_.rarity_and_count(event.get_category(), event.get_operation());
    std::unique_ptr<HighAttentionEvent> alert;
    {
        std::unique_lock lock(scores_mutex_);
        auto [it, inserted] = entity_scores_.try_emplace(entity);
        TrackedEntity& tracked = it->second;
        EntityScore& entry = tracked.score;
        const std::uint64_t now = clock_.now_ns();

        // A clock stepped back gives no negative age: the update counts as immediate.
        const std::uint64_t age_ns = now > entry.last_update_ns ? now - entry.last_update_ns : 0;
        // recency = 1 / (seconds since this entity's previous update + 1). Immediate gives 1 and 1
        // s gives 0.5. A new entry has last_update_ns 0, so its age is the whole clock value and
        // its recency is near 0.
        entry.recency = static_cast<float>(1.0 / (static_cast<double>(age_ns) / 1e9 + 1.0));
        entry.last_update_ns = now;
        if (inserted) {
            // The list iterator is stored so later updates move the entry without a search.
            // std::list iterators stay valid across splices.
            tracked.order = by_last_update_.emplace(by_last_update_.end(), now, entity);
            entity_count_.store(entity_scores_.size());
        } else {
            tracked.order->first = now;
        }
        place_by_update_time(tracked.order);

        entry.rarity = rarity;
        entry.confidence = event.confidence;
        // rate = 1 / (observations / 1000 + 1): 0 gives 1, 1000 gives 0.5, 3000 gives 0.25, so
        // common operations weigh less.
        entry.rate = static_cast<float>(1.0 / (static_cast<double>(observations) / 1000.0 + 1.0));
        // With the default weights and all four terms at 1 the score is 1.0, against a default
        // threshold of 0.85.
        entry.score = weights_.rarity * entry.rarity + weights_.confidence * entry.confidence +
                      weights_.rate * entry.rate + weights_.recency * entry.recency;

        if (entry.score >= alert_threshold_.load()) {
            // reasons() reads the entry, so the alert is built while the lock is held. It is
            // published only after the lock is released.
            alert = std::make_unique<HighAttentionEvent>(entity, entry.score, entry.reasons());
        }
    }
    if (alert) bus_.publish(std::move(alert));
}

void AttentionEngine::place_by_update_time(UpdateOrder::iterator entry) {
    // Moved to the back first, then walked forward only past strictly newer entries. With 10, 20,
    // 30 and an update stamped 15 after the clock stepped back, the walk stops before 20, giving
    // 10, 15, 20, 30. An equal time stays at the back.
    by_last_update_.splice(by_last_update_.end(), by_last_update_, entry);
    auto before = entry;
    while (before != by_last_update_.begin() && std::prev(before)->first > entry->first) --before;
    if (before != entry) by_last_update_.splice(before, by_last_update_, entry);
}

void AttentionEngine::evict_old_entities() {
    const std::uint64_t now = clock_.now_ns();
    const std::uint64_t window = window_ns_.load();
    // Floors at the epoch: a window longer than the time since 1970 evicts nothing.
    const std::uint64_t cutoff = now > window ? now - window : 0;
    // The comparison is strict, so an entity updated at exactly 100 s stays and one at 99 s goes.
    while (!by_last_update_.empty() && by_last_update_.front().first < cutoff) {
        entity_scores_.erase(by_last_update_.front().second);
        by_last_update_.pop_front();
    }
    // Kept as an atomic so entity_count() needs no lock.
    entity_count_.store(entity_scores_.size());
}

void AttentionEngine::run_scheduled_pass() {
    std::unique_lock lock(scores_mutex_);
    evict_old_entities();
}

std::vector<std::pair<std::uint64_t, float>> AttentionEngine::get_top_n(std::size_t n) const {
    std::vector<std::pair<std::uint64_t, float>> out;
    if (n == 0) return out;
    {
        // Only the copy happens under the shared lock; sorting runs after it is released.
        std::shared_lock lock(scores_mutex_);
        out.reserve(entity_scores_.size());
        for (const auto& [entity, tracked] : entity_scores_) out.emplace_back(entity, tracked.score.score);
    }
    // An n larger than the number of entities returns every entity, sorted.
    const std::size_t keep = std::min(n, out.size());
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                      [](const auto& a, const auto& b) { return scores_higher(a.second, b.second); });
    out.resize(keep);
    return out;
}

float AttentionEngine::get_attention_score(std::uint64_t entity) const {
    std::shared_lock lock(scores_mutex_);
    auto it = entity_scores_.find(entity);
    // An unknown entity reads as 0, the same as a known entity scored 0.
    return it == entity_scores_.end() ? 0.0f : it->second.score.score;
}

void AttentionEngine::check_high_attention(std::uint64_t entity, float score) {
    std::unique_ptr<HighAttentionEvent> alert;
    {
        std::shared_lock lock(scores_mutex_);
        auto it = entity_scores_.find(entity);
        // The caller's score is tested, not the stored one; the stored entry supplies only the
        // reasons. Written as !(>=), so a NaN score is also rejected.
        if (it == entity_scores_.end() || !(score >= alert_threshold_.load())) return;
        alert = std::make_unique<HighAttentionEvent>(entity, score, it->second.score.reasons());
    }
    bus_.publish(std::move(alert));
}

void AttentionEngine::set_weights(float rarity, float confidence, float rate, float recency) {
    const std::pair<const char*, float> given[4] = {{"attention_weight_rarity", rarity},
                                                    {"attention_weight_confidence", confidence},
                                                    {"attention_weight_rate", rate},
                                                    {"attention_weight_recency", recency}};
    // All four values are checked before any is stored, so one non-finite value refuses the whole
    // set.
    for (const auto& [name, value] : given) {
        if (!std::isfinite(value)) {
            scores_refuse(name, value, "weights");
            return;
        }
    }
    // Replaced under the scores lock, so update_entity_score always sees four weights from the
    // same call.
    std::unique_lock lock(scores_mutex_);
    weights_ = EntityWeights{rarity, confidence, rate, recency};
}

void AttentionEngine::set_attention_weights(float novelty, float uncertainty, float importance,
                                            float time_sensitivity) {
    const std::pair<const char*, float> given[4] = {{"attention weight novelty", novelty},
                                                    {"attention weight uncertainty", uncertainty},
                                                    {"attention weight importance", importance},
                                                    {"attention weight time_sensitivity", time_sensitivity}};
    // Same check before any store; a refusal leaves all four priority weights unchanged.
    for (const auto& [name, value] : given) {
        if (!std::isfinite(value)) {
            scores_refuse(name, value, "priority weights");
            return;
        }
    }
    weight_novelty_.store(novelty);
    weight_uncertainty_.store(uncertainty);
    weight_importance_.store(importance);
    weight_time_sensitivity_.store(time_sensitivity);
}

void AttentionEngine::set_alert_threshold(float threshold) {
    if (!std::isfinite(threshold)) {
        scores_refuse("attention_alert_threshold", threshold, "threshold");
        return;
    }
    alert_threshold_.store(threshold);
}

void AttentionEngine::set_window_seconds(std::uint64_t seconds) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // 300 s gives 300e9 ns, the default window. A count above max / 10^9 (about 1.8e10 s) would
    // overflow, so it becomes the maximum instead.
    set_window_ns(seconds > kMax / kScoresNsPerSecond ? kMax : seconds * kScoresNsPerSecond);
}

// Taken as given: a window of 0 puts the cutoff at now, so the next pass drops every entity
// updated before that instant.
void AttentionEngine::set_window_ns(std::uint64_t ns) { window_ns_.store(ns); }

}  // namespace velmor::attention
