// The pattern engine on its own, with a clock the tests drive and small fake
// detectors: thresholds, replacement, the confidence changes and their clamps,
// matching, limits, diversity, trends, detectors that fail, and discovery
// notices on a bus.
#include "reasoning/pattern_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "reasoning/pattern_discovery_event.h"
#include "support/manual_clock.h"

namespace velmor::reasoning::pattern_engine_test {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using velmor::testing::ManualClock;

// Runs fn while googletest captures standard output and returns everything printed meanwhile,
// which is where the engine's log lines land, as these tests read them back from there.
std::string capture_logs(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// The default support of 0.5 clears the support threshold, whose default the next test shows to be
// 0.1, so callers only need to pick a confidence; the default type matches the fake detector's.
Pattern make_pattern(const std::string& id, float confidence, float support = 0.5f,
                     PatternType type = PatternType::WEEKLY) {
    Pattern p;
    p.id = id;
    p.type = type;
    p.confidence = confidence;
    p.support = support;
    return p;
}

// Pattern times are compared against clock.now_ns() / 1000 below, so they count microseconds;
// at_us(5) is a stamp far in the past.
PatternTime at_us(std::int64_t us) { return PatternTime(microseconds(us)); }

// Keeps the engine's order, so comparing against an expected vector checks order as well as
// membership.
std::vector<std::string> ids(const std::vector<Pattern>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

// Answers every detection with the patterns it was given, or throws.
class FakeDetector final : public PatternDetector {
public:
    // The optional flag lets a test see the moment the engine deletes a detector it no longer
    // holds.
    FakeDetector(std::string name, std::vector<Pattern> answer, bool* destroyed = nullptr)
        : name_(std::move(name)), answer_(std::move(answer)), destroyed_(destroyed) {}
    ~FakeDetector() override {
        if (destroyed_ != nullptr) *destroyed_ = true;
    }
    std::string get_detector_name() const override { return name_; }
    PatternType get_pattern_type() const override { return PatternType::WEEKLY; }
    // The count is taken before the throw, so even a failing detector shows how many observations
    // it was given; the thrown text holds a newline to test log escaping.
    std::vector<Pattern> detect_patterns(const std::vector<PatternObservation>& observations) override {
        seen += observations.size();
        if (throws) throw std::runtime_error("bad\nline");
        return answer_;
    }
    float calculate_confidence(const Pattern& p) const override { return p.confidence; }

    // Public so a test can switch it on before handing ownership over, and read the counter later
    // through a raw pointer.
    bool throws = false;
    std::size_t seen = 0;

private:
    std::string name_;
    std::vector<Pattern> answer_;
    bool* destroyed_;
};

// The clock is declared first, so it is built before the engine that is given it; its start of
// 1.7e18 ns leaves room to stamp patterns minutes or hours in the past.
class PatternEngineTest : public ::testing::Test {
protected:
    ManualClock clock{1'700'000'000'000'000'000ULL};
    PatternEngine engine{clock};
};

// The engine is destroyed inside the capture, so its shutdown line is caught too: one observation,
// one detector finding "a" at 0.9, hence totals of 1 and 1.
TEST(PatternEngineLifecycle, LogsItsBirthAndItsTotalsAtDestruction) {
    ManualClock clock;
    std::string logs = capture_logs([&] {
        PatternEngine engine(clock);
        engine.register_detector(std::make_unique<FakeDetector>("D", std::vector<Pattern>{make_pattern("a", 0.9f)}));
        engine.add_observation({});
    });
    EXPECT_NE(logs.find("[PatternEngine] PatternEngine initialized"), std::string::npos);
    EXPECT_NE(
        logs.find("[PatternEngine] PatternEngine shutting down. Total observations: 1, Total patterns discovered: 1"),
        std::string::npos);
}

// Both thresholds are inclusive (0.3 confidence, 0.1 support) and both must hold; only the first
// and fourth cases are stored.
TEST_F(PatternEngineTest, AddPatternKeepsOnlyWhatMeetsBothThresholds) {
    const struct {
        float confidence;
        float support;
        bool stored;
    } cases[] = {
        {0.3f, 0.1f, true}, {0.3f, 0.09f, false}, {0.29f, 1.0f, false}, {1.0f, 1.0f, true}, {0.0f, 0.0f, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const std::string id = "p" + std::to_string(n++);
        const Pattern p = make_pattern(id, c.confidence, c.support);
        // meets_thresholds must predict exactly what add_pattern then does.
        EXPECT_EQ(engine.meets_thresholds(p), c.stored);
        const std::string logs = capture_logs([&] { engine.add_pattern(p); });
        // An unknown id yields a default pattern with an empty id.
        EXPECT_EQ(engine.get_pattern(id).id, c.stored ? id : "");
        if (c.stored) {
            EXPECT_NE(logs.find("INFO"), std::string::npos);
            EXPECT_NE(logs.find("Added pattern: " + id + " with confidence: "), std::string::npos);
        } else {
            EXPECT_NE(logs.find("WARN"), std::string::npos);
            EXPECT_NE(logs.find("Pattern does not meet thresholds: " + id), std::string::npos);
        }
    }
    // Refused patterns are neither stored nor counted as discovered.
    EXPECT_EQ(engine.get_pattern_count(), 2u);
    EXPECT_EQ(engine.get_total_patterns_discovered(), 2u);

    // Raised thresholds leave what is stored alone.
    engine.set_min_confidence_threshold(0.9f);
    engine.set_min_support_threshold(0.9f);
    EXPECT_EQ(engine.get_pattern_count(), 2u);
    EXPECT_FALSE(engine.meets_thresholds(make_pattern("x", 0.8f, 1.0f)));
}

// A second add under one id replaces the whole pattern, not single fields, yet counts as another
// discovery.
TEST_F(PatternEngineTest, SameIdReplacesEveryFieldAndStillCounts) {
    Pattern first = make_pattern("same", 0.65f);
    first.description = "old";
    first.metadata = {{"a", "1"}};
    std::string logs = capture_logs([&] { engine.add_pattern(first); });
    // Confidence is logged with six decimals.
    EXPECT_NE(logs.find("Added pattern: same with confidence: 0.650000"), std::string::npos);
    Pattern second = make_pattern("same", 0.4f, 0.2f);
    second.description = "new";
    engine.add_pattern(second);
    const Pattern got = engine.get_pattern("same");
    EXPECT_EQ(got.description, "new");
    EXPECT_TRUE(got.metadata.empty());
    EXPECT_FLOAT_EQ(got.confidence, 0.4f);
    EXPECT_EQ(engine.get_pattern_count(), 1u);
    EXPECT_EQ(engine.get_total_patterns_discovered(), 2u);

    // Removing twice logs once: the second call on a missing id is silent, which find equal to
    // rfind proves.
    logs = capture_logs([&] {
        engine.remove_pattern("same");
        engine.remove_pattern("same");
    });
    EXPECT_EQ(logs.find("Removed pattern: same"), logs.rfind("Removed pattern: same"));
    EXPECT_NE(logs.find("Removed pattern: same"), std::string::npos);
    // A missing pattern comes back default: empty id, zero confidence, zero occurrences.
    const Pattern missing = engine.get_pattern("same");
    EXPECT_TRUE(missing.id.empty());
    EXPECT_EQ(missing.confidence, 0.0f);
    EXPECT_EQ(missing.occurrence_count, 0u);
}

// Fills the store to kMaxPatterns, which the warning below gives as 10000.
TEST_F(PatternEngineTest, AFullStoreRefusesNewIdsWithOneWarningAndStillReplacesKnownOnes) {
    auto id_of = [](std::size_t i) { return "p" + std::to_string(100000 + i); };
    // The capture only swallows the ten thousand "Added" lines.
    capture_logs([&] {
        for (std::size_t i = 0; i < PatternEngine::kMaxPatterns; ++i) engine.add_pattern(make_pattern(id_of(i), 0.6f));
    });
    ASSERT_EQ(engine.get_pattern_count(), PatternEngine::kMaxPatterns);

    engine.register_detector(std::make_unique<FakeDetector>("D", std::vector<Pattern>{make_pattern("found", 0.9f)}));
    // One refused add, one refused detector finding, then a replacement of a stored id, which
    // still goes through when full.
    const std::string logs = capture_logs([&] {
        engine.add_pattern(make_pattern("new", 0.9f));
        engine.add_observation(PatternObservation{});
        engine.add_pattern(make_pattern(id_of(7), 0.95f));  // a repetition is no new pattern
    });
    EXPECT_EQ(engine.get_pattern_count(), PatternEngine::kMaxPatterns);
    EXPECT_TRUE(engine.get_pattern("new").id.empty());
    EXPECT_TRUE(engine.get_pattern("found").id.empty());
    EXPECT_FLOAT_EQ(engine.get_pattern(id_of(7)).confidence, 0.95f);
    const std::string warning = "Pattern store full (10000 patterns): new pattern not kept: new";
    EXPECT_NE(logs.find(warning), std::string::npos) << logs;
    // The detector's refused "found" adds no second warning after the one for "new".
    EXPECT_EQ(logs.find("Pattern store full", logs.find(warning) + 1), std::string::npos) << "throttled to one line";

    // Room made is room taken.
    engine.remove_pattern(id_of(0));
    engine.add_pattern(make_pattern("new", 0.9f));
    EXPECT_EQ(engine.get_pattern("new").id, "new");
    EXPECT_EQ(engine.get_pattern_count(), PatternEngine::kMaxPatterns);
}

// Reinforce adds and caps at 1, counts an occurrence and stamps last_seen with the clock; decay
// subtracts and floors at 0, touching neither; update sets the value clamped to [0, 1] and stamps
// last_seen.
TEST_F(PatternEngineTest, ConfidenceChangesClampAndStampAsThePartSays) {
    enum class Op { REINFORCE, DECAY, UPDATE };
    const struct {
        Op op;
        float start;
        float amount;
        float expected;
        const char* line;
    } cases[] = {
        {Op::REINFORCE, 0.8f, 0.5f, 1.0f, "Reinforced pattern: p from 0.800000 to 1.000000"},
        {Op::REINFORCE, 0.5f, 0.25f, 0.75f, "Reinforced pattern: p from 0.500000 to 0.750000"},
        {Op::DECAY, 0.3f, 0.5f, 0.0f, "Decayed pattern: p from 0.300000 to 0.000000"},
        {Op::DECAY, 0.9f, 0.25f, 0.65f, "Decayed pattern: p from 0.900000 to 0.650000"},
        // The line gives the argument as asked, the store the clamped value.
        {Op::UPDATE, 0.5f, 1.5f, 1.0f, "Updated confidence for pattern: p to 1.500000"},
        {Op::UPDATE, 0.5f, -0.2f, 0.0f, "Updated confidence for pattern: p to -0.200000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case re-adds "p" under the same id, replacing what the previous case left, so every
        // case starts from its own start value.
        Pattern p = make_pattern("p", c.start);
        p.occurrence_count = 3;
        p.last_seen = at_us(5);
        engine.set_min_confidence_threshold(0.0f);
        engine.add_pattern(p);
        // Moving the clock 1 ms gives each case a distinct now to compare last_seen against.
        clock.advance_ns(1'000'000);
        const std::string logs = capture_logs([&] {
            if (c.op == Op::REINFORCE) engine.reinforce_pattern("p", c.amount);
            if (c.op == Op::DECAY) engine.decay_pattern_confidence("p", c.amount);
            if (c.op == Op::UPDATE) engine.update_pattern_confidence("p", c.amount);
        });
        EXPECT_NE(logs.find(c.line), std::string::npos) << logs;
        const Pattern got = engine.get_pattern("p");
        EXPECT_NEAR(got.confidence, c.expected, 1e-6);
        EXPECT_EQ(got.occurrence_count, c.op == Op::REINFORCE ? 4u : 3u);
        const PatternTime now = at_us(static_cast<std::int64_t>(clock.now_ns() / 1000));
        EXPECT_EQ(got.last_seen, c.op == Op::DECAY ? at_us(5) : now);
    }

    // Unknown ids make no log line and create no pattern, so only "p" is stored.
    const std::string logs = capture_logs([&] {
        engine.reinforce_pattern("unknown", 0.1f);
        engine.decay_pattern_confidence("unknown", 0.1f);
        engine.update_pattern_confidence("unknown", 0.1f);
    });
    EXPECT_EQ(logs, "");
    EXPECT_EQ(engine.get_pattern_count(), 1u);
}

// With strength 0.4 the score is the mean of confidence and strength, e.g. (0.65 + 0.4) / 2 =
// 0.525; only scores above 0.5 match, and results come highest first.
TEST_F(PatternEngineTest, MatchScoresAverageStrengthAndKeepOnlyThoseAboveHalf) {
    for (float c : {0.65f, 0.55f, 0.9f, 0.5f, 0.35f}) {
        engine.add_pattern(make_pattern("c" + std::to_string(static_cast<int>(c * 100)), c));
    }
    // With zero strength the results follow confidence alone: c55 matches, c50 does not, so
    // exactly half is not enough.
    PatternObservation none;
    none.strength = 0.0f;
    EXPECT_EQ(ids(engine.match_patterns(none)), (std::vector<std::string>{"c90", "c65", "c55"}));

    PatternObservation some;
    some.strength = 0.4f;
    EXPECT_NEAR(engine.calculate_pattern_match(make_pattern("x", 0.65f), some), 0.525f, 1e-6);
    EXPECT_NEAR(engine.calculate_pattern_match(make_pattern("x", 0.55f), some), 0.475f, 1e-6);
    EXPECT_EQ(ids(engine.match_patterns(some)), (std::vector<std::string>{"c90", "c65"}));

    // Below the confidence threshold a pattern does not match at all.
    EXPECT_EQ(engine.calculate_pattern_match(make_pattern("x", 0.2f), some), 0.0f);
    // Raising the threshold drops c65 even though its score of 0.525 is above half.
    engine.set_min_confidence_threshold(0.7f);
    EXPECT_EQ(ids(engine.match_patterns(some)), (std::vector<std::string>{"c90"}));
}

// Setting the limit trims at once, keeping the most confident of each type, but the discovered
// total stays 4.
TEST_F(PatternEngineTest, LimitPerTypeKeepsTheMostConfidentOfEachType) {
    // A type other than WEEKLY, as o1 surviving beside w2 shows.
    const auto other = static_cast<PatternType>(1);
    engine.add_pattern(make_pattern("w1", 0.4f));
    engine.add_pattern(make_pattern("w2", 0.9f));
    engine.add_pattern(make_pattern("w3", 0.6f));
    engine.add_pattern(make_pattern("o1", 0.5f, 0.5f, other));
    engine.set_max_patterns_per_type(1);
    EXPECT_EQ(ids(engine.get_all_patterns()), (std::vector<std::string>{"o1", "w2"}));
    EXPECT_EQ(engine.get_total_patterns_discovered(), 4u);
    // Adding never enforces the limit.
    engine.add_pattern(make_pattern("w4", 0.3f));
    EXPECT_EQ(ids(engine.get_patterns_by_type(PatternType::WEEKLY)), (std::vector<std::string>{"w2", "w4"}));
    // A limit of zero empties the store.
    engine.set_max_patterns_per_type(0);
    EXPECT_EQ(engine.get_pattern_count(), 0u);
}

// Lists come in id order, not in the order of adding.
TEST_F(PatternEngineTest, ListsAndSimilarityInMapOrder) {
    const auto other = static_cast<PatternType>(2);
    engine.add_pattern(make_pattern("b", 0.8f));
    engine.add_pattern(make_pattern("a", 0.5f));
    engine.add_pattern(make_pattern("c", 0.75f, 0.5f, other));
    engine.add_pattern(make_pattern("d", 0.7f));
    EXPECT_EQ(ids(engine.get_all_patterns()), (std::vector<std::string>{"a", "b", "c", "d"}));
    // The bound is inclusive: d at exactly 0.7 is listed.
    EXPECT_EQ(ids(engine.get_high_confidence_patterns(0.7f)), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(ids(engine.get_patterns_by_type(other)), (std::vector<std::string>{"c"}));
    // Same type, other id, confidences within 0.15 of 0.8 (b itself left out).
    EXPECT_EQ(ids(engine.get_similar_patterns(make_pattern("b", 0.8f), 0.85f)), (std::vector<std::string>{"d"}));
    // At threshold 0 every pattern of the same type with another id is similar, b included once
    // the probe is "z"; c's type keeps it out.
    EXPECT_EQ(ids(engine.get_similar_patterns(make_pattern("z", 0.8f), 0.0f)),
              (std::vector<std::string>{"a", "b", "d"}));
}

// An empty store and a store holding one type both score 0; two types split 2:2 score 1.
TEST_F(PatternEngineTest, DiversityIsNormalisedEntropyOverTypes) {
    EXPECT_EQ(engine.calculate_pattern_diversity(), 0.0f);
    engine.add_pattern(make_pattern("a", 0.5f));
    engine.add_pattern(make_pattern("b", 0.5f));
    EXPECT_EQ(engine.calculate_pattern_diversity(), 0.0f);
    const auto other = static_cast<PatternType>(1);
    engine.add_pattern(make_pattern("c", 0.5f, 0.5f, other));
    engine.add_pattern(make_pattern("d", 0.5f, 0.5f, other));
    EXPECT_NEAR(engine.calculate_pattern_diversity(), 1.0f, 1e-6);
    engine.add_pattern(make_pattern("e", 0.5f, 0.5f, other));
    // 2:3 between two types: -(0.4 ln 0.4 + 0.6 ln 0.6) / ln 2.
    EXPECT_NEAR(engine.calculate_pattern_diversity(), 0.970951f, 1e-5);
}

// A pattern trends when its age is strictly under the window and its confidence is above 0.5, so
// "weak" at 0.5 never does; results come highest confidence first.
TEST_F(PatternEngineTest, TrendingNeedsARecentSightingAndConfidenceAboveHalf) {
    const std::int64_t now_us = static_cast<std::int64_t>(clock.now_ns() / 1000);
    const struct {
        const char* id;
        float confidence;
        std::int64_t age_ms;  // negative: stamped ahead of the clock
    } stored[] = {
        {"fresh", 0.6f, 0}, {"minute", 0.9f, 60'000}, {"hour", 0.8f, 3'600'000}, {"weak", 0.5f, 0}, {"ahead", 0.7f, -5},
    };
    // Each pattern is stamped its age before the clock's now, in microseconds.
    for (const auto& s : stored) {
        Pattern p = make_pattern(s.id, s.confidence);
        p.last_seen = at_us(now_us - s.age_ms * 1000);
        engine.add_pattern(p);
    }
    const struct {
        milliseconds window;
        std::vector<std::string> expected;
    } cases[] = {
        {milliseconds(0), {}},
        {milliseconds(1), {"ahead", "fresh"}},
        {milliseconds(60'000), {"ahead", "fresh"}},
        {milliseconds(60'001), {"minute", "ahead", "fresh"}},
        {milliseconds(4'000'000), {"minute", "hour", "ahead", "fresh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window.count());
        EXPECT_EQ(ids(engine.get_trending_patterns(c.window)), c.expected);
    }
}

// Detectors are listed by name, A before B though B came first.
TEST_F(PatternEngineTest, DetectorsAreKeptByNameAndReplacedOrRemoved) {
    bool first_destroyed = false;
    std::string logs = capture_logs([&] {
        engine.register_detector(std::make_unique<FakeDetector>("B", std::vector<Pattern>{}, &first_destroyed));
        engine.register_detector(std::make_unique<FakeDetector>("A", std::vector<Pattern>{}));
    });
    EXPECT_NE(logs.find("Registered pattern detector: B"), std::string::npos);
    EXPECT_EQ(engine.get_registered_detectors(), (std::vector<std::string>{"A", "B"}));

    // Registering under a taken name deletes the old detector and keeps the count at 2.
    engine.register_detector(std::make_unique<FakeDetector>("B", std::vector<Pattern>{}));
    EXPECT_TRUE(first_destroyed);
    EXPECT_EQ(engine.get_registered_detectors().size(), 2u);

    // Unregistering an unknown name logs nothing.
    logs = capture_logs([&] {
        engine.unregister_detector("A");
        engine.unregister_detector("nobody");
    });
    EXPECT_EQ(logs.find("Unregistered pattern detector: A"), logs.rfind("Unregistered"));
    EXPECT_NE(logs.find("Unregistered pattern detector: A"), std::string::npos);
    EXPECT_EQ(engine.get_registered_detectors(), (std::vector<std::string>{"B"}));
}

// A throwing detector is logged as a warning and skipped while the others still run; "low" fails
// confidence and "thin" fails support, yet this path logs no threshold warning.
TEST_F(PatternEngineTest, ObservationsKeepWhatPassesAndSurviveAFailingDetector) {
    auto failing = std::make_unique<FakeDetector>("A_fails", std::vector<Pattern>{make_pattern("never", 0.9f)});
    failing->throws = true;
    FakeDetector* failing_raw = failing.get();
    auto good = std::make_unique<FakeDetector>(
        "B_good",
        std::vector<Pattern>{make_pattern("kept", 0.9f), make_pattern("low", 0.2f), make_pattern("thin", 0.9f, 0.05f)});
    FakeDetector* good_raw = good.get();
    engine.register_detector(std::move(failing));
    engine.register_detector(std::move(good));

    const std::string logs = capture_logs([&] {
        engine.process_observations({PatternObservation{}, PatternObservation{}});
    });
    EXPECT_NE(logs.find("WARN"), std::string::npos);
    // The exception's text reaches the log escaped: no forged second line.
    EXPECT_NE(logs.find("Detector A_fails failed: bad\\nline"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("does not meet thresholds"), std::string::npos);
    EXPECT_EQ(failing_raw->seen, 2u);
    EXPECT_EQ(good_raw->seen, 2u);
    EXPECT_EQ(ids(engine.get_all_patterns()), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(engine.get_total_observations_processed(), 2u);
    EXPECT_EQ(engine.get_total_patterns_discovered(), 2u);  // "kept" twice

    // Straight detection: every finding of every working detector, nothing stored.
    engine.remove_pattern("kept");
    // Direct detection returns every finding of the working detector unfiltered, stores nothing
    // and leaves the observation total at 2.
    EXPECT_EQ(ids(engine.detect_patterns_from_observations({PatternObservation{}})),
              (std::vector<std::string>{"kept", "low", "thin"}));
    EXPECT_EQ(engine.get_pattern_count(), 0u);
    EXPECT_EQ(engine.get_total_observations_processed(), 2u);
}

// A notice goes out only when a bus is set and notices are enabled; the subscriber checks source,
// priority and type name.
TEST_F(PatternEngineTest, DiscoveryNoticesOnlyWhenEnabledAndABusIsSet) {
    event_bus::EventBus bus;
    std::vector<std::pair<std::string, std::string>> seen;
    auto sub = bus.subscribe<PatternDiscoveryEvent>(
        [&](const PatternDiscoveryEvent& e) {
            EXPECT_EQ(e.source, "PatternEngine");
            EXPECT_EQ(e.priority, event_bus::EventPriority::NORMAL);
            EXPECT_STREQ(e.get_type_name(), "PatternDiscoveryEvent");
            seen.emplace_back(e.pattern.id, e.detector_name);
            // A subscriber run in place may read the engine back.
            EXPECT_EQ(engine.get_pattern(e.pattern.id).id, e.pattern.id);
        },
        "test");
    engine.register_detector(std::make_unique<FakeDetector>("W", std::vector<Pattern>{make_pattern("p", 0.9f)}));

    // "p" is stored here even though no notice is sent.
    engine.add_observation({});  // no bus, notices off
    std::string logs = capture_logs([&] { engine.set_event_bus(&bus); });
    EXPECT_NE(logs.find("Event bus connected to PatternEngine"), std::string::npos);
    engine.add_observation({});  // bus, notices off
    EXPECT_TRUE(seen.empty());

    logs = capture_logs([&] { engine.enable_discovery_notifications(true); });
    EXPECT_NE(logs.find("Discovery notifications enabled"), std::string::npos);
    // "p" is already stored from the earlier observations, yet finding it again sends a notice.
    engine.add_observation({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"p", "W"}));
    // add_pattern on its own announces nothing.
    engine.add_pattern(make_pattern("q", 0.9f));
    EXPECT_EQ(seen.size(), 1u);

    // Disabling logs a line; clearing the bus logs no "connected" line.
    logs = capture_logs([&] {
        engine.enable_discovery_notifications(false);
        engine.set_event_bus(nullptr);
    });
    EXPECT_NE(logs.find("Discovery notifications disabled"), std::string::npos);
    EXPECT_EQ(logs.find("Event bus connected"), std::string::npos);
}

// Control characters in ids are written as a backslash and letter on both the accepted and refused
// paths, so an id cannot start a log line of its own.
TEST_F(PatternEngineTest, OutsideTextIsEscapedInLogLines) {
    const std::string logs = capture_logs([&] {
        engine.add_pattern(make_pattern("evil\n[PatternEngine] forged", 0.9f));
        engine.add_pattern(make_pattern("low\rx", 0.1f));
    });
    EXPECT_EQ(logs.find("\n[PatternEngine] forged"), std::string::npos);
    EXPECT_NE(logs.find("Added pattern: evil\\n[PatternEngine] forged"), std::string::npos);
    EXPECT_NE(logs.find("thresholds: low\\rx"), std::string::npos);
}

// get_instance returns one engine for the whole process.
TEST(PatternEngineInstance, IsOneObjectPerProcess) {
    EXPECT_EQ(&PatternEngine::get_instance(), &PatternEngine::get_instance());
}

}  // namespace
}  // namespace velmor::reasoning::pattern_engine_test
