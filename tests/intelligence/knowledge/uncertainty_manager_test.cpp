// Uncertainty profiles over a real knowledge store on an injected clock:
// breakdowns and their "entered last" tie, freshness and density ages that
// never wrap, recorded sources, lists, the summary and the trend.
#include "intelligence/knowledge/uncertainty_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "support/manual_clock.h"

namespace velmor::intelligence {
namespace {

// One hour in nanoseconds is 3600 × 10^9 = 3.6e12, and kDay is 8.64e13. All ages in these tests
// are built from these two values.
constexpr std::uint64_t kHour = 3600ULL * 1'000'000'000ULL;
constexpr std::uint64_t kDay = 24 * kHour;
using UT = UncertaintyType;

// The fixture declares the clock before the store and the manager, so it is constructed before
// them, because both take it in their initializers. Sharing this one clock is what lets ages be
// measured against the store's time.
class UncertaintyManagerTest : public ::testing::Test {
protected:
    UncertaintyManagerTest() { manager.set_knowledge_store(&store); }

    // The serial number makes each subject unique, so every call stores a new item. Stamps left at
    // 0 are passed to the store unchanged.
    std::uint64_t add(double confidence, double uncertainty, std::uint64_t created_ns = 0, std::uint64_t updated_ns = 0,
                      std::vector<std::uint64_t> evidence = {}) {
        KnowledgeItem item;
        item.subject = "s" + std::to_string(++serial);
        item.predicate = "p";
        item.object = "o";
        item.confidence = confidence;
        item.uncertainty = uncertainty;
        item.created_at_ns = created_ns;
        item.updated_at_ns = updated_ns;
        item.evidence_ids = std::move(evidence);
        return store.store(item);
    }

    static UncertaintySource source(UT type, double magnitude) {
        UncertaintySource s;
        s.type = type;
        s.magnitude = magnitude;
        return s;
    }

    testing::ManualClock clock;
    KnowledgeStore store{clock};
    UncertaintyManager manager{clock};
    int serial = 0;
};

// The entries are compared in order and not as a set, because the dominant-type tie rule depends
// on the order of entry. The ASSERT on size stops the loop before it indexes past the shorter
// list.
void expect_breakdown(const UncertaintyBreakdown& got, const std::vector<std::pair<UT, double>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.entries()[i].first, want[i].first) << "entry " << i;
        EXPECT_NEAR(got.entries()[i].second, want[i].second, 1e-12) << "entry " << i;
    }
}

// Values 0 to 7 map in order, and an out-of-range 255 prints the same "UNKNOWN" as value 7.
TEST(UncertaintyManagerNames, EveryTypeAndTheRest) {
    const std::pair<int, const char*> cases[] = {{0, "ALEATORIC"},   {1, "EPISTEMIC"},   {2, "MODEL"},
                                                 {3, "MEASUREMENT"}, {4, "PROPAGATION"}, {5, "AMBIGUITY"},
                                                 {6, "TEMPORAL"},    {7, "UNKNOWN"},     {255, "UNKNOWN"}};
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(uncertainty_type_to_string(static_cast<UT>(value)), name) << value;
    }
}

// Without sources the confidence band sets the breakdown; the dominant kind on
// a tie is the one that entered last.
TEST_F(UncertaintyManagerTest, BreakdownWithoutSources) {
    struct Case {
        double confidence, uncertainty;
        std::vector<std::pair<UT, double>> breakdown;  // in order of entry
        UT dominant;
    };
    // In these cases, confidence 0.3 and 0.5 split the uncertainty into two equal halves, so 0.5
    // gives 0.25 each, with MEASUREMENT entered last and therefore dominant. Confidence 0.2, 0.6
    // and 1.0 put all of it on EPISTEMIC.
    const std::vector<Case> cases = {
        {0.2, 0.8, {{UT::EPISTEMIC, 0.8}}, UT::EPISTEMIC},
        {0.5, 0.5, {{UT::EPISTEMIC, 0.25}, {UT::MEASUREMENT, 0.25}}, UT::MEASUREMENT},
        {0.3, 0.4, {{UT::EPISTEMIC, 0.2}, {UT::MEASUREMENT, 0.2}}, UT::MEASUREMENT},
        // At or below the residual floor nothing enters first, so EPISTEMIC enters last.
        {0.5, 0.001, {{UT::MEASUREMENT, 0.0005}, {UT::EPISTEMIC, 0.0005}}, UT::EPISTEMIC},
        {0.5, 0.0, {{UT::MEASUREMENT, 0.0}, {UT::EPISTEMIC, 0.0}}, UT::EPISTEMIC},
        {0.6, 0.4, {{UT::EPISTEMIC, 0.4}}, UT::EPISTEMIC},
        {1.0, 0.0, {{UT::EPISTEMIC, 0.0}}, UT::EPISTEMIC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "c=" << c.confidence << " u=" << c.uncertainty);
        const std::uint64_t id = add(c.confidence, c.uncertainty);
        const auto p = manager.classify(id);
        EXPECT_EQ(p.item_id, id);
        EXPECT_DOUBLE_EQ(p.confidence, c.confidence);
        EXPECT_DOUBLE_EQ(p.uncertainty, c.uncertainty);
        expect_breakdown(p.breakdown, c.breakdown);
        EXPECT_EQ(p.dominant_type, c.dominant);
        // With no recorded sources, classify reports a neutral reliability of 0.5.
        // classify_with_sources below reports 0.0 in the same situation.
        EXPECT_DOUBLE_EQ(p.source_reliability, 0.5);
        EXPECT_TRUE(p.sources.empty());
        expect_breakdown(manager.decompose(id), c.breakdown);
    }
}

TEST_F(UncertaintyManagerTest, BreakdownWithRecordedSources) {
    struct Case {
        const char* what;
        double uncertainty;
        std::vector<UncertaintySource> sources;
        std::vector<std::pair<UT, double>> breakdown;
        UT dominant;
        double reliability;
    };
    // Reliability in these cases is 1 minus the mean magnitude per recorded source. For example,
    // 0.2 and 0.3 give a mean of 0.25 and so 0.75, and 0.2, 0.3 and 0.2 give 1 − 0.7/3 ≈ 0.76667.
    // The residual is uncertainty minus the summed magnitudes, such as 0.6 − 0.5 = 0.1.
    const std::vector<Case> cases = {
        {"residual goes to EPISTEMIC",
         0.6,
         {source(UT::MODEL, 0.2), source(UT::TEMPORAL, 0.3)},
         {{UT::MODEL, 0.2}, {UT::TEMPORAL, 0.3}, {UT::EPISTEMIC, 0.1}},
         UT::TEMPORAL,
         0.75},
        {"tie goes to the kind entered last",
         0.6,
         {source(UT::MODEL, 0.3), source(UT::TEMPORAL, 0.3)},
         {{UT::MODEL, 0.3}, {UT::TEMPORAL, 0.3}},
         UT::TEMPORAL,
         0.7},
        {"same kinds, other order",
         0.6,
         {source(UT::TEMPORAL, 0.3), source(UT::MODEL, 0.3)},
         {{UT::TEMPORAL, 0.3}, {UT::MODEL, 0.3}},
         UT::MODEL,
         0.7},
        {"one kind twice adds up; no residual when sources exceed",
         0.1,
         {source(UT::AMBIGUITY, 0.2), source(UT::ALEATORIC, 0.3), source(UT::AMBIGUITY, 0.2)},
         {{UT::AMBIGUITY, 0.4}, {UT::ALEATORIC, 0.3}},
         UT::AMBIGUITY,
         0.7666666666666667},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sources bypass the confidence bands: a middle-band item shows it.
        const std::uint64_t id = add(0.5, c.uncertainty);
        manager.record_sources(id, c.sources);
        const auto p = manager.classify(id);
        expect_breakdown(p.breakdown, c.breakdown);
        EXPECT_EQ(p.dominant_type, c.dominant);
        EXPECT_NEAR(p.source_reliability, c.reliability, 1e-12);
        EXPECT_NEAR(manager.calculate_source_reliability(id), c.reliability, 1e-12);
        // Every recorded source is kept in the profile, including both AMBIGUITY entries that the
        // breakdown merges into 0.4.
        ASSERT_EQ(p.sources.size(), c.sources.size());
    }
}

// Sources built by source() carry no id or stamp of their own. Recording gives them a fresh
// increasing id and the clock's current time, while a caller-set id of 77 and stamp of 5 are kept
// as given.
TEST_F(UncertaintyManagerTest, RecordingStampsAndNumbersSources) {
    const std::uint64_t id = add(0.5, 0.5);
    UncertaintySource given = source(UT::MODEL, 0.4);
    given.source_id = 77;
    given.recorded_at_ns = 5;
    manager.record_source(id, source(UT::TEMPORAL, 0.4));
    manager.record_source(id, given);
    manager.record_source(id, source(UT::MODEL, 0.1));
    // Ids need not name a stored item.
    manager.record_source(424242, source(UT::MODEL, 0.9));

    const auto sources = manager.classify(id).sources;
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_NE(sources[0].source_id, 0u);
    EXPECT_EQ(sources[0].recorded_at_ns, clock.now_ns());
    EXPECT_EQ(sources[1].source_id, 77u);
    EXPECT_EQ(sources[1].recorded_at_ns, 5u);
    EXPECT_GT(sources[2].source_id, sources[0].source_id);

    // Largest magnitude; the earliest recorded among equals.
    const auto dominant = manager.get_dominant_source(id);
    ASSERT_TRUE(dominant);
    EXPECT_EQ(dominant->type, UT::TEMPORAL);
    // An id with no sources has no dominant source and the neutral reliability of 0.5.
    EXPECT_FALSE(manager.get_dominant_source(999));
    EXPECT_DOUBLE_EQ(manager.calculate_source_reliability(999), 0.5);
}

// The attached manager is asked about id + 1, which was never stored. The unattached manager is
// asked about a real id but has no store to find it in. Both must return a profile that is zero in
// every field.
TEST_F(UncertaintyManagerTest, UnknownItemOrNoStoreGivesAnEmptyProfile) {
    UncertaintyManager unattached(clock);
    const std::uint64_t id = add(0.2, 0.8);
    for (const auto* m : {&manager, &unattached}) {
        const auto p = m == &manager ? m->classify(id + 1) : m->classify(id);
        EXPECT_EQ(p.item_id, 0u);
        EXPECT_TRUE(p.breakdown.empty());
        EXPECT_EQ(p.dominant_type, kNoUncertaintyType);
        EXPECT_STREQ(uncertainty_type_to_string(p.dominant_type), "UNKNOWN");
        EXPECT_EQ(p.confidence + p.uncertainty + p.data_freshness + p.evidence_density + p.source_reliability, 0.0);
    }
    EXPECT_EQ(unattached.calculate_data_freshness(id), 0.0);
    EXPECT_EQ(unattached.calculate_evidence_density(id), 0.0);
    EXPECT_TRUE(unattached.get_most_uncertain(10).empty());
    EXPECT_EQ(unattached.get_summary().total_items, 0u);
}

// Ages are wall-clock differences against the store's own clock; a stamp later
// than now is age 0, not a difference that wraps to "ancient".
TEST_F(UncertaintyManagerTest, FreshnessByAge) {
    const std::uint64_t now = clock.now_ns();
    struct Case {
        const char* what;
        std::uint64_t updated_ns;
        double freshness;
    };
    const Case cases[] = {
        {"an hour old", now - kHour, 1.0},
        {"one day old", now - kDay, 1.0},
        {"four days old", now - 4 * kDay, 0.5},
        {"seven days old", now - 7 * kDay, 0.0},
        {"eight days old", now - 8 * kDay, 0.0},
        {"updated in the future", now + kDay, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t id = add(0.9, 0.1, now - 10 * kDay, c.updated_ns);
        EXPECT_NEAR(manager.classify(id).data_freshness, c.freshness, 1e-12);
        EXPECT_NEAR(manager.calculate_data_freshness(id), c.freshness, 1e-12);
    }
    EXPECT_EQ(manager.calculate_data_freshness(999), 0.0);
}

// Density is evidence entries per hour of age: two entries over two hours give 1.0. An age of zero
// or a creation time in the future gives 0 rather than a division by zero.
TEST_F(UncertaintyManagerTest, EvidenceDensityByAge) {
    const std::uint64_t now = clock.now_ns();
    struct Case {
        const char* what;
        std::uint64_t created_ns;
        std::size_t evidence;
        double density;
    };
    const Case cases[] = {
        {"two items over two hours", now - 2 * kHour, 2, 1.0},
        {"no evidence", now - kHour, 0, 0.0},
        {"created just now", now, 3, 0.0},
        {"created in the future", now + kHour, 3, 0.0},
        // Under 0.001 h the hours are floored, so a fresh item is not infinitely dense.
        {"one nanosecond old", now - 1, 1, 1000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All the evidence ids are the same value 1, so the density counts entries and not
        // distinct ids.
        const std::uint64_t id = add(0.9, 0.1, c.created_ns, 0, std::vector<std::uint64_t>(c.evidence, 1));
        EXPECT_NEAR(manager.classify(id).evidence_density, c.density, 1e-9);
        EXPECT_NEAR(manager.calculate_evidence_density(id), c.density, 1e-9);
    }
}

TEST_F(UncertaintyManagerTest, ClassifyGivenValues) {
    struct Case {
        const char* what;
        double confidence, uncertainty;
        std::vector<UncertaintySource> sources;
        std::vector<std::pair<UT, double>> breakdown;
        UT dominant;
        double reliability;
    };
    // Given values skip the confidence bands, so a confidence of 0.5 puts everything on EPISTEMIC.
    // Zero uncertainty yields an empty breakdown rather than zero-valued entries. Reliability is
    // 0.0 with no sources and 1 − 0.1 = 0.9 with one. The residual is 0.5 − 0.1 = 0.4.
    const std::vector<Case> cases = {
        {"no bands: middle confidence is all epistemic", 0.5, 0.4, {}, {{UT::EPISTEMIC, 0.4}}, UT::EPISTEMIC, 0.0},
        {"nothing uncertain: empty breakdown", 0.9, 0.0, {}, {}, kNoUncertaintyType, 0.0},
        {"sources and residual",
         0.5,
         0.5,
         {source(UT::MEASUREMENT, 0.1)},
         {{UT::MEASUREMENT, 0.1}, {UT::EPISTEMIC, 0.4}},
         UT::EPISTEMIC,
         0.9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = manager.classify_with_sources(c.confidence, c.uncertainty, c.sources);
        EXPECT_EQ(p.item_id, 0u);
        expect_breakdown(p.breakdown, c.breakdown);
        EXPECT_EQ(p.dominant_type, c.dominant);
        EXPECT_NEAR(p.source_reliability, c.reliability, 1e-12);
        EXPECT_EQ(p.data_freshness, 0.0);
        EXPECT_EQ(p.evidence_density, 0.0);
        EXPECT_EQ(manager.determine_dominant_type(p.breakdown), c.dominant);
    }
}

// An empty store gives zero averages and kNoUncertaintyType. After the three items below are
// added, the averages are (0.2 + 0.5 + 0.9)/3 and (0.8 + 0.5 + 0.1)/3. The oldest and newest
// stamps come from the creation times, five hours and one hour back.
TEST_F(UncertaintyManagerTest, SummaryCountsDominantTypes) {
    auto empty = manager.get_summary();
    EXPECT_EQ(empty.total_items, 0u);
    EXPECT_EQ(empty.average_confidence, 0.0);
    EXPECT_EQ(empty.most_common_type, kNoUncertaintyType);
    EXPECT_EQ(empty.oldest_created_ns, 0u);

    const std::uint64_t now = clock.now_ns();
    add(0.2, 0.8, now - 3 * kHour);  // EPISTEMIC
    add(0.5, 0.5, now - 5 * kHour);  // MEASUREMENT
    const std::uint64_t third = add(0.9, 0.1, now - kHour);
    // Its one source of 0.1 covers the whole uncertainty of 0.1, so there is no residual and
    // TEMPORAL is dominant.
    manager.record_source(third, source(UT::TEMPORAL, 0.1));  // TEMPORAL

    auto s = manager.get_summary();
    EXPECT_EQ(s.total_items, 3u);
    EXPECT_NEAR(s.average_confidence, 1.6 / 3, 1e-12);
    EXPECT_NEAR(s.average_uncertainty, 1.4 / 3, 1e-12);
    EXPECT_EQ(s.type_counts, (std::map<UT, std::uint64_t>{{UT::EPISTEMIC, 1}, {UT::MEASUREMENT, 1}, {UT::TEMPORAL, 1}}));
    // Equal counts: the type whose count began last.
    EXPECT_EQ(s.most_common_type, UT::TEMPORAL);
    EXPECT_EQ(s.oldest_created_ns, now - 5 * kHour);
    EXPECT_EQ(s.newest_created_ns, now - kHour);

    // Confidence 0.1 falls in the all-EPISTEMIC band, which raises that count to 2 and breaks the
    // three-way tie.
    add(0.1, 0.3, now);  // a second EPISTEMIC
    s = manager.get_summary();
    EXPECT_EQ(s.most_common_type, UT::EPISTEMIC);
    EXPECT_EQ(s.newest_created_ns, now);
}

// A freshly stored item has only its initial uncertainty, so its change is 0 and it is neither
// rising nor falling. Each update is measured against that first value of 0.5: 0.2 − 0.5 = −0.3 is
// falling, and 0.7 − 0.5 = 0.2 is rising.
TEST_F(UncertaintyManagerTest, TrendFollowsTheConfidenceHistory) {
    const std::uint64_t id = add(0.5, 0.5);
    auto t = manager.get_trend(id);
    EXPECT_EQ(t.change, 0.0);
    EXPECT_FALSE(t.decreasing);
    EXPECT_FALSE(t.increasing);

    struct Step {
        double uncertainty;
        double change;
        bool decreasing, increasing;
    };
    const Step steps[] = {
        {0.2, -0.3, true, false},
        {0.505, 0.005, false, false},  // within 0.01 either way: neither
        {0.7, 0.2, false, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.uncertainty);
        store.update_confidence(id, 1.0 - s.uncertainty, s.uncertainty, "test");
        t = manager.get_trend(id);
        EXPECT_DOUBLE_EQ(t.initial_uncertainty, 0.5);
        EXPECT_DOUBLE_EQ(t.current_uncertainty, s.uncertainty);
        EXPECT_NEAR(t.change, s.change, 1e-12);
        EXPECT_EQ(t.decreasing, s.decreasing);
        EXPECT_EQ(t.increasing, s.increasing);
    }
    EXPECT_EQ(manager.get_trend(999).current_uncertainty, 0.0);
}

// The list is sorted by uncertainty in descending order (0.9, 0.5, 0.2). The item with zero
// uncertainty is left out of the most-uncertain list, but it still counts among the three
// EPISTEMIC items, alongside low and high.
TEST_F(UncertaintyManagerTest, ListsByUncertaintyAndByDominantType) {
    const std::uint64_t low = add(0.8, 0.2);
    add(0.9, 0.0);  // not uncertain at all: left out
    const std::uint64_t high = add(0.1, 0.9);
    const std::uint64_t mid = add(0.5, 0.5);

    auto most = manager.get_most_uncertain(10);
    ASSERT_EQ(most.size(), 3u);
    EXPECT_EQ(most[0].item_id, high);
    EXPECT_EQ(most[1].item_id, mid);
    EXPECT_EQ(most[2].item_id, low);
    EXPECT_EQ(manager.get_most_uncertain(1).size(), 1u);
    // get_most_uncertain(0) returns nothing, unlike get_by_dominant_type below, which returns one
    // match for a limit of 0.
    EXPECT_TRUE(manager.get_most_uncertain(0).empty());

    auto epistemic = manager.get_by_dominant_type(UT::EPISTEMIC, 10);
    EXPECT_EQ(epistemic.size(), 3u);
    // The limit is checked after each append: 0 still returns the first match.
    auto first = manager.get_by_dominant_type(UT::EPISTEMIC, 0);
    ASSERT_EQ(first.size(), 1u);
    // The first match is low because items are scanned in the order they were stored.
    EXPECT_EQ(first[0].item_id, low);
    auto measurement = manager.get_by_dominant_type(UT::MEASUREMENT, 10);
    ASSERT_EQ(measurement.size(), 1u);
    EXPECT_EQ(measurement[0].item_id, mid);
    EXPECT_TRUE(manager.get_by_dominant_type(UT::AMBIGUITY, 10).empty());
}

}  // namespace
}  // namespace velmor::intelligence
