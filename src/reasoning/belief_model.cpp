// Beliefs formed from patterns: formation, reinforcement, removal, merging,
// conflicts by opposite words, relatedness by shared patterns, coherence.
#include "reasoning/belief_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>

#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "reasoning/belief_model_events.h"
#include "util/json_escape.h"
#include "util/fixed_number.h"
#include "util/ascii.h"

namespace velmor::reasoning {

namespace {

constexpr const char* kBeliefModelComponent = "BeliefModel";

void model_log(const std::string& message) { Logger::log(LogLevel::INFO, kBeliefModelComponent, message); }

// Stability is logged as its numeric enum value.
std::string stability_text(BeliefStability stability) { return std::to_string(static_cast<int>(stability)); }

const std::unordered_map<std::string, std::string>& opposite_words() {
    // Built once, on first use. Each pair is entered both ways, so either word finds the other:
    // "hot" gives "cold" and "cold" gives "hot".
    static const std::unordered_map<std::string, std::string> table = [] {
        static const char* const pairs[][2] = {
            {"fast", "slow"},           {"high", "low"},           {"active", "inactive"},
            {"running", "stopped"},     {"healthy", "unhealthy"},  {"on", "off"},
            {"up", "down"},             {"hot", "cold"},           {"warm", "cool"},
            {"open", "closed"},         {"full", "empty"},         {"light", "heavy"},
            {"loud", "quiet"},          {"bright", "dim"},         {"clean", "dirty"},
            {"stable", "unstable"},     {"normal", "abnormal"},    {"optimal", "suboptimal"},
            {"efficient", "inefficient"}, {"saturated", "unsaturated"}, {"increasing", "decreasing"},
            {"rising", "falling"},      {"positive", "negative"},  {"success", "failure"},
        };
        std::unordered_map<std::string, std::string> words;
        for (const auto& pair : pairs) {
            words.emplace(pair[0], pair[1]);
            words.emplace(pair[1], pair[0]);
        }
        return words;
    }();
    return table;
}

std::string trim_copy(const std::string& text) {
    // Only space, tab, CR and LF are stripped; an all-blank string becomes empty.
    const char* const blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

struct ParsedDescription {
    std::string subject;
    std::string predicate;
    bool negated = false;
};

// "<subject> is|are [not ]<predicate>", matched case-sensitively.
bool parse_belief_description(const std::string& statement, ParsedDescription& out) {
    // " is " is tried first and wins even when " are " comes earlier. Only the first occurrence
    // splits: "x is y is z" gives subject "x" and predicate "y is z".
    std::string separator = " is ";
    auto at = statement.find(separator);
    if (at == std::string::npos) {
        separator = " are ";
        at = statement.find(separator);
        if (at == std::string::npos) return false;
    }
    // Both sides are lowercased after trimming, so later comparisons ignore letter case.
    out.subject = util::ascii_lower(trim_copy(statement.substr(0, at)));
    out.predicate = util::ascii_lower(trim_copy(statement.substr(at + separator.size())));
    out.negated = false;
    // Checked after lowercasing, so "Not" counts too. Only one leading "not " is removed: "not not
    // up" becomes negated "not up".
    if (out.predicate.size() >= 4 && out.predicate.compare(0, 4, "not ") == 0) {
        out.negated = true;
        out.predicate = trim_copy(out.predicate.substr(4));
    }
    // Fails when either side is empty, e.g. " is up" has no subject.
    return !out.subject.empty() && !out.predicate.empty();
}

// Removes a single occurrence; any further copies of the value stay.
void erase_first(std::vector<std::string>& list, const std::string& value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) list.erase(it);
}

}  // namespace

BeliefModel& BeliefModel::get_instance() {
    static BeliefModel instance;
    return instance;
}

// Only a reference to the clock is kept, so it must outlive the model.
BeliefModel::BeliefModel(const util::Clock& clock) : clock_(clock) { model_log("BeliefModel initialized"); }

BeliefModel::~BeliefModel() {
    model_log("BeliefModel shutting down. Total patterns integrated: " +
              std::to_string(total_patterns_integrated_.load()) +
              ", Total beliefs formed: " + std::to_string(total_beliefs_formed_.load()));
}

BeliefTime BeliefModel::now() const {
    return BeliefTime(std::chrono::microseconds(static_cast<std::int64_t>(clock_.now_ns() / 1000)));
}

void BeliefModel::integrate_patterns(const std::vector<Pattern>& patterns) {
    // Each pattern is handled, and locked, on its own, in order.
    for (const auto& pattern : patterns) integrate_pattern(pattern);
}

void BeliefModel::integrate_pattern(const Pattern& pattern) {
    Belief formed;
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Counted before the thresholds, so rejected patterns count as integrated too.
        total_patterns_integrated_.fetch_add(1);
        // Written with ! so a NaN confidence or support is rejected.
        if (!(pattern.confidence >= min_pattern_confidence_ && pattern.support >= min_pattern_support_)) return;

        // Linear scan on exact statement text; the first match in id order is reinforced instead
        // of a duplicate being formed.
        auto existing = std::find_if(beliefs_.begin(), beliefs_.end(),
                                     [&](const auto& entry) { return entry.second.statement == pattern.description; });
        if (existing != beliefs_.end()) {
            Belief& belief = existing->second;
            // The boost is a tenth of the pattern's confidence: 0.8 adds 0.08. No formation event
            // and no new decay entry follow.
            reinforce_locked(belief, 0.1f * pattern.confidence);
            // Appended even if the pattern is already listed, so a repeated pattern adds repeated
            // links.
            belief.supporting_pattern_ids.push_back(pattern.id);
            pattern_beliefs_[pattern.id].push_back(belief.id);
            return;
        }

        // The id is drawn under the same lock that stores it, so generate_belief_id's collision
        // check sees every stored belief.
        formed = form_belief_locked(pattern);
        beliefs_[formed.id] = formed;
        pattern_beliefs_[pattern.id].push_back(formed.id);
        total_beliefs_formed_.fetch_add(1);

        // Only tracked when a decay system is connected and auto decay is on; beliefs formed
        // otherwise never reach the decay system. The decay system is called with this model's
        // mutex_ held.
        if (decay_system_ != nullptr && auto_decay_) {
            BeliefInfo info;
            info.belief_id = formed.id;
            info.belief_type = "pattern_derived";
            info.initial_confidence = formed.confidence;
            info.current_confidence = formed.confidence;
            info.created_at = formed.formed_at;
            info.last_reinforced = formed.last_reinforced;
            decay_system_->add_belief(info);
        }
        if (formation_notifications_) bus = event_bus_;
    }
    // Publishing and logging happen after the lock is released.
    if (bus != nullptr) publish_formation(formed, pattern.id, bus);
    model_log("Formed belief: " + util::log_safe(formed.id) + " from pattern: " + util::log_safe(pattern.id));
}

bool BeliefModel::should_form_belief(const Pattern& pattern) const {
    std::lock_guard lock(mutex_);
    // The same test integrate_pattern applies.
    return pattern.confidence >= min_pattern_confidence_ && pattern.support >= min_pattern_support_;
}

// Both limits must hold at a level: confidence 0.95 with support 0.7 misses CORE on support and
// lands on ESTABLISHED.
BeliefStability BeliefModel::calculate_stability(const Pattern& pattern) const {
    const float c = pattern.confidence;
    const float s = pattern.support;
    if (c >= 0.9f && s >= 0.8f) return BeliefStability::CORE;
    if (c >= 0.7f && s >= 0.6f) return BeliefStability::ESTABLISHED;
    if (c >= 0.5f && s >= 0.4f) return BeliefStability::FORMING;
    return BeliefStability::TENTATIVE;
}

// Reads beliefs_ without locking; its only caller here, form_belief_locked, runs with mutex_ held.
std::string BeliefModel::generate_belief_id() const {
    const std::string prefix = "belief_" + std::to_string(clock_.now_ns() / 1'000'000) + "_";
    std::uniform_int_distribution<int> suffix(1000, 9999);
    int drawn = 1000;
    // Two beliefs formed within one millisecond may draw the same number;
    // storing the second would replace the first, so draw again.
    for (int attempt = 0; attempt < 32; ++attempt) {
        // A fresh random_device seeds a new generator on each attempt.
        std::random_device device;
        std::mt19937 generator(device());
        drawn = suffix(generator);
        std::string id = prefix + std::to_string(drawn);
        if (beliefs_.count(id) == 0) return id;
    }
    // A millisecond this crowded means a stopped clock: take any free number,
    // and when all 9000 are taken, number past them.
    for (int n = 1000; n <= 9999; ++n) {
        std::string id = prefix + std::to_string(n);
        if (beliefs_.count(id) == 0) return id;
    }
    // Keeps the last drawn number and adds a counting suffix, e.g. "..._4321_1", then "_2", until
    // one is free.
    for (std::uint64_t extra = 1;; ++extra) {
        std::string id = prefix + std::to_string(drawn) + "_" + std::to_string(extra);
        if (beliefs_.count(id) == 0) return id;
    }
}

// Builds the belief but does not store it; the confidence is copied from the pattern unclamped.
Belief BeliefModel::form_belief_locked(const Pattern& pattern) const {
    Belief belief;
    belief.id = generate_belief_id();
    belief.source_pattern_id = pattern.id;
    belief.statement = pattern.description;
    belief.confidence = pattern.confidence;
    belief.stability = calculate_stability(pattern);
    belief.formed_at = belief.last_reinforced = now();
    belief.supporting_pattern_ids = {pattern.id};
    belief.metadata = pattern.metadata;
    return belief;
}

// Returns a belief without storing it, linking it to the pattern or tracking its decay; its id was
// free when drawn but is not reserved.
Belief BeliefModel::form_belief_from_pattern(const Pattern& pattern) {
    std::lock_guard lock(mutex_);
    return form_belief_locked(pattern);
}

// Replaces any belief with the same id and counts it as formed; pattern_beliefs_ and the decay
// system are not updated.
void BeliefModel::add_belief(const Belief& belief) {
    std::lock_guard lock(mutex_);
    beliefs_[belief.id] = belief;
    total_beliefs_formed_.fetch_add(1);
    model_log("Added belief: " + util::log_safe(belief.id));
}

void BeliefModel::remove_belief_locked(std::map<std::string, Belief>::iterator it) {
    // Copied because the iterator, and the key it points to, are gone after the erase.
    const std::string id = it->first;
    // Unlinks the id from each supporting pattern's list so pattern_beliefs_ does not keep listing
    // it.
    for (const auto& pattern_id : it->second.supporting_pattern_ids) {
        auto listed = pattern_beliefs_.find(pattern_id);
        if (listed != pattern_beliefs_.end()) erase_first(listed->second, id);
    }
    beliefs_.erase(it);
    model_log("Removed belief: " + util::log_safe(id));
}

void BeliefModel::remove_belief(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(id);
    if (it != beliefs_.end()) remove_belief_locked(it);
}

// Each belief citing the pattern loses one link, and one left with no support is erased; it has no
// other pattern lists to clean since its support is empty.
void BeliefModel::remove_pattern_support(const std::string& pattern_id) {
    std::lock_guard lock(mutex_);
    auto listed = pattern_beliefs_.find(pattern_id);
    if (listed == pattern_beliefs_.end()) return;
    for (const auto& belief_id : listed->second) {
        auto it = beliefs_.find(belief_id);
        if (it == beliefs_.end()) continue;
        auto& support = it->second.supporting_pattern_ids;
        erase_first(support, pattern_id);
        if (support.empty()) {
            model_log("Removing belief with no support: " + util::log_safe(belief_id));
            beliefs_.erase(it);
        }
    }
    // The pattern's own list is erased last, after the loop that walks it.
    pattern_beliefs_.erase(listed);
}

// Confidence is clamped to [0, 1], so a negative amount lowers it. The decay system receives the
// same amount; there a zero or negative amount means its configured boost, so its copy can rise
// while this one falls.
void BeliefModel::reinforce_locked(Belief& belief, float amount) {
    // A non-finite amount becomes 0, and the call still counts as a reinforcement.
    if (!std::isfinite(amount)) amount = 0.0f;
    const float old_confidence = belief.confidence;
    float next = std::min(belief.confidence + amount, 1.0f);
    if (next < 0.0f) next = 0.0f;
    belief.confidence = next;
    belief.reinforcement_count += 1;
    belief.last_reinforced = now();
    // Sets stability by count whatever it was before: from the 11th reinforcement ESTABLISHED,
    // from the 21st CORE, so a belief formed as CORE reads ESTABLISHED from its 11th to its 20th.
    if (belief.reinforcement_count > 20)
        belief.stability = BeliefStability::CORE;
    else if (belief.reinforcement_count > 10)
        belief.stability = BeliefStability::ESTABLISHED;
    // Model first, decay system second: the decay system never calls back.
    if (decay_system_ != nullptr) decay_system_->reinforce_belief(belief.id, amount);
    model_log("Reinforced belief: " + util::log_safe(belief.id) + " from " + util::fixed_number(old_confidence, 6) + " to " +
              util::fixed_number(next, 6));
}

void BeliefModel::reinforce_belief(const std::string& id, float amount) {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(id);
    // An unknown id is ignored.
    if (it != beliefs_.end()) reinforce_locked(it->second, amount);
}

Belief BeliefModel::get_belief(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(id);
    // An unknown id gives a default Belief with an empty id.
    return it == beliefs_.end() ? Belief{} : it->second;
}

std::vector<Belief> BeliefModel::get_all_beliefs() const {
    std::lock_guard lock(mutex_);
    std::vector<Belief> out;
    out.reserve(beliefs_.size());
    for (const auto& [id, belief] : beliefs_) out.push_back(belief);
    return out;
}

std::vector<Belief> BeliefModel::get_beliefs_by_stability(BeliefStability stability) const {
    std::lock_guard lock(mutex_);
    std::vector<Belief> out;
    for (const auto& [id, belief] : beliefs_)
        if (belief.stability == stability) out.push_back(belief);
    return out;
}

std::vector<Belief> BeliefModel::get_core_beliefs() const { return get_beliefs_by_stability(BeliefStability::CORE); }

// Follows the pattern's list in order; an id listed twice is returned twice, and ids no longer
// stored are skipped.
std::vector<Belief> BeliefModel::get_beliefs_from_pattern(const std::string& pattern_id) const {
    std::lock_guard lock(mutex_);
    std::vector<Belief> out;
    auto listed = pattern_beliefs_.find(pattern_id);
    if (listed == pattern_beliefs_.end()) return out;
    for (const auto& belief_id : listed->second) {
        auto it = beliefs_.find(belief_id);
        if (it != beliefs_.end()) out.push_back(it->second);
    }
    return out;
}

std::vector<std::string> BeliefModel::get_patterns_for_belief(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(id);
    return it == beliefs_.end() ? std::vector<std::string>{} : it->second.supporting_pattern_ids;
}

std::size_t BeliefModel::get_belief_count() const {
    std::lock_guard lock(mutex_);
    return beliefs_.size();
}

void BeliefModel::update_belief_stability(const std::string& id, BeliefStability stability) {
    std::lock_guard lock(mutex_);
    auto it = beliefs_.find(id);
    if (it == beliefs_.end()) return;
    const BeliefStability old_stability = it->second.stability;
    it->second.stability = stability;
    // Also stamps last_reinforced; the reinforcement count and the decay system stay untouched.
    it->second.last_reinforced = now();
    model_log("Updated stability for belief: " + util::log_safe(id) + " from " + stability_text(old_stability) +
              " to " + stability_text(stability));
}

void BeliefModel::merge_beliefs(const std::string& keep_id, const std::string& merge_id) {
    // Merging a belief into itself would end by removing it.
    if (keep_id == merge_id) return;
    std::lock_guard lock(mutex_);
    auto keep = beliefs_.find(keep_id);
    auto merge = beliefs_.find(merge_id);
    // Both beliefs must exist, or nothing changes.
    if (keep == beliefs_.end() || merge == beliefs_.end()) return;

    Belief& kept = keep->second;
    const Belief& merged = merge->second;
    // Links are appended without removing duplicates, so a pattern supporting both beliefs is
    // listed twice on the kept one.
    for (const auto& pattern_id : merged.supporting_pattern_ids) {
        kept.supporting_pattern_ids.push_back(pattern_id);
        pattern_beliefs_[pattern_id].push_back(keep_id);
    }
    // A plain average: 0.9 and 0.5 give 0.7.
    kept.confidence = std::clamp((kept.confidence + merged.confidence) / 2.0f, 0.0f, 1.0f);
    // std::max on the enum keeps the later value in its declared order.
    kept.stability = std::max(kept.stability, merged.stability);
    kept.last_reinforced = now();
    // merged refers into the map, so all of it is read above before this erase. The decay system
    // is not told.
    remove_belief_locked(merge);
    model_log("Merged beliefs: " + util::log_safe(merge_id) + " into " + util::log_safe(keep_id));
}

std::vector<Belief> BeliefModel::get_conflicting_beliefs(const Belief& belief) const {
    std::vector<Belief> out;
    ParsedDescription given;
    // Parsing and the table lookup run before the lock; only the scan over stored beliefs needs
    // it. The given belief need not be stored, and its own id is skipped.
    if (!parse_belief_description(belief.statement, given)) return out;
    const auto& opposites = opposite_words();
    const auto opposite = opposites.find(given.predicate);

    std::lock_guard lock(mutex_);
    for (const auto& [id, other] : beliefs_) {
        if (id == belief.id) continue;
        ParsedDescription parsed;
        if (!parse_belief_description(other.statement, parsed) || parsed.subject != given.subject) continue;
        // Same subject plus either the same predicate with opposite negation ("door is open" and
        // "door is not open") or the opposite word with equal negation ("door is open" and "door
        // is closed"); "not open" against "closed" is not flagged.
        const bool negation_of_same = parsed.predicate == given.predicate && parsed.negated != given.negated;
        const bool opposite_word = opposite != opposites.end() && opposite->second == parsed.predicate &&
                                   parsed.negated == given.negated;
        if (negation_of_same || opposite_word) out.push_back(other);
    }
    return out;
}

// Related means sharing a supporting pattern; a belief found through two patterns, or listed
// twice, appears more than once.
std::vector<Belief> BeliefModel::get_related_beliefs(const Belief& belief) const {
    std::lock_guard lock(mutex_);
    std::vector<Belief> out;
    for (const auto& pattern_id : belief.supporting_pattern_ids) {
        auto listed = pattern_beliefs_.find(pattern_id);
        if (listed == pattern_beliefs_.end()) continue;
        for (const auto& belief_id : listed->second) {
            if (belief_id == belief.id) continue;
            auto it = beliefs_.find(belief_id);
            if (it != beliefs_.end()) out.push_back(it->second);
        }
    }
    return out;
}

float BeliefModel::calculate_belief_coherence() const {
    std::lock_guard lock(mutex_);
    // No beliefs gives 1; beliefs with none at ESTABLISHED or above, by enum order, give 0.5.
    if (beliefs_.empty()) return 1.0f;
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& [id, belief] : beliefs_) {
        if (belief.stability >= BeliefStability::ESTABLISHED) {
            sum += belief.confidence;
            ++count;
        }
    }
    return count == 0 ? 0.5f : static_cast<float>(sum / static_cast<double>(count));
}

void BeliefModel::publish_formation(const Belief& belief, const std::string& pattern_id, event_bus::EventBus* bus) {
    try {
        // Only std::exception errors are caught, and the failure is logged as a warning.
        bus->publish(std::make_unique<BeliefFormationEvent>(belief, pattern_id));
    } catch (const std::exception& e) {
        Logger::log(LogLevel::WARN, kBeliefModelComponent,
                    std::string("Failed to publish belief formation event: ") + util::log_safe(e.what()));
    }
}

void BeliefModel::set_decay_system(BeliefDecaySystem* decay_system) {
    std::lock_guard lock(mutex_);
    // Only the pointer is kept. The model calls it while holding its own mutex_, so the lock order
    // is always model first, then decay system.
    decay_system_ = decay_system;
    if (decay_system != nullptr) model_log("Decay system connected to BeliefModel");
}

void BeliefModel::set_event_bus(event_bus::EventBus* bus) {
    std::lock_guard lock(mutex_);
    event_bus_ = bus;
    if (bus != nullptr) model_log("Event bus connected to BeliefModel");
}

void BeliefModel::enable_auto_decay(bool enable) {
    std::lock_guard lock(mutex_);
    auto_decay_ = enable;
    model_log(std::string("Auto decay ") + (enable ? "enabled" : "disabled"));
}

void BeliefModel::enable_formation_notifications(bool enable) {
    std::lock_guard lock(mutex_);
    formation_notifications_ = enable;
    model_log(std::string("Formation notifications ") + (enable ? "enabled" : "disabled"));
}

void BeliefModel::set_min_pattern_confidence(float value) {
    std::lock_guard lock(mutex_);
    // Not range-checked; a NaN value rejects every pattern, since comparisons with NaN are false.
    min_pattern_confidence_ = value;
}

void BeliefModel::set_min_pattern_support(float value) {
    std::lock_guard lock(mutex_);
    min_pattern_support_ = value;
}

void BeliefModel::set_stability_threshold(BeliefStability threshold) {
    std::lock_guard lock(mutex_);
    stability_threshold_ = threshold;
}

}  // namespace velmor::reasoning
