/*
 * Learns scorer weights from user feedback and keeps them in a file. start loads the file, pushes
 * the weights into the global Scorer and subscribes to reasoning results, which record the
 * predicted weight of each analysed target. add_feedback pairs a verdict with that prediction,
 * updates the model, pushes and announces the new weights, then saves. mutex_ guards the model,
 * feedback, predictions, history and version; save_mutex_ serialises file reads and writes;
 * lifecycle_mutex_ orders start and stop. weights_version_ and saved_version_ let a load ignore
 * file values older than an in-memory change.
 */
#include "reasoning/learning_engine.h"

#include <cerrno>
#include <cstring>

#include "logging/logging.h"
#include "query/scorer.h"
#include "reasoning/learning_file.h"
#include "reasoning/weight_update_event.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/guarded_json.h"
#include "util/json_escape.h"

namespace velmor::learning {

namespace {

// Writes into the static Scorer so queries score with the learned weights.
void push_learned_weights(const ScorerWeights& w) {
    query::Scorer::set_weights(w.w1_temporal, w.w2_hold, w.w3_resource, w.lambda);
}

std::string join_learning_keys(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& k : keys) {
        if (!out.empty()) out += ", ";
        out += k;
    }
    return out;
}

}  // namespace

LearningEngine::LearningEngine(event_bus::EventBus& bus, std::string learning_path, const util::Clock& clock)
    : bus_(bus), learning_path_(std::move(learning_path)), clock_(clock) {}

LearningEngine::~LearningEngine() { stop(); }

void LearningEngine::start() {
    std::lock_guard life(lifecycle_mutex_);
    // A second start returns here without reloading or subscribing again.
    if (running_.exchange(true)) return;
    load_from_disk();
    {
        std::lock_guard lock(mutex_);
        push_learned_weights(model_.get_weights());
    }
    // The handler captures the shared gate, not this. stop clears gate->engine under the gate
    // mutex, so a delivery after stop does nothing, and one already running finishes before stop
    // returns.
    auto gate = std::make_shared<HandlerGate>();
    gate->engine = this;
    gate_ = gate;
    subscription_ = bus_.subscribe<reasoning::ReasoningCompleteEvent>(
        [gate](const reasoning::ReasoningCompleteEvent& event) {
            std::lock_guard hold(gate->mutex);
            if (gate->engine != nullptr) gate->engine->on_reasoning_complete(event);
        },
        kComponent);
    Logger::log(LogLevel::INFO, kComponent, "Started");
}

void LearningEngine::stop() {
    std::lock_guard life(lifecycle_mutex_);
    if (!running_.exchange(false)) return;
    // Saved before unsubscribing.
    save_to_disk();
    subscription_.reset();
    if (gate_) {
        std::lock_guard hold(gate_->mutex);  // waits for a delivery already inside
        gate_->engine = nullptr;
    }
    gate_.reset();
    Logger::log(LogLevel::INFO, kComponent, "Stopped");
}

// The caller holds mutex_. The pending feedback count is taken and zeroed, so each piece of
// feedback is announced once.
LearningEngine::Announcement LearningEngine::push_and_take_locked(const ScorerWeights& old) {
    Announcement a{old, model_.get_weights(), pending_feedback_};
    pending_feedback_ = 0;
    push_learned_weights(a.new_weights);
    return a;
}

// Callers invoke this after releasing mutex_, so bus delivery never runs under it.
void LearningEngine::publish(const Announcement& a) {
    bus_.publish(std::make_unique<WeightUpdateEvent>(a.old_weights, a.new_weights, a.feedback_count, clock_.now_ns()));
}

bool LearningEngine::add_feedback(const FeedbackRecord& record) {
    Announcement a;
    {
        std::lock_guard lock(mutex_);
        feedback_.add_feedback(record);
        // Keyed by analysed targets, read with the id the user names as the real cause.
        const auto it = predictions_.find(record.true_root_cause_entity_id);
        // Without a remembered prediction, 0.5 is used. CORRECT maps to 1, INCORRECT to 0, and any
        // other verdict stays at 0.5.
        const float predicted = it == predictions_.end() ? 0.5f : it->second.first;
        float actual = 0.5f;
        if (record.verdict == FeedbackVerdict::CORRECT) actual = 1.0f;
        if (record.verdict == FeedbackVerdict::INCORRECT) actual = 0.0f;
        outcome_history_.emplace_back(predicted, actual);
        while (outcome_history_.size() > kMaxOutcomeHistory) outcome_history_.pop_front();
        ++pending_feedback_;
        const ScorerWeights old = model_.get_weights();
        // Bumping the version marks the in-memory weights as newer than the file for
        // load_from_disk.
        ++weights_version_;
        model_.update_weights(record.verdict, predicted, record.factor_temporal, record.factor_hold,
                              record.factor_resource, kUpdateRate);
        a = push_and_take_locked(old);
    }
    publish(a);
    // The weights have already changed and been announced even when the save fails and false is
    // returned.
    return save_to_disk();
}

// Re-remembering a target moves it to the back. The map holds its list iterator so the old entry
// is erased directly, and above kMaxPredictions the oldest targets are evicted first.
void LearningEngine::remember_prediction_locked(std::uint64_t target, float prediction) {
    const auto it = predictions_.find(target);
    if (it != predictions_.end()) {
        prediction_order_.erase(it->second.second);
        predictions_.erase(it);
    }
    prediction_order_.push_back(target);
    predictions_.emplace(target, std::make_pair(prediction, std::prev(prediction_order_.end())));
    while (predictions_.size() > kMaxPredictions) {
        predictions_.erase(prediction_order_.front());
        prediction_order_.pop_front();
    }
}

void LearningEngine::on_reasoning_complete(const reasoning::ReasoningCompleteEvent& event) {
    const reasoning::ReasoningResult& result = event.result;
    if (result.root_causes.empty()) return;  // includes every timed-out analysis
    // The prediction is the weight of the dependency node matching the first root cause, or 0 when
    // no node matches.
    const std::uint64_t cause = result.root_causes.front();
    float prediction = 0.0f;
    for (const reasoning::DependencyNode& node : result.dependency_graph.nodes) {
        if (node.entity_id == cause) {
            prediction = node.weight;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    remember_prediction_locked(event.entity_id, prediction);
}

ScorerWeights LearningEngine::get_weights() const {
    std::lock_guard lock(mutex_);
    return model_.get_weights();
}

bool LearningEngine::set_weights(const ScorerWeights& weights) {
    // Invalid weights leave everything unchanged: nothing is published or saved, and errno is set.
    if (!weights_usable(weights)) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Refused scorer weights: each must be a finite number of at least 0; weights unchanged");
        errno = EINVAL;
        return false;
    }
    Announcement a;
    {
        std::lock_guard lock(mutex_);
        const ScorerWeights old = model_.get_weights();
        ++weights_version_;
        model_.set_weights(weights);
        a = push_and_take_locked(old);
    }
    publish(a);
    return save_to_disk();
}

void LearningEngine::reset_to_defaults() {
    {
        std::lock_guard lock(mutex_);
        ++weights_version_;
        model_.reset_to_defaults();
        // Reset neither publishes an event nor saves the file.
        query::Scorer::reset_weights();
        feedback_.clear();
        pending_feedback_ = 0;
        predictions_.clear();
        prediction_order_.clear();
        outcome_history_.clear();
    }
    Logger::log(LogLevel::INFO, kComponent, "Reset to default weights");
}

float LearningEngine::get_calibration_error() const {
    std::vector<float> predicted;
    std::vector<float> actual;
    {
        std::lock_guard lock(mutex_);
        // An empty history gives 0. Otherwise the pairs are copied under the lock and the error is
        // computed outside it.
        if (outcome_history_.empty()) return 0.0f;
        predicted.reserve(outcome_history_.size());
        actual.reserve(outcome_history_.size());
        for (const auto& [p, a] : outcome_history_) {
            predicted.push_back(p);
            actual.push_back(a);
        }
    }
    return ConfidenceModel{}.get_calibration_error(predicted, actual);
}

std::uint64_t LearningEngine::get_feedback_count() const {
    std::lock_guard lock(mutex_);
    return feedback_.size();
}

// Unlike push_and_take_locked, this announces without pushing into the Scorer.
void LearningEngine::publish_weight_update(const ScorerWeights& old) {
    Announcement a;
    {
        std::lock_guard lock(mutex_);
        a = {old, model_.get_weights(), pending_feedback_};
        pending_feedback_ = 0;
    }
    publish(a);
}

void LearningEngine::load_from_disk() {
    if (learning_path_.empty()) return;
    std::lock_guard file(save_mutex_);
    const std::string shown = util::log_safe(learning_path_);
    std::uint64_t version_before = 0;
    {
        std::lock_guard lock(mutex_);
        // The version is taken before the unlocked read, so a change made during the read can be
        // detected.
        version_before = weights_version_;
    }
    LearningFileRead read;
    try {
        read = read_learning_file(learning_path_);
    } catch (const std::exception& e) {
        // Only out-of-memory is handled here; any other exception propagates.
        if (!util::is_out_of_memory(e)) throw;
        // As for any file that could not be used: the weights stay, and the
        // file is kept aside before the next save replaces it.
        Logger::log(LogLevel::ERROR, kComponent,
                    "Failed to read learning file " + shown + ": ran out of memory (" + util::log_safe(e.what()) + ")");
        unusable_problem_ = "Unusable learning file " + shown + " (it could not be read into memory)";
        return;
    }
    if (read.status == LearningFileRead::Status::MISSING) {
        Logger::log(LogLevel::INFO, kComponent, "No existing learning file, starting fresh");
        return;
    }
    if (read.status == LearningFileRead::Status::REFUSED) {
        Logger::log(LogLevel::WARN, kComponent, "Learning file " + shown + " " + read.refusal + ", not read");
        // A link, FIFO or folder is never moved; the next save's rename
        // replaces a link or FIFO without writing through it.
        if (read.regular_file) unusable_problem_ = "Unusable learning file " + shown + " (" + read.refusal + ")";
        Logger::log(LogLevel::INFO, kComponent, "No existing learning file, starting fresh");
        return;
    }
    // Keys without values fall back to defaults and are recorded, so the next save keeps the file
    // aside; a fully read file clears the record.
    if (!read.unreadable_keys.empty()) {
        const std::string keys = join_learning_keys(read.unreadable_keys);
        Logger::log(LogLevel::WARN, kComponent,
                    "Learning file " + shown + " has no readable value for " + keys + "; defaults used");
        unusable_problem_ = "Learning file " + shown + " lacked readable values for " + keys;
    } else {
        unusable_problem_.clear();
    }
    {
        std::lock_guard lock(mutex_);
        // A change not yet saved is newer than anything in the file.
        const bool file_current = !saved_version_ || *saved_version_ == weights_version_;
        // For example, version 3 before the read and a set_weights during it (version 4) discard
        // the file values. saved_version_ 2 against version 3 also means an unsaved change wins.
        if (weights_version_ == version_before && file_current) model_.set_weights(read.weights);
    }
    Logger::log(LogLevel::INFO, kComponent, "Loaded weights from " + shown);
}

bool LearningEngine::save_to_disk() {
    // With no path there is no persistence, and success is reported.
    if (learning_path_.empty()) return true;
    std::lock_guard file(save_mutex_);
    std::string text;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        // Text and version are a single snapshot under mutex_, written outside it. saved_version_
        // gets the snapshot's version, so a change made after it still counts as unsaved.
        text = format_learning_file(model_.get_weights(), feedback_.size());
        version = weights_version_;
    }
    // The user's only copy of what was there is kept aside in the same step
    // as the new text takes its place: a kill between the two leaves one of
    // them there.
    const bool keep_unusable = !unusable_problem_.empty();
    util::KeepReplaced keep{learning_path_ + ".bad-", kComponent, util::SystemClock::instance().now_ns()};
    util::AtomicWriteOptions options;
    options.keep_replaced = keep_unusable ? &keep : nullptr;
    if (!util::atomic_write_bytes(learning_path_, text.data(), text.size(), options)) {
        // The set-aside error takes precedence over errno.
        const int error = keep.error != 0 ? keep.error : errno;
        if (keep.error != 0)
            Logger::log(LogLevel::WARN, kComponent,
                        unusable_problem_ + "; could not keep it aside (" + std::strerror(keep.error) + ")");
        Logger::log(LogLevel::ERROR, kComponent, "Failed to write learning file: " + util::log_safe(learning_path_) +
                                                     (error != 0 ? std::string(": ") + std::strerror(error) : ""));
        errno = error;
        return false;
    }
    if (keep_unusable) {
        Logger::log(LogLevel::WARN, kComponent,
                    unusable_problem_ + (keep.kept.empty() ? std::string("; it is gone already")
                                                           : "; kept as " + util::log_safe(keep.kept)));
        // Cleared only after a successful write, so later saves do not keep another copy.
        unusable_problem_.clear();
    }
    std::lock_guard lock(mutex_);
    // Set only after a successful write, recording the snapshot's version.
    saved_version_ = version;
    return true;
}

}  // namespace velmor::learning
