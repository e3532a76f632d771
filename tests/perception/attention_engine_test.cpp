// The attention engine's per-process scores over a hand-driven clock and a
// synchronous bus: the scores and reasons, alerts at the threshold, the gate,
// entity keys, eviction by window, the settings' guards and the life cycle.

#include "perception/attention_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "event_bus/event_bus.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "perception/high_attention_event.h"
#include "support/manual_clock.h"

namespace velmor::attention {
namespace attention_engine_test {

using normalization::SemanticCategory;
using normalization::UnifiedEvent;

constexpr std::uint64_t kMs = 1'000'000ULL;
constexpr std::uint64_t kSecond = 1'000'000'000ULL;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

UnifiedEvent actor_event(const std::string& actor, float confidence = 1.0f,
                         SemanticCategory category = SemanticCategory::ProcessSpawn,
                         const std::string& operation = "spawn") {
    UnifiedEvent event("eBPF", event_bus::EventPriority::NORMAL);
    event.set_category(category);
    event.set_operation(operation);
    normalization::Actor source;
    source.type = 0;
    source.id = actor;
    event.set_source_actor(source);
    event.confidence = confidence;
    return event;
}

struct AttentionScores : ::testing::Test {
    AttentionScores() : engine(bus, clock) {
        alerts_sub = bus.subscribe<HighAttentionEvent>([this](const HighAttentionEvent& e) { alerts.push_back(e); },
                                                       "AlertWatcher");
        everything_sub = bus.subscribe_all([this](const event_bus::Event&) { ++published; }, "Everything");
    }
    void SetUp() override { intelligence::PipelineGate::instance().store(OperationalMode::INVESTIGATE); }
    void TearDown() override { intelligence::PipelineGate::instance().store(OperationalMode::OBSERVE); }

    // Scores equal to the event's confidence, so tests can pick them exactly.
    void score_by_confidence_only() { engine.set_weights(0.0f, 1.0f, 0.0f, 0.0f); }

    testing::ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine;
    std::vector<HighAttentionEvent> alerts;
    std::size_t published = 0;
    std::unique_ptr<event_bus::Subscription> alerts_sub;
    std::unique_ptr<event_bus::Subscription> everything_sub;
};

// The daemon's default weights and a threshold of 0.8: the first event of a
// new process (rarity 0.5 under 100 observations, rate 1/1.001, recency about
// 0) scores about 0.75; the same process 0.1 s later scores about 0.84 and is
// announced with its three strongest terms.
TEST_F(AttentionScores, ASecondEventATenthOfASecondLaterRaisesTheScoreOverTheThreshold) {
    engine.set_weights(0.3f, 0.4f, 0.2f, 0.1f);
    engine.set_alert_threshold(0.8f);

    engine.on_event(actor_event("pid:4821"));
    EXPECT_NEAR(engine.get_attention_score(4821), 0.75f, 0.001f);
    EXPECT_TRUE(alerts.empty());

    clock.advance_ns(100 * kMs);
    engine.on_event(actor_event("pid:4821"));
    EXPECT_NEAR(engine.get_attention_score(4821), 0.84f, 0.001f);
    ASSERT_EQ(alerts.size(), 1u);
    const HighAttentionEvent& alert = alerts[0];
    EXPECT_EQ(alert.entity_id, 4821u);
    EXPECT_FLOAT_EQ(alert.score, engine.get_attention_score(4821));
    EXPECT_EQ(alert.reasons, (std::vector<std::string>{"confidence:1", "rate:0.998004", "recency:0.909091"}));
    EXPECT_STREQ(alert.get_type_name(), "HighAttentionEvent");
    EXPECT_EQ(alert.source, "AttentionEngine");
    EXPECT_EQ(alert.priority, event_bus::EventPriority::HIGH);

    // A first update's recency is one over the seconds since the epoch,
    // printed in exponent form when that is shorter.
    engine.set_alert_threshold(0.0f);
    engine.on_event(actor_event("pid:77"));
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].reasons, (std::vector<std::string>{"confidence:1", "rate:0.997009", "rarity:0.5"}));
    engine.set_weights(0.0f, 0.0f, 0.0f, 1.0f);
    engine.on_event(actor_event("pid:78"));
    EXPECT_NEAR(engine.get_attention_score(78), 5.88235e-10f, 1e-14f);
}

TEST_F(AttentionScores, AScoreEqualToTheThresholdIsAnnounced) {
    score_by_confidence_only();
    struct Case {
        float confidence;
        float threshold;
        bool announced;
    };
    const Case cases[] = {{0.5f, 0.5f, true}, {0.5f, 0.50001f, false}, {0.9f, 0.85f, true}, {0.0f, 0.0f, true}};
    std::uint64_t pid = 100;
    for (const Case& c : cases) {
        alerts.clear();
        engine.set_alert_threshold(c.threshold);
        engine.on_event(actor_event("pid:" + std::to_string(++pid), c.confidence));
        EXPECT_EQ(alerts.size(), c.announced ? 1u : 0u) << c.confidence << " against " << c.threshold;
    }
}

TEST_F(AttentionScores, OutsideInvestigateNothingIsRecordedScoredOrPublished) {
    engine.set_alert_threshold(0.0f);
    for (OperationalMode mode : {OperationalMode::QUIET, OperationalMode::OBSERVE}) {
        intelligence::PipelineGate::instance().store(mode);
        engine.on_event(actor_event("pid:42"));
        EXPECT_EQ(engine.entity_count(), 0u);
        EXPECT_EQ(engine.rarity_tracker().get_observation_count(SemanticCategory::ProcessSpawn, "spawn"), 0u);
        EXPECT_EQ(engine.summarizer().key_count(), 0u);
        EXPECT_EQ(published, 0u);
    }
    intelligence::PipelineGate::instance().store(OperationalMode::INVESTIGATE);
    engine.on_event(actor_event("pid:42"));
    EXPECT_EQ(engine.entity_count(), 1u);
    EXPECT_EQ(published, 1u);  // the alert at threshold 0
}

TEST(AttentionActorKey, ParsesPidsWithOrWithoutThePrefix) {
    struct Case {
        const char* id;
        std::uint64_t key;
    };
    const Case cases[] = {
        {"pid:42", 42},
        {"42", 42},
        {"pid:x", 0},
        {"abc", 0},
        {"", 0},
        {"pid:", 0},
        {"pid:0", 0},
        {"pid:12x", 12},
        {" 7", 7},
        {"pid: +9", 9},
        {"18446744073709551615", kU64Max},
        {"pid:18446744073709551616", 0},  // past 64 bits, and "pid:…" itself has no digits
        {"4294967296", 4294967296ULL},    // the engine's key is not cut to 32 bits
    };
    for (const Case& c : cases) EXPECT_EQ(actor_id_key(c.id), c.key) << '"' << c.id << '"';
}

TEST_F(AttentionScores, BothSpellingsOfAPidAreOneEntityAndUnparsableIdsNone) {
    engine.on_event(actor_event("pid:42"));
    engine.on_event(actor_event("42"));
    EXPECT_EQ(engine.entity_count(), 1u);

    engine.on_event(actor_event("pid:x"));
    engine.on_event(actor_event("abc"));
    EXPECT_EQ(engine.entity_count(), 1u);
    // They still count for the kind and are still buffered.
    EXPECT_EQ(engine.rarity_tracker().get_observation_count(SemanticCategory::ProcessSpawn, "spawn"), 4u);
    EXPECT_EQ(engine.summarizer().key_count(), 4u);
    EXPECT_EQ(engine.get_attention_score(0), 0.0f);
}

TEST_F(AttentionScores, AnEntityQuietForLongerThanTheWindowGoesAtTheNextEventOrPass) {
    engine.set_window_seconds(2);
    engine.on_event(actor_event("pid:1"));
    engine.on_event(actor_event("pid:2"));

    // Exactly the window old: still inside it.
    clock.advance_ns(2 * kSecond);
    engine.on_event(actor_event("pid:3"));
    EXPECT_EQ(engine.entity_count(), 3u);

    clock.advance_ns(1);
    engine.on_event(actor_event("pid:3"));
    EXPECT_EQ(engine.entity_count(), 1u);
    EXPECT_EQ(engine.get_attention_score(1), 0.0f);
    EXPECT_EQ(engine.get_top_n(10).size(), 1u);

    clock.advance_ns(3 * kSecond);
    engine.run_scheduled_pass();
    EXPECT_EQ(engine.entity_count(), 0u);
    EXPECT_TRUE(engine.get_top_n(10).empty());

    // Its next event starts a new entry: the recency of a first update.
    engine.set_weights(0.0f, 0.0f, 0.0f, 1.0f);
    engine.on_event(actor_event("pid:1"));
    EXPECT_LT(engine.get_attention_score(1), 1e-8f);
}

TEST_F(AttentionScores, EvictionFollowsEachEntitysLatestUpdate) {
    engine.set_window_seconds(10);
    for (int pid = 1; pid <= 5; ++pid) {
        engine.on_event(actor_event("pid:" + std::to_string(pid)));
        clock.advance_ns(kSecond);
    }
    engine.on_event(actor_event("pid:1"));  // 1 refreshed at 5 s; 2..5 updated at 1..4 s
    clock.advance_ns(9 * kSecond + kSecond / 2);  // now 14.5 s: 2..5 are more than 10 s old, 1 is not
    engine.run_scheduled_pass();
    EXPECT_EQ(engine.get_top_n(10).size(), 1u);
    EXPECT_EQ(engine.get_top_n(10)[0].first, 1u);
}

// A window longer than the time since the epoch would make the cutoff wrap
// round and evict everything on every event; it floors at 0 and keeps all.
TEST_F(AttentionScores, AWindowLongerThanTheEpochKeepsEveryEntity) {
    engine.set_window_seconds(18446744073709551615ULL);
    EXPECT_EQ(engine.window_ns(), kU64Max);
    for (const char* id : {"pid:1", "pid:2", "pid:3"}) engine.on_event(actor_event(id));
    engine.run_scheduled_pass();
    EXPECT_EQ(engine.entity_count(), 3u);

    engine.set_window_ns(kU64Max - 1);
    engine.run_scheduled_pass();
    EXPECT_EQ(engine.entity_count(), 3u);
}

TEST(AttentionWindowSetting, SecondsAreConvertedToNanosecondsSaturating) {
    testing::ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine(bus, clock);
    EXPECT_EQ(engine.window_ns(), 300 * kSecond);
    struct Case {
        std::uint64_t seconds;
        std::uint64_t ns;
    };
    const Case cases[] = {
        {300, 300 * kSecond},
        {0, 0},
        {18446744073ULL, 18446744073ULL * kSecond},
        {18446744074ULL, kU64Max},
        {kU64Max, kU64Max},
    };
    for (const Case& c : cases) {
        engine.set_window_seconds(c.seconds);
        EXPECT_EQ(engine.window_ns(), c.ns) << c.seconds << " s";
    }
    engine.set_window_ns(1234);
    EXPECT_EQ(engine.window_ns(), 1234u);
}

// NaN or infinite settings would give NaN scores or put "inf" on the event
// stream: each is refused with a warning naming it, and the old values stay
// (all four weights together).
TEST_F(AttentionScores, NonFiniteSettingsAreRefusedAndTheOldValuesKept) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    score_by_confidence_only();
    engine.set_alert_threshold(0.6f);

    struct Case {
        std::function<void()> apply;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {[&] { engine.set_weights(nan, 0.0f, 0.0f, 0.0f); }, "attention_weight_rarity nan"},
        {[&] { engine.set_weights(0.5f, inf, 0.0f, 0.0f); }, "attention_weight_confidence inf"},
        {[&] { engine.set_weights(0.0f, 0.0f, 0.0f, -inf); }, "attention_weight_recency -inf"},
        {[&] { engine.set_alert_threshold(nan); }, "attention_alert_threshold nan"},
        {[&] { engine.set_alert_threshold(inf); }, "attention_alert_threshold inf"},
        {[&] { engine.set_attention_weights(0.1f, nan, 0.1f, 0.1f); }, "attention weight uncertainty nan"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        c.apply();
        const std::string logs = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(logs.find("[WARN] [AttentionEngine] Refusing non-finite " + c.warning), std::string::npos) << logs;
    }
    EXPECT_FLOAT_EQ(engine.alert_threshold(), 0.6f);

    // The weights are still 0/1/0/0: the score is the confidence.
    engine.on_event(actor_event("pid:5", 0.65f));
    EXPECT_FLOAT_EQ(engine.get_attention_score(5), 0.65f);
    ASSERT_EQ(alerts.size(), 1u);
}

// The clock stepped back between two updates: the negative age counts as 0,
// so the recency is 1 rather than the 1/0 of −1 s.
TEST_F(AttentionScores, AClockSteppedBackCountsAsAnImmediateUpdate) {
    engine.set_weights(0.0f, 0.0f, 0.0f, 1.0f);
    engine.set_alert_threshold(2.0f);
    engine.on_event(actor_event("pid:9"));
    clock.set_now_ns(clock.now_ns() - kSecond);
    engine.on_event(actor_event("pid:9"));
    EXPECT_FLOAT_EQ(engine.get_attention_score(9), 1.0f);

    // The entity is filed under its new, earlier time and still evicted by it.
    engine.set_window_seconds(5);
    clock.advance_ns(5 * kSecond + 1);
    engine.run_scheduled_pass();
    EXPECT_EQ(engine.entity_count(), 0u);

    // An update stamped earlier than others goes before them in the eviction
    // order: A at T, B at T + 1 s, A again at T − 2 s; with a 3 s window at
    // T + 2.5 s, A has expired and B has not.
    const std::uint64_t t = clock.now_ns();
    engine.on_event(actor_event("pid:21"));
    clock.set_now_ns(t + kSecond);
    engine.on_event(actor_event("pid:22"));
    clock.set_now_ns(t - 2 * kSecond);
    engine.on_event(actor_event("pid:21"));
    engine.set_window_seconds(3);
    clock.set_now_ns(t + 2 * kSecond + kSecond / 2);
    engine.run_scheduled_pass();
    ASSERT_EQ(engine.entity_count(), 1u);
    EXPECT_EQ(engine.get_top_n(1)[0].first, 22u);
}

TEST_F(AttentionScores, TopNListsTheHighestScoresFirst) {
    score_by_confidence_only();
    engine.set_alert_threshold(2.0f);
    EXPECT_TRUE(engine.get_top_n(10).empty());
    engine.on_event(actor_event("pid:1", 0.2f));
    engine.on_event(actor_event("pid:2", 0.9f));
    engine.on_event(actor_event("pid:3", 0.5f));

    EXPECT_TRUE(engine.get_top_n(0).empty());
    const auto all = engine.get_top_n(10);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (std::pair<std::uint64_t, float>{2, 0.9f}));
    EXPECT_EQ(all[1], (std::pair<std::uint64_t, float>{3, 0.5f}));
    EXPECT_EQ(all[2], (std::pair<std::uint64_t, float>{1, 0.2f}));
    const auto two = engine.get_top_n(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].first, 2u);
    EXPECT_EQ(two[1].first, 3u);

    // A NaN confidence sorts last instead of breaking the order.
    engine.on_event(actor_event("pid:4", std::numeric_limits<float>::quiet_NaN()));
    const auto with_nan = engine.get_top_n(10);
    ASSERT_EQ(with_nan.size(), 4u);
    EXPECT_EQ(with_nan[0].first, 2u);
    EXPECT_EQ(with_nan[3].first, 4u);
}

TEST_F(AttentionScores, CheckHighAttentionAnnouncesOnlyAKnownEntityAtTheThreshold) {
    score_by_confidence_only();
    engine.set_alert_threshold(0.7f);
    engine.on_event(actor_event("pid:11", 0.1f));
    ASSERT_TRUE(alerts.empty());

    engine.check_high_attention(11, 0.69f);
    engine.check_high_attention(12, 0.95f);
    EXPECT_TRUE(alerts.empty());
    engine.check_high_attention(11, 0.7f);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].entity_id, 11u);
    EXPECT_FLOAT_EQ(alerts[0].score, 0.7f);
    EXPECT_EQ(alerts[0].reasons.size(), 3u);
}

TEST_F(AttentionScores, StartSubscribesOnceAndStopUnsubscribesAndFlushesTheSummarizer) {
    std::vector<SummaryEvent> summaries;
    auto summary_sub =
        bus.subscribe<SummaryEvent>([&](const SummaryEvent& e) { summaries.push_back(e); }, "SummaryWatcher");

    ::testing::internal::CaptureStdout();
    engine.start();
    engine.start();
    EXPECT_TRUE(engine.is_running());
    bus.publish(std::make_unique<UnifiedEvent>(actor_event("pid:31")));
    EXPECT_EQ(engine.entity_count(), 1u);
    EXPECT_EQ(engine.rarity_tracker().get_observation_count(SemanticCategory::ProcessSpawn, "spawn"), 1u);

    clock.advance_ns(kSecond);
    engine.stop();
    engine.stop();
    const std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(engine.is_running());
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].actor, "pid:31");

    bus.publish(std::make_unique<UnifiedEvent>(actor_event("pid:32")));
    EXPECT_EQ(engine.entity_count(), 1u);

    const auto started = logs.find("[INFO] [AttentionEngine] Started");
    const auto stopped = logs.find("[INFO] [AttentionEngine] Stopped");
    ASSERT_NE(started, std::string::npos) << logs;
    ASSERT_NE(stopped, std::string::npos) << logs;
    EXPECT_LT(started, stopped);
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + line.size())) ++n;
        return n;
    };
    EXPECT_EQ(count("[AttentionEngine] Started"), 1u) << logs;
    EXPECT_EQ(count("[AttentionEngine] Stopped"), 1u) << logs;

    // Started again (as the health check does), it hears the bus again.
    ::testing::internal::CaptureStdout();
    engine.start();
    bus.publish(std::make_unique<UnifiedEvent>(actor_event("pid:33")));
    engine.stop();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine.entity_count(), 2u);
}

}  // namespace attention_engine_test
}  // namespace velmor::attention
