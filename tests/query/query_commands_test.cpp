// The list commands (SHOW BLOCKERS, REPLAY, AGENT ACTIVITY, PATTERNS), FEEDBACK
// and the question commands (INVESTIGATE, ASK) with fake collaborators.
#include <gtest/gtest.h>

#include "query/collaborator_adapters.h"
#include "query_fixture.h"
#include "support/temp_dir.h"

namespace velmor::query {
namespace {

using namespace velmor::query::testing;

// Each test gets a fresh QueryFixture with three entities: a, b and c with pids 10, 11 and 12.
class QueryCommandsTest : public ::testing::Test, public QueryFixture {
protected:
    void SetUp() override {
        a = entity(10, "a");
        b = entity(11, "b");
        c = entity(12, "c");
    }
    std::uint64_t a = 0, b = 0, c = 0;
};

// Only an open BLOCKS edge whose two ends still exist is listed; FEEDS edges and closed blocks are
// skipped.
TEST_F(QueryCommandsTest, ShowBlockersListsOpenBlocksOnly) {
    // Starting 3 * kSec before kT0 gives the expected 3000 ms duration.
    std::uint64_t open = add(a, b, EdgeType::BLOCKS, 1, kT0 - 3 * kSec);
    g().edges.at(open).source_backend = "simulation";
    g().edges.at(open).evidence_grade = EvidenceGrade::L1;
    std::uint64_t closed = add(b, c, EdgeType::BLOCKS, 2, kT0);
    g().edges.at(closed).end_ts = kT0 + 1;
    add(a, c, EdgeType::FEEDS, 3, kT0);
    std::uint64_t orphan = add(c, b, EdgeType::BLOCKS, 4, kT0);
    g().entities.erase(c);  // its source is gone: touched, not listed

    QueryResult r = run("SHOW BLOCKERS");
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.blockers.size(), 1u);
    const auto& info = r.blockers[0];
    EXPECT_EQ(info.src_name, "a");
    EXPECT_EQ(info.src_pid, 10u);
    EXPECT_EQ(info.dst_name, "b");
    EXPECT_EQ(info.duration_ms, 3000u);
    // Evidence grade L1 comes out as the number 1.
    EXPECT_EQ(info.evidence_grade, 1u);
    EXPECT_EQ(info.source_backend, "simulation");
    // The open block with a missing source is still touched once while it is passed over, but the
    // closed block is not touched at all.
    EXPECT_EQ(g().edges.at(orphan).touch_count.load(), 1u);
    EXPECT_EQ(g().edges.at(closed).touch_count.load(), 0u);
}

// REPLAY merges the graph's edges in the interval with the warm and archive tiers given by the
// storage collaborator.
TEST_F(QueryCommandsTest, ReplayListsEveryTierAndMarksPrunedEnds) {
    std::uint64_t open = add(a, b, EdgeType::FEEDS, 1, 150 * kSec);
    (void)open;
    // A SPAWNS edge is listed with a duration of 0 rather than being measured like an open edge.
    std::uint64_t spawned = add(b, c, EdgeType::SPAWNS, 0, 160 * kSec);
    (void)spawned;
    FakeTiers tiers;
    CausalEdge warm;
    warm.src_id = a;
    warm.dst_id = c;
    warm.type = EdgeType::CONTENDS;
    warm.start_ts = 120 * kSec;
    warm.end_ts = 130 * kSec;
    tiers.warm.push_back(warm);
    // The archived copy keeps the warm edge's times, so only its missing source keeps it out of
    // the list.
    CausalEdge gone = warm;
    gone.src_id = 424242;  // pruned from the graph
    tiers.archive.push_back(gone);
    engine->storage_engine = &tiers;

    QueryResult r = run("REPLAY 100 200");
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.blockers.size(), 3u);
    // The archived edge is dropped because its source is no longer in the graph, and that drop
    // marks the answer as partial.
    EXPECT_TRUE(r.partial);
    // The open edge lasts up to the interval's end, not up to now.
    EXPECT_EQ(r.blockers[0].duration_ms, 50'000u);
    EXPECT_EQ(r.blockers[1].edge_type, static_cast<std::uint8_t>(EdgeType::SPAWNS));
    EXPECT_EQ(r.blockers[1].duration_ms, 0u);
    EXPECT_EQ(r.blockers[2].edge_type, static_cast<std::uint8_t>(EdgeType::CONTENDS));
    // 120 s to 130 s is 10 000 ms.
    EXPECT_EQ(r.blockers[2].duration_ms, 10'000u);

    // A start of 0 counts as invalid, and the command returns before reaching the metrics.
    QueryResult zero = run("REPLAY 0 200");
    EXPECT_FALSE(zero.success);
    EXPECT_EQ(zero.message, "REPLAY requires valid start and end times");
    EXPECT_EQ(recorded(), 1u);  // only the first REPLAY
}

TEST_F(QueryCommandsTest, AgentActivityNewestFirst) {
    // Without an ingestion collaborator the command still succeeds, with an empty list.
    QueryResult empty = run("AGENT ACTIVITY");
    EXPECT_TRUE(empty.success);
    EXPECT_TRUE(empty.agent_claims.empty());

    FakeClaims claims;
    // Claims are added out of order (5, 9, 7), so the newest-first sort must reorder them to 9, 7,
    // 5.
    for (std::uint64_t t : {5u, 9u, 7u}) {
        AgentClaim claim;
        claim.claim_id = "c" + std::to_string(t);
        claim.reported_at_ns = t;
        claims.claims.push_back(claim);
    }
    engine->agent_ingestion = &claims;
    QueryResult r = run("AGENT ACTIVITY SESSION s1 SINCE 4");
    ASSERT_EQ(r.agent_claims.size(), 3u);
    EXPECT_EQ(r.agent_claims[0].claim_id, "c9");
    EXPECT_EQ(r.agent_claims[2].claim_id, "c5");
    EXPECT_EQ(claims.last_session, "s1");
    // The session and the SINCE value are passed through unchanged to the collaborator.
    EXPECT_EQ(claims.last_since, 4u);
}

// Any argument after PATTERNS is ignored, and the result is the inference collaborator's count.
TEST_F(QueryCommandsTest, PatternsCountsWhateverTheArgument) {
    // Without an inference engine the answer is an empty list.
    EXPECT_TRUE(run("PATTERNS").patterns.empty());
    FakeCounters counters;
    engine->inference_engine = &counters;
    QueryResult r = run("PATTERNS weekly");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.patterns, (std::vector<std::string>{"pattern_count=7"}));
}

TEST_F(QueryCommandsTest, FeedbackVerdictsEntitiesAndTheLockRelease) {
    QueryResult absent = run("FEEDBACK correct FOR a");
    EXPECT_FALSE(absent.success);
    EXPECT_EQ(absent.message, "Learning engine not available");
    // A FEEDBACK command that reaches its tail without a learning engine counts as a failed query.
    EXPECT_EQ(MetricsCollector::instance().get_query_metrics().failed, 1u);

    FakeLearning learning;
    // add_feedback writes a file and publishes: it must run after the lock is gone.
    bool lock_was_free = false;
    // The hook samples the graph lock at the moment add_feedback runs, not after the command
    // returns.
    learning.on_add = [&] { lock_was_free = lock_free(); };
    engine->learning_engine = &learning;
    struct Case {
        const char* text;
        FeedbackVerdict verdict;
        std::uint64_t entity;
        const char* event_id;
    };
    // Verdict words match in any case, and an unknown word such as meh becomes PARTIAL. The target
    // is found by name or by pid=N, and an unknown one gives entity 0. The RECOMMENDATION form
    // fills event_id instead of an entity.
    const Case cases[] = {
        {"FEEDBACK correct FOR a", FeedbackVerdict::CORRECT, a, ""},
        {"FEEDBACK INCORRECT FOR pid=11", FeedbackVerdict::INCORRECT, b, ""},
        {"FEEDBACK meh FOR nobody", FeedbackVerdict::PARTIAL, 0, ""},
        {"FEEDBACK RECOMMENDATION r7 incorrect", FeedbackVerdict::INCORRECT, 0, "r7"},
        {"FEEDBACK RECOMMENDATION r8 useful", FeedbackVerdict::PARTIAL, 0, "r8"},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.text);
        // Reset on each case, so a stale true from the previous case cannot pass the check.
        lock_was_free = false;
        QueryResult r = run(cs.text);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.feedback_ack, "feedback recorded");
        ASSERT_FALSE(learning.records.empty());
        const FeedbackRecord& rec = learning.records.back();
        EXPECT_EQ(rec.verdict, cs.verdict);
        EXPECT_EQ(rec.true_root_cause_entity_id, cs.entity);
        EXPECT_EQ(rec.event_id, cs.event_id);
        // The record is stamped with the fixture clock's current time.
        EXPECT_EQ(rec.timestamp_ns, clock.now_ns());
        // Feedback given by command has no scores, so confidence is 0 and every factor is -1.
        EXPECT_EQ(rec.confidence, 0.0f);
        EXPECT_EQ(rec.factor_temporal, -1.0f);
        EXPECT_EQ(rec.factor_hold, -1.0f);
        EXPECT_EQ(rec.factor_resource, -1.0f);
        EXPECT_TRUE(lock_was_free);
    }
}

InvestigationHypothesis hypothesis(std::uint64_t id, const std::string& description, float confidence) {
    InvestigationHypothesis h;
    h.id = id;
    h.description = description;
    h.confidence = confidence;
    return h;
}

InvestigationEvidence evidence(const std::string& description, double relevance, double confidence) {
    InvestigationEvidence e;
    e.description = description;
    e.relevance = relevance;
    e.confidence = confidence;
    return e;
}

// The extra evidence is pushed after best was copied into rep.hypotheses. So best_hypothesis
// carries two supporting items, the second with an empty description, while the first list entry
// carries one. The "Analyzing..." and empty descriptions exist to test filtering.
InvestigationReport sample_report() {
    InvestigationReport rep;
    rep.query = "why slow";
    rep.answer = "Disk contention.";
    InvestigationHypothesis best = hypothesis(1, "Disk contention", 0.875f);
    best.supporting_evidence = {evidence("io wait high", 1.0, 1.0 / 3.0)};
    best.missing_evidence = {"no trace"};
    rep.hypotheses = {best, hypothesis(2, "Analyzing...", 0.2f), hypothesis(3, "Memory pressure", 0.5f),
                      hypothesis(4, "", 0.1f)};
    best.supporting_evidence.push_back(evidence("", 0.5, 0.5));
    rep.best_hypothesis = best;
    rep.recommended_next_steps = {"check disk", "close apps"};
    return rep;
}

// Without an investigation engine the command fails with the message below.
TEST_F(QueryCommandsTest, InvestigateBuildsItsReportText) {
    QueryResult absent = run("INVESTIGATE why slow");
    EXPECT_EQ(absent.message, "Investigation engine not available");

    FakeInvestigator investigator;
    investigator.report = sample_report();
    engine->investigation_engine = &investigator;
    int hooks = 0;
    engine->on_user_activity = [&] { ++hooks; };
    // The extra spaces are collapsed, so the investigator is asked "why slow".
    QueryResult r = run("INVESTIGATE  why   slow");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(investigator.asked, (std::vector<std::string>{"why slow"}));
    // A successful INVESTIGATE calls the user-activity hook exactly once.
    EXPECT_EQ(hooks, 1);
    EXPECT_FLOAT_EQ(r.reasoning_confidence, 0.875f);
    // Percentages are the value times 100 in default stream formatting: 0.875 gives 87.5% and 1/3
    // gives 33.3333%. The evidence lines come from best_hypothesis, and the alternatives are every
    // other hypothesis, including "Analyzing..." and the empty one.
    EXPECT_EQ(r.investigation_report,
              "Investigation Report:\n"
              "Query: why slow\n"
              "Best Hypothesis (87.5%): Disk contention\n"
              "\nSupporting Evidence:\n"
              "- io wait high (relevance: 100%, confidence: 33.3333%)\n"
              "-  (relevance: 50%, confidence: 50%)\n"
              "\nMissing Evidence:\n"
              "- no trace\n"
              "\nAlternative Hypotheses:\n"
              "- Analyzing... (20%)\n"
              "- Memory pressure (50%)\n"
              "-  (10%)\n"
              "\nRecommended Next Steps:\n"
              "- check disk\n"
              "- close apps\n");
    // INVESTIGATE is not recorded in the query metrics.
    EXPECT_EQ(recorded(), 0u);
}

// Each case decides whether a journal and an investigator are wired, what the journal answers and
// which kind of question is asked, then checks which source answers.
TEST_F(QueryCommandsTest, AskBranches) {
    const std::string nothing = "I couldn't find that in your journal. Try an app name, file name, or time of day.";
    briefing::ActivityAskAnswer with_items{true, "You used Safari.", 0.8, {"2 sessions"}, {{"Safari", "app", "Safari", 1, 2}}};
    briefing::ActivityAskAnswer without_items{true, "Mostly Slack.", 0.6, {"note"}, {}};
    // A value-initialised answer plays a journal that found nothing.
    briefing::ActivityAskAnswer unanswered{};

    struct Case {
        const char* name;
        bool journal;
        bool investigator;
        briefing::ActivityAskAnswer answer;
        bool bare, temporal, prefer;
        bool success;
        std::string source;    // chain_source or the failure message
        std::string answer_text;
        double confidence;
        std::size_t evidence_items;
    };
    // The routing rules are as follows. A journal answer with items wins unless the question is
    // temporal. A bare app name or an activity question is answered from the journal even without
    // items; with no journal answer, or no journal at all, it gets the fixed reply at 0.1. A
    // machine question goes to the investigator. The journal answer is used only as a last resort
    // when there is no investigator.
    const std::vector<Case> cases = {
        {"nothing wired", false, false, {}, false, false, false, false, "Investigation engine not available", "", 0, 0},
        {"journal with items", true, true, with_items, false, false, false, true, "activity", "You used Safari.", 0.8, 1},
        {"temporal question skips items", true, true, with_items, false, true, false, true, "investigation",
         "Disk contention.", 0.875, 0},
        {"journal preferred", true, true, without_items, false, false, true, true, "activity", "Mostly Slack.", 0.6, 0},
        {"bare app question goes on to prefer", true, true, without_items, true, false, true, true, "activity",
         "Mostly Slack.", 0.6, 0},
        {"prefer without a journal answer", true, true, unanswered, false, false, true, true, "activity", nothing,
         0.1, 0},
        {"investigation", true, true, unanswered, false, false, false, true, "investigation", "Disk contention.",
         0.875, 0},
        {"journal answer as last resort", true, false, without_items, false, false, false, true, "activity",
         "Mostly Slack.", 0.6, 0},
        {"journal unanswered, no investigator", true, false, unanswered, false, false, false, false,
         "Investigation engine not available", "", 0, 0},
        {"investigator only, a question for the journal", false, true, {}, false, false, true, true, "activity",
         nothing, 0.1, 0},
        {"investigator only, a question about the machine", false, true, {}, false, false, false, true,
         "investigation", "Disk contention.", 0.875, 0},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        FakeJournal journal;
        journal.answer = cs.answer;
        // The routing tests read the question, so each flag set has a question of its own.
        const std::string question = cs.bare       ? "Slack"
                                     : cs.temporal ? "what changed in the last hour"
                                     : cs.prefer   ? "what was I doing"
                                                   : "why is my cpu so high";
        FakeInvestigator investigator;
        investigator.report = sample_report();
        // Both collaborators are rewired on every iteration, so a null from the previous case
        // never lingers.
        engine->activity_store = cs.journal ? &journal : nullptr;
        engine->investigation_engine = cs.investigator ? &investigator : nullptr;
        QueryResult r = run("ASK " + question);
        EXPECT_EQ(r.command, "ASK");
        EXPECT_EQ(r.success, cs.success);
        // On success, `source` is compared with chain_source; on failure, with the message.
        EXPECT_EQ(cs.success ? r.chain_source : r.message, cs.source);
        EXPECT_EQ(r.answer, cs.answer_text);
        EXPECT_NEAR(r.confidence, cs.confidence, 1e-6);
        // Evidence items are copied only when the journal answer itself is used.
        EXPECT_EQ(r.evidence.size(), cs.evidence_items);
        // The investigation branch builds its explanation as the answer, a blank line, then one
        // line per next step. Its alternatives skip the best hypothesis and the filtered
        // descriptions.
        if (r.chain_source == "investigation") {
            EXPECT_EQ(investigator.asked, (std::vector<std::string>{question}));
            EXPECT_EQ(r.evidence_notes, (std::vector<std::string>{"io wait high"}));
            ASSERT_EQ(r.alternatives.size(), 1u);  // not the best, not "Analyzing...", not empty
            EXPECT_EQ(r.alternatives[0].first, "Memory pressure");
            EXPECT_EQ(r.explanation, "Disk contention.\n\ncheck disk\nclose apps\n");
        } else if (r.success) {
            // A journal answer is its own explanation.
            EXPECT_EQ(r.explanation, r.answer);
        }
    }
}

}  // namespace
}  // namespace velmor::query

namespace velmor::query {
namespace {

using namespace velmor::query::testing;

// The edge goes through the real warm tier behind the StorageTiers adapter rather than a fake.
TEST(StorageTiersTest, ReplayReadsTheRealWarmTier) {
    QueryFixture fx;
    velmor::testing::TempDir dir;
    storage::StorageEngine store(dir.path().string(), fx.clock);
    std::uint64_t a = fx.entity(10, "a"), b = fx.entity(11, "b");
    CausalEdge old = velmor::testing::make_edge(a, b, EdgeType::FEEDS, 9, 150 * kSec);
    old.id = 77;
    old.end_ts = 170 * kSec;
    store.warm->append_edge(old);
    StorageTiers tiers(store);
    fx.engine->storage_engine = &tiers;
    QueryResult r = fx.run("REPLAY 100 200");
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.blockers.size(), 1u);
    EXPECT_EQ(r.blockers[0].src_name, "a");
    // 150 s to 170 s is 20 000 ms, and the source name is resolved from the live graph.
    EXPECT_EQ(r.blockers[0].duration_ms, 20'000u);
    // Both ends still exist in the graph, so nothing is dropped and the answer is not partial.
    EXPECT_FALSE(r.partial);
}

}  // namespace
}  // namespace velmor::query
