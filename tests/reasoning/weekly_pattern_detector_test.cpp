// The weekly detector in a fixed time zone with a clock the tests drive:
// slots of local time, the confidence and frequency figures, each gate a slot
// must pass, peaks, the findings' getters, the patterns it hands the engine,
// and the observations it refuses.
#include "reasoning/weekly_pattern_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reasoning/pattern_engine.h"
#include "support/local_time.h"
#include "support/manual_clock.h"

namespace velmor::reasoning::weekly_pattern_detector_test {
namespace {

using velmor::testing::local_ms;
using velmor::testing::ManualClock;
using velmor::testing::ScopedTimeZone;

// A week as a fixed count of milliseconds (604,800,000). Adding it keeps a local wall time only
// while no clock change falls in between. That holds for the winter weeks, counted from
// mid-December, that these tests use.
constexpr std::uint64_t kMsPerWeek = 7ULL * 24 * 3600 * 1000;

// Runs fn while gtest captures standard output and returns that text, which is where the tests
// below look for the logger's lines.
std::string capture_logs(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// Builds an observation as the pattern engine receives it. The milliseconds become the
// microseconds PatternTime holds, so 1,000 ms is 1,000,000 µs. The subject is what shows up as the
// key in ids and getters.
PatternObservation obs(const std::string& subject, std::uint64_t ms, float strength) {
    PatternObservation o;
    o.category = "app";
    o.subject = subject;
    o.timestamp = PatternTime(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000)));
    o.strength = strength;
    return o;
}

// Keeps the list's order, so a comparison with it checks the order a getter returns as well as its
// members.
std::vector<std::string> ids(const std::vector<WeeklyPattern>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

// Each test gets a new fixture: a detector on a clock the test sets, with the zone held for the
// fixture's whole life.
class WeeklyDetectorTest : public ::testing::Test {
protected:
    // Monday 14 December 2026, 09:30, Central European time.
    std::uint64_t monday_0930(int week) const {
        // local_ms turns a wall time in the held zone into epoch milliseconds. Week n is n fixed
        // weeks later, so week 9 is Monday 15 February 2027 at 09:30.
        return local_ms(2026, 12, 14, 9, 30) + static_cast<std::uint64_t>(week) * kMsPerWeek;
    }

    // Skips local time altogether: day and hour are given directly, and the timestamp is the start
    // of week number base_week_ns + week, in nanoseconds. A negative week wraps in the cast to
    // unsigned, and adding the base wraps it back, so week -4 gives week number 2896.
    WeeklyObservation weekly(const std::string& key, std::uint8_t day, std::uint8_t hour, float value, int week) const {
        return WeeklyObservation{key, day, hour, value,
                                 (base_week_ns + static_cast<std::uint64_t>(week)) * WeeklyPatternDetector::kNsPerWeek};
    }

    // Members are built in declaration order: zone, then clock, then the detector that takes the
    // clock. Moving clock below detector would hand the detector an object not yet built.
    ScopedTimeZone zone;
    // A starting time in nanoseconds; the test that checks pattern timestamps sets its own.
    ManualClock clock{1'800'000'000'000'000'000ULL};
    WeeklyPatternDetector detector{clock};
    std::uint64_t base_week_ns = 2900;  // a week number, far from the epoch
};

TEST_F(WeeklyDetectorTest, TimesLandInTheirLocalHourOfTheWeek) {
    // Days run from Sunday as 0 to Saturday as 6, and a slot's number is day * 24 + hour: Monday
    // 09 is 1 * 24 + 9 = 33, Saturday 23 is 6 * 24 + 23 = 167. The July case lies in summer time,
    // so its local hour must include the summer offset.
    const struct {
        std::uint64_t ms;
        std::uint8_t day;
        std::uint8_t hour;
    } cases[] = {
        {local_ms(2026, 12, 14, 9, 30), 1, 9},    // Monday 09:30: slot 33
        {local_ms(2026, 12, 13, 0, 0), 0, 0},     // Sunday midnight: slot 0
        {local_ms(2026, 12, 19, 23, 59), 6, 23},  // Saturday 23:59: slot 167
        {local_ms(2026, 7, 1, 12, 0), 3, 12},     // summer time
    };
    for (const auto& c : cases) {
        // Converts milliseconds to nanoseconds and adds 999,999, so there is a sub-millisecond
        // part that must be dropped, not rounded, when the slot is taken.
        const TimeSlot slot = detector.ns_to_slot(c.ms * 1'000'000ULL + 999'999ULL);
        EXPECT_EQ(slot.day, c.day) << c.ms;
        EXPECT_EQ(slot.hour, c.hour) << c.ms;
        EXPECT_EQ(slot.number(), c.day * 24 + c.hour);
    }
}

TEST_F(WeeklyDetectorTest, SlotConfidenceWeighsConsistencyWeeksAndVolume) {
    // The cases fit confidence = 0.4 * consistency + 0.4 * weeks + 0.2 * volume. Here weeks is
    // distinct weeks over 4 and volume is values over 10, each at most 1. Consistency is 1 minus
    // the spread of the values (0.5 for the values 0 and 1), never below 0. For three values of
    // 0.5 in three weeks: 0.4 * 1 + 0.4 * 0.75 + 0.2 * 0.3 = 0.76.
    const struct {
        const char* key;
        std::vector<float> values;
        std::vector<int> weeks;  // the week of each value
        float confidence;
    } cases[] = {
        // consistency 1, weeks 0.75, volume 0.3
        {"three", {0.5f, 0.5f, 0.5f}, {0, 1, 2}, 0.76f},
        // ten identical values over four weeks: full confidence
        {"full", std::vector<float>(10, 0.7f), {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}, 1.0f},
        // spread 0.5, one week, two values: 0.4*0.5 + 0.4*0.25 + 0.2*0.2
        {"spread", {0.0f, 1.0f}, {0, 0}, 0.34f},
        // a spread above 1 counts as 1: consistency 0
        {"wild", {-2.0f, 2.0f}, {0, 5}, 0.4f * 0.0f + 0.4f * 0.5f + 0.2f * 0.2f},
    };
    // All cases share one detector and the slot Mon 09, kept apart only by their keys, so the
    // count at the end sums every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        for (std::size_t i = 0; i < c.values.size(); ++i)
            detector.add_weekly_observation(weekly(c.key, 1, 9, c.values[i], c.weeks[i]));
        EXPECT_NEAR(detector.calculate_slot_confidence(c.key, TimeSlot{1, 9}), c.confidence, 1e-5);
    }
    // A key seen only at Mon 09 scores 0 in the next hour, and an unknown key scores 0 rather than
    // failing.
    EXPECT_EQ(detector.calculate_slot_confidence("three", TimeSlot{1, 10}), 0.0f);
    EXPECT_EQ(detector.calculate_slot_confidence("nobody", TimeSlot{1, 9}), 0.0f);
    // Values outside 0..1, such as -2 and 2, are still taken and counted: 3 + 10 + 2 + 2 = 17.
    EXPECT_EQ(detector.get_observation_count(), 3u + 10u + 2u + 2u);
}

// Frequency counts the distinct weeks a slot is active, over the key's span from its earliest to
// its latest week, both ends included. Weeks 0 to 3 span 4, so Mon 09, active in weeks 0 and 2,
// gives 2 / 4. The second week-2 value adds nothing.
TEST_F(WeeklyDetectorTest, FrequencyIsActiveWeeksOverTheKeysSpanOfWeeks) {
    // The key is seen in weeks 0..3 (another slot sets the far end); slot
    // Mon 09 is active in weeks 0 and 2, twice in week 2.
    detector.add_weekly_observation(weekly("app", 1, 9, 0.5f, 0));
    detector.add_weekly_observation(weekly("app", 1, 9, 0.5f, 2));
    detector.add_weekly_observation(weekly("app", 1, 9, 0.5f, 2));
    detector.add_weekly_observation(weekly("app", 3, 14, 0.5f, 3));
    EXPECT_FLOAT_EQ(detector.calculate_frequency("app", TimeSlot{1, 9}), 0.5f);
    EXPECT_FLOAT_EQ(detector.calculate_frequency("app", TimeSlot{3, 14}), 0.25f);
    // Another key's weeks do not stretch this one's span.
    detector.add_weekly_observation(weekly("other", 1, 9, 0.5f, 40));
    EXPECT_FLOAT_EQ(detector.calculate_frequency("app", TimeSlot{1, 9}), 0.5f);
    EXPECT_FLOAT_EQ(detector.calculate_frequency("other", TimeSlot{1, 9}), 1.0f);
    // Weeks recorded out of order widen the span backwards.
    detector.add_weekly_observation(weekly("app", 1, 9, 0.5f, -4));
    // Week -4 stretches the span to -4..3, eight weeks. Mon 09 is active in weeks -4, 0 and 2,
    // giving 3 / 8.
    EXPECT_FLOAT_EQ(detector.calculate_frequency("app", TimeSlot{1, 9}), 3.0f / 8.0f);
    // A slot the key never used scores 0, as does a key never seen.
    EXPECT_EQ(detector.calculate_frequency("app", TimeSlot{0, 0}), 0.0f);
    EXPECT_EQ(detector.calculate_frequency("nobody", TimeSlot{1, 9}), 0.0f);

    // Significant with its frequency now at 3 / 8.
    EXPECT_TRUE(detector.is_significant("app", TimeSlot{1, 9}));
    detector.add_weekly_observation(weekly("quiet", 1, 9, 0.05f, 0));
    // The quiet key's frequency is 1 (one week over a one-week span), yet it is not significant,
    // so frequency alone does not decide.
    EXPECT_FALSE(detector.is_significant("quiet", TimeSlot{1, 9}));
    EXPECT_FALSE(detector.is_significant("nobody", TimeSlot{1, 9}));
}

TEST_F(WeeklyDetectorTest, ASlotMustPassEveryGateToBeReported) {
    // What each failing case misses: quiet has a mean of 0.09, one_week a single week (though its
    // confidence is 0.4 + 0.1 + 0.2 = 0.7), rare a frequency of 3 / 10, and erratic a confidence
    // of 0.4 * 0.5 + 0.4 * 0.5 + 0.2 * 0.4 = 0.48. Steady passes with frequency 1 and confidence
    // 0.76.
    const struct {
        const char* name;
        std::vector<float> strengths;  // one per week, from week 0
        std::vector<int> weeks;
        bool reported;
    } cases[] = {
        {"steady", {0.5f, 0.5f, 0.5f}, {0, 1, 2}, true},
        {"quiet", {0.09f, 0.09f, 0.09f, 0.09f, 0.09f}, {0, 1, 2, 3, 4}, false},             // mean below 0.1
        {"one_week", std::vector<float>(10, 0.5f), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // single week
        {"rare", {0.5f, 0.5f, 0.5f}, {0, 4, 9}, false},              // 3 of 10 weeks: frequency 0.3
        {"erratic", {0.0f, 1.0f, 0.0f, 1.0f}, {0, 0, 1, 1}, false},  // 0.2 + 0.2 + 0.08 below 0.6
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh detector per case, so the count of stored findings belongs to that case alone.
        WeeklyPatternDetector fresh(clock);
        std::vector<PatternObservation> list;
        for (std::size_t i = 0; i < c.strengths.size(); ++i)
            list.push_back(obs(c.name, monday_0930(c.weeks[i]), c.strengths[i]));
        const auto patterns = fresh.detect_patterns(list);
        EXPECT_EQ(patterns.size(), c.reported ? 1u : 0u);
        // An empty key asks for the findings of every key, and these must match what detection
        // returned.
        EXPECT_EQ(fresh.get_weekly_patterns("").size(), c.reported ? 1u : 0u);
    }
}

TEST_F(WeeklyDetectorTest, AReportedSlotBecomesAWeeklyPattern) {
    // The clock's nanoseconds end in 789. The pattern times below are whole microseconds,
    // 1,800,000,000,123,456, so the last three digits are dropped.
    clock.set_now_ns(1'800'000'000'123'456'789ULL);
    std::vector<Pattern> patterns;
    // Each detection's line is DEBUG: the pattern engine detects once per observation.
    Logger::set_min_level(LogLevel::DEBUG);
    const std::string logs = capture_logs([&] {
        patterns = detector.detect_patterns({obs("Slack", monday_0930(0), 0.5f), obs("Slack", monday_0930(1), 0.5f),
                                             obs("Slack", monday_0930(2), 0.5f)});
    });
    // Back to INFO, so the next capture sees only what prints at that level.
    Logger::set_min_level(LogLevel::INFO);
    EXPECT_NE(logs.find("[DEBUG] [WeeklyPatternDetector] Detected 1 weekly patterns"), std::string::npos) << logs;
    // Built outside the capture, so the check covers only what detection prints at INFO.
    WeeklyPatternDetector quiet(clock);
    // A single week yields no pattern and, at INFO, no line at all.
    EXPECT_EQ(capture_logs([&] { quiet.detect_patterns({obs("Slack", monday_0930(0), 0.5f)}); }), "");
    ASSERT_EQ(patterns.size(), 1u);
    const Pattern& p = patterns[0];
    // The id joins key, day and hour as weekly_<key>_d<day>h<hour>; the engine test reads the
    // pattern back by it.
    EXPECT_EQ(p.id, "weekly_Slack_d1h9");
    EXPECT_EQ(p.type, PatternType::WEEKLY);
    // A frequency of 1 prints as 100.0%, confidence with two decimals, and the hour padded as
    // 09:00.
    EXPECT_EQ(p.description, "Slack active on Mons at 09:00 (freq=100.0%, conf=0.76)");
    EXPECT_NEAR(p.confidence, 0.76f, 1e-5);
    EXPECT_FLOAT_EQ(p.support, 1.0f);
    // All three weeks of the span are active, and each of the three observations in the slot is
    // counted.
    EXPECT_EQ(p.occurrence_count, 3u);
    const PatternTime now(std::chrono::microseconds(1'800'000'000'123'456LL));
    // Both times are the clock's time at detection, not the observations' times.
    EXPECT_EQ(p.first_seen, now);
    EXPECT_EQ(p.last_seen, now);
    // is_peak is "true" because this is the key's only slot, and so the one with its highest mean.
    EXPECT_EQ(p.metadata, (std::map<std::string, std::string>{
                              {"app_name", "Slack"}, {"day_of_week", "1"}, {"hour_of_day", "9"}, {"is_peak", "true"}}));
    // calculate_confidence returns exactly the figure stored in the pattern.
    EXPECT_EQ(detector.calculate_confidence(p), p.confidence);
    EXPECT_EQ(detector.get_detector_name(), "WeeklyPatternDetector");
    EXPECT_EQ(detector.get_pattern_type(), PatternType::WEEKLY);

    const auto findings = detector.get_weekly_patterns("Slack");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].id, p.id);
    EXPECT_EQ(findings[0].slot.number(), 33);
    EXPECT_EQ(findings[0].weeks_observed, 3u);
    EXPECT_FLOAT_EQ(findings[0].average_activity, 0.5f);
    EXPECT_TRUE(findings[0].is_peak);
}

TEST_F(WeeklyDetectorTest, PeaksFindingsAndCountersAcrossDetections) {
    // Three slots of one key, two sharing the highest mean; a second key.
    for (int w = 0; w < 4; ++w) {
        // Four weeks each of Mon 09 and Tue 09 at 0.8 and Fri 17 at 0.4. Each slot has confidence
        // 0.4 + 0.4 + 0.08 = 0.88 and frequency 1.
        detector.add_weekly_observation(weekly("ide", 1, 9, 0.8f, w));
        detector.add_weekly_observation(weekly("ide", 2, 9, 0.8f, w));
        detector.add_weekly_observation(weekly("ide", 5, 17, 0.4f, w));
        // Mail lands in weeks 0, 2 and 4: a span of 5, frequency 3 / 5 = 0.6, and confidence 0.4 +
        // 0.3 + 0.06 = 0.76.
        if (w < 3) detector.add_weekly_observation(weekly("mail", 1, 8, 0.3f, w * 2));  // 3 of 5 weeks
    }
    // A slot below the gates still counts for the peak: nothing else of
    // "mail" beats its own mean, but a quiet higher slot of "ide" would.
    EXPECT_EQ(detector.detect_patterns({}).size(), 4u);
    // The order asserted: by key, then by slot number, 33, 57 and 137.
    EXPECT_EQ(ids(detector.get_weekly_patterns("")),
              (std::vector<std::string>{"weekly_ide_d1h9", "weekly_ide_d2h9", "weekly_ide_d5h17", "weekly_mail_d1h8"}));
    EXPECT_EQ(ids(detector.get_weekly_patterns("ide")).size(), 3u);
    // Both 0.8 slots tie for the highest mean, and both are peaks.
    EXPECT_EQ(ids(detector.get_peak_slots("ide")), (std::vector<std::string>{"weekly_ide_d1h9", "weekly_ide_d2h9"}));
    EXPECT_EQ(ids(detector.get_peak_slots("")),
              (std::vector<std::string>{"weekly_ide_d1h9", "weekly_ide_d2h9", "weekly_mail_d1h8"}));
    // Mail's confidence of 0.76 would pass 0.7, so this cut falls on its frequency of 0.6, against
    // 1 for ide's slots.
    EXPECT_EQ(ids(detector.get_recurring_patterns(0.7f)),
              (std::vector<std::string>{"weekly_ide_d1h9", "weekly_ide_d2h9", "weekly_ide_d5h17"}));
    EXPECT_TRUE(detector.get_weekly_patterns("nobody").empty());

    // A higher slot of "mail" that passes no gate (one week) takes the peak.
    detector.add_weekly_observation(weekly("mail", 0, 0, 0.9f, 0));
    // Sun 00 has one week in mail's span of 5, so frequency 0.2, and is never reported. Its mean
    // of 0.9 still outranks Mon 08's 0.3. Mon 08 is reported again, no longer as a peak.
    EXPECT_EQ(detector.detect_patterns({}).size(), 4u);
    EXPECT_EQ(ids(detector.get_peak_slots("mail")), std::vector<std::string>{});
    // Four patterns from each of the two detections.
    EXPECT_EQ(detector.get_pattern_count(), 8u);  // every call re-emits
    // Twelve from ide, three from mail and the one at Sun 00.
    EXPECT_EQ(detector.get_observation_count(), 4u * 3 + 3 + 1);

    // Stricter settings apply at the next detection.
    detector.set_min_weeks_observed(4);
    // Under these settings only ide's 0.8 slots pass: Fri 17's mean of 0.4 is under 0.5, and mail
    // has 3 weeks and frequency 0.6.
    detector.set_min_frequency(0.9f);
    detector.set_confidence_threshold(0.5f);
    detector.set_slot_activity_threshold(0.5f);
    // New settings leave the stored findings alone until detection runs again.
    EXPECT_EQ(ids(detector.get_weekly_patterns("")).size(), 4u);
    detector.detect_patterns({});
    EXPECT_EQ(ids(detector.get_weekly_patterns("")), (std::vector<std::string>{"weekly_ide_d1h9", "weekly_ide_d2h9"}));
}

TEST_F(WeeklyDetectorTest, ObservationsThatWouldPoisonASlotAreRefused) {
    // Day 7 and hour 24 are one past their ranges; a NaN or an infinite value would carry into
    // every mean and spread of its slot.
    const WeeklyObservation bad[] = {
        {"k", 7, 9, 0.5f, 0},
        {"k", 1, 24, 0.5f, 0},
        {"k", 1, 9, std::numeric_limits<float>::quiet_NaN(), 0},
        {"k", 1, 9, std::numeric_limits<float>::infinity(), 0},
    };
    for (const auto& o : bad) detector.add_weekly_observation(o);
    EXPECT_EQ(detector.get_observation_count(), 0u);
    // None of the four reached Mon 09, not even the ones whose day and hour are valid.
    EXPECT_EQ(detector.calculate_slot_confidence("k", TimeSlot{1, 9}), 0.0f);

    // Before the epoch counts as the epoch's week; no wrap to a far future.
    const auto patterns = detector.detect_patterns({obs("old", 0, 0.5f)});
    // Millisecond 0 falls in a local week that began before the epoch. The observation is taken,
    // and a single week gives no pattern.
    EXPECT_TRUE(patterns.empty());
    EXPECT_EQ(detector.get_observation_count(), 1u);
}

TEST_F(WeeklyDetectorTest, KeysBeyondTheCapAreRefusedWithOneWarning) {
    // Fills the cap with keys k0 upward, one observation each.
    for (std::size_t i = 0; i < WeeklyPatternDetector::kMaxKeys; ++i) {
        detector.add_weekly_observation(weekly("k" + std::to_string(i), 1, 9, 0.5f, 0));
    }
    const std::string logs = capture_logs([&] {
        // The refused key's newline is printed escaped, as a backslash and n, so the warning stays
        // on one line.
        detector.add_weekly_observation(weekly("new\none", 1, 9, 0.5f, 0));
        detector.add_weekly_observation(weekly("another", 1, 9, 0.5f, 0));
        detector.add_weekly_observation(weekly("k0", 1, 9, 0.5f, 1));  // a followed key still records
    });
    // kMaxKeys + 1: both new keys are dropped and k0's second week is kept.
    EXPECT_EQ(detector.get_observation_count(), WeeklyPatternDetector::kMaxKeys + 1);
    EXPECT_EQ(detector.calculate_frequency("another", TimeSlot{1, 9}), 0.0f);
    // k0 now spans weeks 0 and 1, both active at Mon 09: 2 / 2.
    EXPECT_FLOAT_EQ(detector.calculate_frequency("k0", TimeSlot{1, 9}), 1.0f);
    EXPECT_NE(logs.find("WARN"), std::string::npos);
    EXPECT_NE(logs.find("new key refused: new\\none"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("another"), std::string::npos);  // throttled
}

TEST_F(WeeklyDetectorTest, ThroughTheEngineRecurringSlotsAreStored) {
    PatternEngine engine(clock);
    // The engine takes ownership of the detector; building it inside the capture catches every
    // line the registration prints.
    std::string logs = capture_logs([&] { engine.register_detector(std::make_unique<WeeklyPatternDetector>(clock)); });
    EXPECT_NE(logs.find("[WeeklyPatternDetector] WeeklyPatternDetector initialized"), std::string::npos);
    EXPECT_NE(logs.find("Registered pattern detector: WeeklyPatternDetector"), std::string::npos);
    // One week is never enough; the second week gives 0.4 + 0.2 + 0.04.
    engine.add_observation(obs("Slack", monday_0930(0), 0.5f));
    EXPECT_EQ(engine.get_pattern_count(), 0u);
    engine.add_observation(obs("Slack", monday_0930(1), 0.5f));
    ASSERT_EQ(engine.get_pattern_count(), 1u);
    EXPECT_NEAR(engine.get_pattern("weekly_Slack_d1h9").confidence, 0.64f, 1e-5);
    EXPECT_EQ(engine.get_pattern("weekly_Slack_d1h9").metadata.at("app_name"), "Slack");
    // The third week lifts confidence to 0.4 + 0.3 + 0.06 = 0.76.
    engine.add_observation(obs("Slack", monday_0930(2), 0.5f));
    EXPECT_EQ(engine.get_total_observations_processed(), 3u);
    EXPECT_EQ(engine.get_total_patterns_discovered(), 2u);  // re-emitted and replaced
    EXPECT_EQ(engine.get_pattern_count(), 1u);
    // The stored pattern is the newer one: its count is 3, not 2.
    EXPECT_EQ(engine.get_pattern("weekly_Slack_d1h9").occurrence_count, 3u);
    EXPECT_NEAR(engine.get_pattern("weekly_Slack_d1h9").confidence, 0.76f, 1e-5);
}

}  // namespace
}  // namespace velmor::reasoning::weekly_pattern_detector_test
