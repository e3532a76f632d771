// Build, start, health check and stop of the analysis side, in the orders the
// daemon's start-up, supervision loop and shutdown give them.

#include "daemon/intelligence_stack.h"

#include "config/velmor_config.h"
#include "daemon/mode_rules.h"
#include "event_bus/event_bus.h"
#include "logging/logging.h"
#include "modes/adaptive_sampler.h"
#include "perception/high_attention_event.h"
#include "query/query_engine.h"

namespace velmor::daemon {

namespace {

constexpr const char* kStackComponent = "Daemon";
constexpr int kStrikesBeforeRestart = 3;

}  // namespace

IntelligenceStack::IntelligenceStack(TemporalGraph& graph, event_bus::EventBus& bus, const util::Clock& clock)
    : graph_(graph), bus_(bus), clock_(clock) {}

IntelligenceStack::~IntelligenceStack() {
    if (scheduler_) scheduler_->stop();
    if (attention_) attention_->stop();
    if (inference_) inference_->stop();
    mode_controller_.reset();
}

void IntelligenceStack::build(const VelmorConfig& config, AdaptiveSampler& sampler, ModeRules& rules,
                              query::QueryEngine& query) {
    bus_.start_async_processing();

    inference_ = std::make_unique<inference::InferenceEngine>(graph_, bus_, clock_);
    inference_->set_min_confidence(config.inference_min_confidence);

    attention_ = std::make_unique<attention::AttentionEngine>(bus_, clock_);
    attention_->set_weights(config.attention_weight_rarity, config.attention_weight_confidence,
                            config.attention_weight_rate, config.attention_weight_recency);
    attention_->set_alert_threshold(config.attention_alert_threshold);
    attention_->set_window_seconds(config.attention_window_seconds);
    attention_->set_attention_weights(config.attention_weight_novelty, config.attention_weight_uncertainty,
                                      config.attention_weight_importance, config.attention_weight_time_sensitivity);
    attention_->set_processing_capacity(config.attention_processing_capacity);
    attention_->set_backlog_threshold(config.attention_backlog_threshold);
    attention_->load_attention_history(config.attention_history_path);

    scheduler_ = std::make_shared<IntelligenceScheduler>();
    attention::AttentionEngine* engine = attention_.get();
    auto pass = [engine] { engine->run_scheduled_pass(); };
    scheduler_->start(pass, pass, config.intelligence_schedule_ms);
    scheduler_->set_mode(sampler.current_mode());
    sampler.register_callback([scheduler = scheduler_](OperationalMode mode) { scheduler->set_mode(mode); });

    patterns_view_ = std::make_unique<query::InferencePatterns>(*inference_);
    entities_view_ = std::make_unique<query::AttentionEntities>(*attention_);
    scheduler_view_ = std::make_unique<query::SchedulerHandle>(*scheduler_);

    mode_controller_ = bus_.subscribe<attention::HighAttentionEvent>(
        [&rules](const attention::HighAttentionEvent&) { rules.on_high_attention(); }, "ModeController");
    hand_to(query);
}

void IntelligenceStack::hand_to(query::QueryEngine& engine) {
    engine.inference_engine = patterns_view_.get();
    engine.attention_engine = entities_view_.get();
    engine.intelligence_scheduler = scheduler_view_.get();
}

void IntelligenceStack::start_engines() {
    if (inference_) inference_->start();
    if (attention_) attention_->start();
}

void IntelligenceStack::stop_scheduler() {
    if (scheduler_) scheduler_->stop();
}

void IntelligenceStack::shut_down(const std::string& attention_history_path, bool with_saves) {
    if (with_saves) Logger::log(LogLevel::INFO, kStackComponent, "Stopping intelligence pipeline...");
    if (with_saves && attention_) {
        Logger::log(LogLevel::INFO, kStackComponent, "Saving attention history...");
        attention_->save_attention_history(attention_history_path);
    }
    if (attention_) attention_->stop();
    if (inference_) inference_->stop();
    mode_controller_.reset();
    bus_.stop_async_processing();
}

template <class Engine>
void IntelligenceStack::check_engine(const char* name, Engine* engine) {
    if (engine == nullptr) return;
    int& strikes = strikes_[name];
    if (engine->is_running()) {
        strikes = 0;
        return;
    }
    if (++strikes >= kStrikesBeforeRestart) {
        strikes = 0;
        Logger::log(LogLevel::WARN, kStackComponent, std::string(name) + " stopped; restarting after 3 strikes");
        engine->stop();
        engine->start();
        return;
    }
    Logger::log(LogLevel::WARN, kStackComponent,
                std::string(name) + " not running (strike " + std::to_string(strikes) + "/3)");
}

void IntelligenceStack::check_health() {
    check_engine("InferenceEngine", inference_.get());
    check_engine("AttentionEngine", attention_.get());
    if (!bus_.is_async_processing()) {
        Logger::log(LogLevel::WARN, kStackComponent, "EventBus async processing stopped; restarting");
        bus_.stop_async_processing();
        bus_.start_async_processing();
    }
}

int IntelligenceStack::strikes(const std::string& engine) const {
    auto it = strikes_.find(engine);
    return it == strikes_.end() ? 0 : it->second;
}

void IntelligenceStack::set_attention_weights(float rarity, float confidence, float rate, float recency) {
    if (attention_) attention_->set_weights(rarity, confidence, rate, recency);
}

void IntelligenceStack::set_attention_alert_threshold(float threshold) {
    if (attention_) attention_->set_alert_threshold(threshold);
}

void IntelligenceStack::set_attention_window_ns(std::uint64_t ns) {
    if (attention_) attention_->set_window_ns(ns);
}

void IntelligenceStack::set_inference_min_confidence(float value) {
    if (inference_) inference_->set_min_confidence(value);
}

}  // namespace velmor::daemon
