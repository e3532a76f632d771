// Tunes the process-wide scorer weights from user feedback on explanations,
// remembers what the reasoning engine predicted to measure calibration, and
// keeps the weights across runs in the learning file. Reached from the bus
// dispatcher, IPC and web workers, the orchestrator and the main thread at
// once: one mutex guards every piece of state, while the file write and the
// bus publish happen outside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "event_bus/event_bus.h"
#include "query/collaborators.h"
#include "reasoning/confidence_model.h"
#include "reasoning/feedback_manager.h"
#include "reasoning/reasoning_events.h"
#include "util/clock.h"

namespace velmor::learning {

class LearningEngine : public query::FeedbackSink {
public:
    static constexpr const char* kComponent = "LearningEngine";
    static constexpr float kUpdateRate = 0.01f;
    static constexpr std::size_t kMaxOutcomeHistory = 100;
    // Analysed targets whose prediction is remembered; the oldest written goes first.
    static constexpr std::size_t kMaxPredictions = 10000;

    // An empty learning_path turns loading and saving off.
    LearningEngine(event_bus::EventBus& bus, std::string learning_path,
                   const util::Clock& clock = util::SystemClock::instance());
    ~LearningEngine() override;
    LearningEngine(const LearningEngine&) = delete;
    LearningEngine& operator=(const LearningEngine&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    // Records it, adjusts the weights and saves them: whether they reached the
    // learning file (false, errno set, when they are held in memory only).
    bool add_feedback(const FeedbackRecord& record) override;
    void on_reasoning_complete(const reasoning::ReasoningCompleteEvent& event);

    ScorerWeights get_weights() const;
    // Refuses (WARN, nothing changes, false) weights that are not finite or
    // negative. Installed, whether they reached the learning file (false,
    // errno set, when they are in use but held in memory only).
    bool set_weights(const ScorerWeights& weights);
    // Defaults, and all feedback, predictions and history forgotten; no save, no event.
    void reset_to_defaults();
    float get_calibration_error() const;
    // Records the feedback manager holds.
    std::uint64_t get_feedback_count() const;

    // Announces the current weights against `old` with the feedback added since
    // the previous announcement.
    void publish_weight_update(const ScorerWeights& old);
    void load_from_disk();
    // Whether the file holds the weights (true when saving is off); false,
    // errno set, when it could not be written. The next save writes them.
    bool save_to_disk();
    void flush_to_disk() { save_to_disk(); }

    const std::string& learning_path() const { return learning_path_; }

private:
    // What a change hands to the publish outside the lock.
    struct Announcement {
        ScorerWeights old_weights;
        ScorerWeights new_weights;
        std::uint64_t feedback_count = 0;
    };
    // With mutex_ held: the current weights go to the scorer, and the pending
    // count is taken for the announcement. Pushing under the lock keeps the
    // scorer's last weights the engine's latest when two changes race.
    Announcement push_and_take_locked(const ScorerWeights& old);
    void publish(const Announcement& a);
    void remember_prediction_locked(std::uint64_t target, float prediction);

    event_bus::EventBus& bus_;
    const std::string learning_path_;
    const util::Clock& clock_;

    // Guards everything below it up to save_mutex_.
    mutable std::mutex mutex_;
    FeedbackManager feedback_;
    ConfidenceModel model_;
    std::uint64_t pending_feedback_ = 0;
    // Bumped by every change of the weights. A load applies what it read only
    // when the engine's weights are the ones last saved (or none was saved
    // yet) and no change came in while it read: a restart racing feedback
    // never brings back weights older than the engine's.
    std::uint64_t weights_version_ = 0;
    std::optional<std::uint64_t> saved_version_;
    // predictions: target → (value, place in prediction_order_), oldest written first.
    std::list<std::uint64_t> prediction_order_;
    std::unordered_map<std::uint64_t, std::pair<float, std::list<std::uint64_t>::iterator>> predictions_;
    std::deque<std::pair<float, float>> outcome_history_;  // (predicted, actual), oldest first

    // Serializes reading and writing the file. A save takes the state to write
    // only once it holds this, so a save that ends later never writes older
    // weights than one that ended before it. Taken before mutex_, never after.
    std::mutex save_mutex_;
    // The file found at load that must be kept aside before a save replaces
    // it, and why; empty when there is none.
    std::string unusable_problem_;

    // A delivery that copied the handler before stop() may still run it; the
    // gate lets stop() wait it out, so no call reaches a stopped or destroyed
    // engine.
    struct HandlerGate {
        std::mutex mutex;
        LearningEngine* engine = nullptr;
    };
    std::mutex lifecycle_mutex_;
    std::atomic<bool> running_{false};
    std::shared_ptr<HandlerGate> gate_;
    std::unique_ptr<event_bus::Subscription> subscription_;
};

}  // namespace velmor::learning
