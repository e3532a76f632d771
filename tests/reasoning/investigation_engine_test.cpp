// The investigation engine on the caller's thread: entities a question names,
// the four kinds of hypothesis, their descriptions, evidence and ranking, the
// steps of one investigation, the report store and the report's text form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "investigation_fixture.h"
#include "reasoning/investigation_question.h"

namespace velmor::intelligence::test {
namespace {

// Fixture with shortcuts for stored beliefs and for hand-built inputs to the engine's single
// steps.
class InvestigationEngineTest : public ::testing::Test, public InvestigationRig {
protected:
    // Creates a belief with an empty Provenance; evidence lists the entity ids the belief cites.
    Belief belief(const std::string& s, const std::string& p, const std::string& o, double c,
                  std::vector<std::uint64_t> evidence = {}) {
        return beliefs.create_belief(s, p, o, evidence, Provenance{}, c);
    }
    // Fills only the two counts the hypothesis step reads. Note that the entities argument goes
    // into process_total.
    static AnswerInputs counts(std::uint64_t blocking, std::uint64_t entities) {
        AnswerInputs in;
        in.blocking_total = blocking;
        in.process_total = entities;
        return in;
    }
    // Keeps the engine's order, so a comparison with a fixed list also checks the order of the
    // hypotheses.
    static std::vector<std::string> descriptions(const std::vector<Hypothesis>& hs) {
        std::vector<std::string> out;
        for (const Hypothesis& h : hs) out.push_back(h.description);
        return out;
    }
};

// A keyword matches as a case-insensitive substring of the question. That is why "github" finds
// the entity named git. It then yields a graph entity only when that entity's name equals the
// keyword, so "Google Chrome" is never returned. Repeats give one id.
TEST_F(InvestigationEngineTest, QuestionNamesGraphEntitiesByKeyword) {
    const std::uint64_t git = entity(4, "git");
    entity(5, "Google Chrome");  // not a keyword's exact name
    struct Case {
        const char* question;
        std::vector<std::uint64_t> ids;
    };
    const std::vector<Case> cases = {
        {"why is Git slow", {git}},
        {"why is github slow", {git}},  // plain substring search
        {"python and CHROME", {chrome, python}},
        {"chrome chrome chrome", {chrome}},
        {"why is slack slow", {}},  // keyword without an entity of that name
        {"", {}},
    };
    // Expected ids are sorted before comparing, since the engine returns them in ascending order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        std::vector<std::uint64_t> want = c.ids;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(engine.extract_entity_ids_from_query(c.question), want);
    }
}

// The lookup tries the graph first and falls back to the world model. A graph name in the
// placeholder form "pid_N" and an id known to neither source both resolve to "".
TEST_F(InvestigationEngineTest, EntityNamesFromTheGraphThenTheWorldModel) {
    const std::uint64_t placeholder = entity(6, "pid_6");
    const std::uint64_t app = world.create_entity(EntityType::APPLICATION, "Figma", "app:figma");
    ASSERT_EQ(g().entities.count(app), 0u);
    EXPECT_EQ(engine.resolve_entity_name(chrome), "chrome");
    EXPECT_EQ(engine.resolve_entity_name(placeholder), "");
    EXPECT_EQ(engine.resolve_entity_name(app), "Figma");
    EXPECT_EQ(engine.resolve_entity_name(987654321), "");
}

// The blocking count takes only open BLOCKS edges. The FEEDS edge and the BLOCKS edge closed at
// kT0 + 1 add nothing, leaving the rig's two. process_total is the rig's three graph entities.
TEST_F(InvestigationEngineTest, GraphCountsAreOpenBlockingEdgesAndEntities) {
    add(chrome, bash, EdgeType::FEEDS, 3, kT0);  // another type
    add(chrome, bash, EdgeType::BLOCKS, 4, kT0);
    g().close_edge_by_entities(chrome, bash, EdgeType::BLOCKS, 4, kT0 + 1);  // closed
    const AnswerInputs in = engine.gather_inputs();
    EXPECT_EQ(in.blocking_total, 2u);
    EXPECT_EQ(in.process_total, 3u);
    EXPECT_EQ(in.processes.size(), processes.size());
    EXPECT_EQ(in.battery_percent, 80.0);
    EXPECT_TRUE(in.charging);

    // Without providers, gather_inputs falls back to an empty process list, battery -1.0 and not
    // charging.
    engine.process_list_provider = nullptr;
    engine.system_summary_provider = nullptr;
    const AnswerInputs bare = engine.gather_inputs();
    EXPECT_TRUE(bare.processes.empty());
    EXPECT_EQ(bare.battery_percent, -1.0);
    EXPECT_FALSE(bare.charging);
}

// In the cases below, the blocking hypothesis uses the ratio of blockers to entities, capped at 1.
// For example, 3/12 = 0.25 gives 0.475 with two beliefs; 30/12 caps at 1 and gives 0.85; 1/1 alone
// gives 0.5; with 0 entities it is 0. With two beliefs at 0.8 and 0.6, the belief hypothesis gets
// 0.7, their mean.
TEST_F(InvestigationEngineTest, HypothesesFromBlockingAndBeliefs) {
    struct Case {
        const char* name;
        std::uint64_t blocking, entities;
        std::vector<double> belief_confidences;
        std::vector<std::string> want;
        std::vector<float> confidences;
    };
    const std::string none_blocking = "No active blocking relationships detected";
    const std::string no_attention = "No entities with significant attention detected";
    const std::vector<Case> cases = {
        {"nothing at all", 0, 0, {}, {none_blocking, no_attention}, {0.0f, 0.0f}},
        {"beliefs below 0.6 do not count", 0, 4, {0.59}, {none_blocking, no_attention}, {0.0f, 0.0f}},
        {"three blockers among twelve and two beliefs", 3, 12, {0.8, 0.6},
         {"Active blocking relationships detected (3 blockers). Beliefs indicate: s0 p o0; s1 p o1",
          "Correlated belief patterns: s0 p o0; s1 p o1", no_attention},
         {0.475f, 0.7f, 0.0f}},
        {"more blockers than entities", 30, 12, {0.8, 0.6},
         {"Active blocking relationships detected (30 blockers). Beliefs indicate: s0 p o0; s1 p o1",
          "Correlated belief patterns: s0 p o0; s1 p o1", no_attention},
         {0.85f, 0.7f, 0.0f}},
        {"five beliefs: three shown, capped at 0.95", 5, 5, {1.0, 1.0, 1.0, 1.0, 1.0},
         {"Active blocking relationships detected (5 blockers). Beliefs indicate: s0 p o0; s1 p o1; s2 p o2",
          "Correlated belief patterns: s0 p o0; s1 p o1; s2 p o2", no_attention},
         {0.95f, 1.0f, 0.0f}},
        {"no entities: the ratio is 0", 2, 0, {}, {"Active blocking relationships detected (2 blockers)", no_attention},
         {0.0f, 0.0f}},
        {"blockers without beliefs", 1, 1, {}, {"Active blocking relationships detected (1 blockers)", no_attention},
         {0.5f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Beliefs are cleared per case so one case's beliefs do not change the next case's
        // hypotheses.
        beliefs.clear_all();
        for (std::size_t i = 0; i < c.belief_confidences.size(); ++i) {
            belief("s" + std::to_string(i), "p", "o" + std::to_string(i), c.belief_confidences[i],
                   {100 + i, 7});
        }
        const std::vector<Hypothesis> hs = engine.generate_hypotheses("", counts(c.blocking, c.entities));
        EXPECT_EQ(descriptions(hs), c.want);
        ASSERT_EQ(hs.size(), c.confidences.size());
        for (std::size_t i = 0; i < hs.size(); ++i) {
            EXPECT_EQ(hs[i].id, i + 1);  // position-based, so attention takes the next free id
            EXPECT_NEAR(hs[i].confidence, c.confidences[i], 1e-6);
            EXPECT_EQ(hs[i].type, HypothesisType::CAUSAL);
            EXPECT_TRUE(hs[i].supporting_evidence.empty());
        }
        // Only a hypothesis built from blockers asks for process names. The attention hypothesis,
        // always last, always asks for a baseline.
        EXPECT_EQ(hs.front().missing_evidence,
                  c.blocking > 0 ? std::vector<std::string>{"Process names for blocked entities"}
                                 : std::vector<std::string>{});
        EXPECT_EQ(hs.back().missing_evidence, std::vector<std::string>{"Historical attention baseline"});
        // The belief hypothesis lists the union of what the beliefs cite, sorted with duplicates
        // removed. With two beliefs citing {100, 7} and {101, 7}, that is {7, 100, 101}.
        if (!c.belief_confidences.empty() && c.belief_confidences[0] >= 0.6) {
            std::vector<std::uint64_t> cited;  // every belief's evidence, ascending and distinct
            for (std::size_t i = 0; i < c.belief_confidences.size(); ++i) cited.push_back(100 + i);
            cited.push_back(7);
            std::sort(cited.begin(), cited.end());
            EXPECT_EQ(hs[1].entity_ids, cited);
        }
    }
}

// World entities whose names contain the question's keyword are listed with their type, and the
// graph entity chrome comes last. Only the graph id appears in entity_ids. The order of the two
// world entities is not fixed, so both orders are accepted.
TEST_F(InvestigationEngineTest, HypothesisOfNamedEntitiesFromWorldAndGraph) {
    const std::uint64_t helper = world.create_entity(EntityType::APPLICATION, "Chrome Helper", "app:chrome-helper");
    const std::uint64_t repo = world.create_entity(EntityType::REPOSITORY, "chrome-tools", "repo:chrome-tools");
    world.update_entity_last_seen(helper, wall_now_ns() - 6 * 3'600'000'000'000ULL);
    world.update_entity_last_seen(repo, wall_now_ns() + 3'600'000'000'000ULL);  // in the future: counts as old

    std::vector<Hypothesis> hs = engine.generate_hypotheses("chrome", counts(0, 3));
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[1].id, 2u);
    const std::string listed = hs[1].description;
    EXPECT_TRUE(listed == "Investigating specified entities: Chrome Helper (Application), chrome-tools (Repository), chrome" ||
                listed == "Investigating specified entities: chrome-tools (Repository), Chrome Helper (Application), chrome")
        << listed;
    // With one world entity last seen six hours ago and one stamped an hour in the future, the
    // confidence comes to 0.75.
    EXPECT_NEAR(hs[1].confidence, 0.75, 1e-3);
    EXPECT_EQ(hs[1].entity_ids, std::vector<std::uint64_t>{chrome});

    // Only graph entities: the list starts right after the colon.
    hs = engine.generate_hypotheses("python", counts(0, 3));
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[1].description, "Investigating specified entities: python");
    // Only graph entities named: the confidence is 0.
    EXPECT_EQ(hs[1].confidence, 0.0f);
    // Naming nothing known leaves the hypothesis out.
    EXPECT_EQ(engine.generate_hypotheses("why is zoom slow", counts(0, 3)).size(), 2u);
}

// The text depends on the hypothesis id, not its type. Names are resolved and made distinct, and
// empty names are dropped. So "one" counts as a single process: chrome twice, plus a placeholder.
TEST_F(InvestigationEngineTest, DescriptionsByPositionAndNamesResolved) {
    const std::uint64_t chrome2 = entity(7, "chrome");  // same name: counted once
    const std::uint64_t placeholder = entity(8, "pid_8");
    const std::vector<std::uint64_t> none = {placeholder, 424242};
    const std::vector<std::uint64_t> one = {chrome, chrome2, placeholder};
    const std::vector<std::uint64_t> two = {chrome, python};
    const std::vector<std::uint64_t> three = {chrome, python, bash};
    struct Case {
        std::uint64_t id;
        std::vector<std::uint64_t> entities;
        std::string want;
    };
    // Id 1 counts processes, id 2 names the first and counts the rest, id 3 names up to two and
    // counts the remainder, and any other id gives "Analyzing...".
    const std::vector<Case> cases = {
        {1, none, "Everything looks normal right now."},
        {1, one, "Found 1 active process worth looking at."},
        {1, three, "Found 3 active processes worth looking at."},
        {2, none, "Nothing unusual detected."},
        {2, one, "Checked chrome — nothing unusual."},
        {2, two, "Checked chrome and 1 other process — nothing unusual."},
        {2, three, "Checked chrome and 2 other processes — nothing unusual."},
        {3, none, "No specific cause identified."},
        {3, one, "Look into chrome"},
        {3, two, "Look into chrome, python"},
        {3, three, "Look into chrome, python, and 1 more"},
        {4, three, "Analyzing..."},
        {0, three, "Analyzing..."},
    };
    for (const Case& c : cases) {
        Hypothesis h;
        h.id = c.id;
        h.entity_ids = c.entities;
        EXPECT_EQ(engine.generate_hypothesis_description(h), c.want) << c.id << " / " << c.entities.size();
    }
}

// Evidence comes in this order: world entities by name, then one usage line per lower-cased
// process name from a single fetch, then beliefs whose evidence cites one of the hypothesis's
// entities. A belief with an empty subject is skipped, and a belief citing two of them appears
// once.
TEST_F(InvestigationEngineTest, EvidenceFromWorldProcessesAndBeliefs) {
    const std::uint64_t chrome2 = entity(7, "CHROME");  // same lower-cased name: one usage line
    const std::uint64_t app = world.create_entity(EntityType::APPLICATION, "Figma", "app:figma");
    world.update_entity_last_seen(app, wall_now_ns() - 12 * 3'600'000'000'000ULL);
    belief("python", "blocks", "chrome", 0.5, {python});
    belief("", "blocks", "chrome", 0.9, {python});      // no subject: skipped
    belief("bash", "feeds", "zsh", 0.9, {999});         // cites nothing of ours
    belief("python", "uses", "cpu", 0.75, {bash, python});  // one entry although it cites two

    Hypothesis h;
    h.entity_ids = {chrome, chrome2, python, bash, app};
    engine.collect_evidence(h);
    ASSERT_EQ(h.supporting_evidence.size(), 5u);
    const std::vector<std::string> want = {"Figma", "chrome — 150 MB, 3.5% CPU", "python — 2.0 GB",
                                           "python blocks chrome", "python uses cpu"};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const EvidenceEntry& e = h.supporting_evidence[i];
        EXPECT_EQ(e.id, i + 1);
        EXPECT_EQ(e.description, want[i]);
    }
    // Figma was last seen 12 hours ago, which gives relevance 0.5. With no provenance confidence,
    // its confidence equals that relevance.
    EXPECT_NEAR(h.supporting_evidence[0].relevance, 0.5, 1e-3);   // half a day old
    EXPECT_NEAR(h.supporting_evidence[0].confidence, 0.5, 1e-3);  // no provenance confidence: the relevance
    EXPECT_EQ(h.supporting_evidence[1].relevance, 1.0);
    EXPECT_EQ(h.supporting_evidence[1].confidence, 1.0);
    // A belief line has relevance 0.4 and takes its confidence from the belief, 0.5 here.
    EXPECT_DOUBLE_EQ(h.supporting_evidence[3].relevance, 0.4);
    EXPECT_DOUBLE_EQ(h.supporting_evidence[3].confidence, 0.5);
    EXPECT_EQ(h.missing_evidence, std::vector<std::string>{"More usage data over time"});
    EXPECT_EQ(process_fetches.load(), 1);

    // No entities: nothing but the missing-evidence text, and no fetch needed.
    Hypothesis empty;
    empty.missing_evidence = {"x"};
    engine.collect_evidence(empty);
    EXPECT_TRUE(empty.supporting_evidence.empty());
    // The missing-evidence note is appended to what is already there, not put in its place.
    EXPECT_EQ(empty.missing_evidence, (std::vector<std::string>{"x", "More usage data over time"}));

    // Without a process provider there are no usage lines.
    engine.process_list_provider = nullptr;
    Hypothesis bare;
    bare.entity_ids = {chrome};
    engine.collect_evidence(bare);
    // Chrome is only a graph entity and no belief cites it, so without a process list it gets no
    // evidence at all.
    EXPECT_TRUE(bare.supporting_evidence.empty());
}

// Both bonuses below fit 0.05 times the sum of relevance × confidence over the evidence, capped at
// 1. Id 2 goes 0.2 + 0.05·2 = 0.3, id 5 goes 0.1 + 0.05·0.25 = 0.1125, and id 3 caps at 1.0.
TEST_F(InvestigationEngineTest, RankingAddsTheEvidenceBonusAndKeepsTies) {
    auto with = [](std::uint64_t id, float confidence, std::vector<std::pair<double, double>> evidence) {
        Hypothesis h;
        h.id = id;
        h.confidence = confidence;
        for (auto [rel, conf] : evidence) {
            EvidenceEntry e;
            e.relevance = rel;
            e.confidence = conf;
            h.supporting_evidence.push_back(e);
        }
        return h;
    };
    std::vector<Hypothesis> hs = {with(1, 0.3f, {}), with(2, 0.2f, {{1.0, 1.0}, {1.0, 1.0}}),
                                  with(3, 0.95f, {{1.0, 1.0}, {1.0, 1.0}}), with(4, 0.3f, {}),
                                  with(5, 0.1f, {{0.5, 0.5}})};
    InvestigationEngine::rank_hypotheses(hs);
    std::vector<std::uint64_t> order;
    for (const Hypothesis& h : hs) order.push_back(h.id);
    // Ids 1, 2 and 4 end equal at 0.3 and keep their input order, so the sort is stable.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 1, 2, 4, 5}));  // 1, 2 and 4 tie at 0.3
    EXPECT_EQ(hs[0].confidence, 1.0f);
    EXPECT_NEAR(hs[2].confidence, 0.3f, 1e-6);
    EXPECT_NEAR(hs[4].confidence, 0.1125f, 1e-6);
}

TEST_F(InvestigationEngineTest, NextStepsUncertaintyAndRefinement) {
    EXPECT_EQ(engine.suggest_next_steps(0), std::vector<std::string>{});
    belief("a", "b", "c", 0.69);
    belief("d", "e", "f", 0.9, {python});
    belief("g", "h", "i", 0.8);
    // Among the beliefs, "a b c" at 0.69 falls short of strong. "g h i" is stored twice and
    // counted once, which leaves 2 strong patterns. The blocking line comes from the rig's open
    // BLOCKS edges.
    belief("g", "h", "i", 0.95);  // the same relation seen again is no new pattern
    EXPECT_EQ(engine.suggest_next_steps(std::vector<Hypothesis>{}),
              (std::vector<std::string>{
                  "You have 2 strong patterns recorded — check your timeline for details",
                  "There are active blocking relationships between processes — this may slow things down"}));

    Hypothesis h;
    h.confidence = 0.5f;
    // Worked values: confidence 0.5 with no evidence gives 0.5. One supporting entry of confidence
    // 1 gives 0.35. Adding four contradicting entries gives 0.65. Confidence -1 with no support
    // clamps to 1.0.
    EXPECT_DOUBLE_EQ(InvestigationEngine::estimate_hypothesis_uncertainty(h), 0.5);
    EvidenceEntry e;
    e.confidence = 1.0;
    h.supporting_evidence = {e};
    EXPECT_NEAR(InvestigationEngine::estimate_hypothesis_uncertainty(h), 0.35, 1e-9);
    h.contradicting_evidence = {e, e, e, e};
    EXPECT_NEAR(InvestigationEngine::estimate_hypothesis_uncertainty(h), 0.65, 1e-9);
    h.confidence = -1.0f;  // out of range: clamped
    h.supporting_evidence.clear();
    EXPECT_EQ(InvestigationEngine::estimate_hypothesis_uncertainty(h), 1.0);

    std::vector<Hypothesis> hs(2);
    hs[0].confidence = 0.5f;
    hs[0].entity_ids = {python};
    hs[1].confidence = 0.5f;  // no entities: only its uncertainty changes
    // Hypothesis 0 cites python, which the 0.9 belief "d e f" also cites. That belief becomes
    // evidence and raises the confidence from 0.5 to 0.58. The uncertainty becomes 0.7 × (1 −
    // 0.58) + 0.3 × (1 − 0.9).
    engine.refine_hypotheses_with_beliefs(hs);
    ASSERT_EQ(hs[0].supporting_evidence.size(), 1u);
    EXPECT_EQ(hs[0].supporting_evidence[0].description, "Belief: d e f");
    EXPECT_NEAR(hs[0].confidence, 0.58f, 1e-6);
    EXPECT_NEAR(hs[0].uncertainty, 0.7 * 0.42 + 0.3 * 0.1, 1e-6);
    EXPECT_TRUE(hs[1].supporting_evidence.empty());
    EXPECT_NEAR(hs[1].uncertainty, 0.5, 1e-9);
}

// One synchronous investigation, traced from the question through every step to the stored report.
TEST_F(InvestigationEngineTest, OneInvestigationRunsEveryStepOnOneFetch) {
    LogCapture log;
    const InvestigationReport r = engine.investigate("why is chrome slow");
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.query, "why is chrome slow");
    EXPECT_NE(r.completed_at_ns, 0u);
    EXPECT_GE(r.completed_at_ns, r.started_at_ns);
    EXPECT_EQ(r.provenance.id, r.id);
    EXPECT_EQ(r.provenance.source, ProvenanceSource::INVESTIGATION_ENGINE);
    EXPECT_EQ(r.provenance.timestamp_ns, r.started_at_ns);
    // The process list and the power reading are read once, for the evidence
    // of every hypothesis and the answer alike.
    EXPECT_EQ(process_fetches.load(), 1);
    EXPECT_EQ(summary_fetches.load(), 1);

    // Chrome's root causes join the question's entities in every hypothesis.
    EXPECT_EQ(r.reasoning_result.root_causes, (std::vector<std::uint64_t>{python, bash}));
    const std::vector<std::uint64_t> all = {chrome, python, bash};
    // With no beliefs there are three hypotheses: blocking, named entities and attention.
    ASSERT_EQ(r.hypotheses.size(), 3u);
    for (const Hypothesis& h : r.hypotheses) {
        EXPECT_EQ(h.entity_ids, all);
        EXPECT_EQ(h.missing_evidence.back(), "More usage data over time");
    }
    EXPECT_EQ(r.hypotheses[0].id, 1u);  // two blockers among three entities, plus usage evidence
    EXPECT_EQ(r.hypotheses[0].description, "Found 3 active processes worth looking at.");
    EXPECT_EQ(r.hypotheses[1].description, "Checked chrome and 2 other processes — nothing unusual.");
    // Without beliefs the attention hypothesis takes id 3, and so the third text.
    EXPECT_EQ(r.hypotheses[2].description, "Look into chrome, python, and 1 more");
    // The first hypothesis has two blockers among three entities, giving 2/3 × 0.5. The two usage
    // lines, each with relevance 1 and confidence 1, add 0.1.
    EXPECT_NEAR(r.hypotheses[0].confidence, 2.0f / 3.0f * 0.5f + 0.1f, 1e-6);
    EXPECT_EQ(r.recommended_next_steps,
              std::vector<std::string>{
                  "There are active blocking relationships between processes — this may slow things down"});

    // The best hypothesis is the first with the answer's lines appended after its own evidence.
    const Hypothesis& best = r.best_hypothesis;
    const Hypothesis& first = r.hypotheses[0];
    EXPECT_EQ(best.id, first.id);
    EXPECT_FALSE(r.answer.empty());
    ASSERT_GT(best.supporting_evidence.size(), first.supporting_evidence.size());
    for (std::size_t i = 0; i < best.supporting_evidence.size(); ++i) {
        const EvidenceEntry& e = best.supporting_evidence[i];
        EXPECT_EQ(e.id, i + 1);
        if (i < first.supporting_evidence.size()) {
            EXPECT_EQ(e.description, first.supporting_evidence[i].description);
        } else {
            EXPECT_FALSE(e.description.empty());
            EXPECT_EQ(e.relevance, 1.0);
            EXPECT_NEAR(e.confidence, best.confidence, 1e-6);
        }
    }
    // "why is chrome slow" is 18 bytes.
    EXPECT_EQ(log.count("[INFO] [InvestigationEngine] Starting investigation 1 (question of 18 bytes)\n"), 1u);
    EXPECT_EQ(log.count("[INFO] [InvestigationEngine] Investigation 1 complete in "), 1u);
}

// With both of the rig's BLOCKS edges closed, a question naming no known entity runs no analysis:
// no ReasoningCompleteEvent is published and the result stays empty.
TEST_F(InvestigationEngineTest, QuestionNamingNothingRunsNoAnalysis) {
    std::atomic<int> analyses{0};
    auto sub = bus.subscribe<reasoning::ReasoningCompleteEvent>([&](const reasoning::ReasoningCompleteEvent&) { ++analyses; },
                                                                "test");
    g().close_edge_by_entities(python, chrome, EdgeType::BLOCKS, 1, kT0 + 1);
    g().close_edge_by_entities(bash, python, EdgeType::BLOCKS, 2, kT0 + 1);
    const InvestigationReport r = engine.investigate("how is my system");
    EXPECT_EQ(analyses.load(), 0);
    EXPECT_TRUE(r.reasoning_result.root_causes.empty());
    EXPECT_TRUE(r.reasoning_result.dependency_graph.nodes.empty());
    for (const Hypothesis& h : r.hypotheses) EXPECT_TRUE(h.entity_ids.empty());
    // Every hypothesis at 0 and an answer line: the best is taken as 0.7.
    EXPECT_EQ(r.best_hypothesis.confidence, 0.7f);
    ASSERT_FALSE(r.best_hypothesis.supporting_evidence.empty());
    EXPECT_EQ(r.best_hypothesis.supporting_evidence.back().confidence, 0.7);

    // A question naming chrome publishes exactly one analysis event, so the count above was not
    // zero for lack of a subscriber.
    engine.investigate("why is chrome slow");
    EXPECT_EQ(analyses.load(), 1);
}

// A writer holds the graph's mutex for the whole call. The engine gives up after graph_lock_wait,
// logs one warning and finishes without graph data. As a result there are no root causes, no
// entities, and the first description falls back to its "none" text.
TEST_F(InvestigationEngineTest, BusyGraphBoundsTheWaitAndTheStepsGoOnWithout) {
    LogCapture log;
    engine.graph_lock_wait = std::chrono::milliseconds(20);
    InvestigationReport r;
    {
        std::unique_lock writer(g().mutex);  // a writer that holds on
        r = engine.investigate("why is chrome slow");
    }
    EXPECT_NE(r.completed_at_ns, 0u);
    EXPECT_TRUE(r.reasoning_result.root_causes.empty());
    for (const Hypothesis& h : r.hypotheses) EXPECT_TRUE(h.entity_ids.empty());
    EXPECT_EQ(r.hypotheses.front().description, "Everything looks normal right now.");
    EXPECT_EQ(log.count("[WARN] [InvestigationEngine] Graph busy for 20 ms"), 1u);  // once a minute
    // The lock free again, the same question finds its entity.
    EXPECT_FALSE(engine.investigate("why is chrome slow").reasoning_result.root_causes.empty());
}

// The question is the user's own text: at every level the log shows its id
// and size, never a word of it, nor a line it could forge.
TEST_F(InvestigationEngineTest, LogLinesNeverHoldTheQuestion) {
    // The minimum level is lowered to DEBUG so every log level is checked, and it is restored
    // before any assertion can leave it changed.
    const LogLevel before = Logger::get_min_level();
    Logger::set_min_level(LogLevel::DEBUG);
    LogCapture log;
    const InvestigationReport r = engine.investigate("why\nis \x01 zqprivate chrome slow");
    Logger::set_min_level(before);
    const std::string text = log.text();
    const std::string id = std::to_string(r.id);
    // The question holds a newline and a 0x01 byte and is 30 bytes long; only that size reaches
    // the log.
    EXPECT_NE(text.find("Starting investigation " + id + " (question of 30 bytes)"), std::string::npos) << text;
    EXPECT_NE(text.find("Investigation " + id + " complete in "), std::string::npos) << text;
    for (const char* word : {"zqprivate", "why\n", "why\\n", "\x01"})
        EXPECT_EQ(text.find(word), std::string::npos) << word;
}

TEST_F(InvestigationEngineTest, StoreKeepsTheNewestCompletedReports) {
    // Running kMaxCompletedReports + 20 questions pushes out the oldest twenty, ids 1 to 20, and
    // keeps 21 to n.
    const std::size_t n = InvestigationEngine::kMaxCompletedReports + 20;
    for (std::size_t i = 0; i < n; ++i) engine.investigate("q");
    EXPECT_EQ(engine.stored_report_count(), InvestigationEngine::kMaxCompletedReports);
    EXPECT_FALSE(engine.get_investigation(1));
    EXPECT_FALSE(engine.get_investigation(20));
    EXPECT_TRUE(engine.get_investigation(21));
    EXPECT_TRUE(engine.get_investigation(n));
    EXPECT_TRUE(engine.get_active_investigations().empty());
    EXPECT_FALSE(engine.cancel_investigation(n));  // completed
    EXPECT_FALSE(engine.cancel_investigation(99999));
}

// test_hypothesis only writes a log line: WARN for an unknown investigation or hypothesis, INFO
// for a known one. The stored report's hypotheses are left as they were.
TEST_F(InvestigationEngineTest, TestHypothesisOnlyLogs) {
    const InvestigationReport r = engine.investigate("why is chrome slow");
    LogCapture log;
    engine.test_hypothesis(77, 1);
    engine.test_hypothesis(r.id, r.hypotheses[0].id);
    engine.test_hypothesis(r.id, 42);
    const std::string text = log.text();
    EXPECT_NE(text.find("[WARN] [InvestigationEngine] Cannot test hypothesis for non-existent investigation 77"),
              std::string::npos);
    EXPECT_NE(text.find("[INFO] [InvestigationEngine] Hypothesis 1 test requested but test infrastructure not "
                        "implemented yet"),
              std::string::npos);
    EXPECT_NE(text.find("[WARN] [InvestigationEngine] Hypothesis 42 not found in investigation 1"),
              std::string::npos);
    EXPECT_EQ(engine.get_investigation(r.id)->hypotheses.size(), r.hypotheses.size());
}

TEST_F(InvestigationEngineTest, DetailedExplanation) {
    InvestigationReport empty;
    empty.query = "q";
    empty.started_at_ns = 5'000'000'000;
    // A default report still prints every section. Confidence and uncertainty print as 0, a
    // missing root cause has its own line, and a completion time of 0 prints a duration of 0ms.
    EXPECT_EQ(InvestigationEngine::generate_detailed_explanation(empty),
              "Investigation Report for: q\n\n"
              "=== Summary ===\nBest hypothesis: \nConfidence: 0\nUncertainty: 0\n\n"
              "=== All Hypotheses ===\n"
              "=== Reasoning Result ===\nNo specific root cause identified\n\n"
              "=== Recommended Next Steps ===\n\n"
              "=== Investigation Metadata ===\nDuration: 0ms\nStarted: 5000000000\nCompleted: 0\n");

    InvestigationReport full;
    full.query = "why";
    Hypothesis a;
    a.id = 1;
    a.description = "A";
    a.confidence = 0.125f;
    a.uncertainty = 0.333333333;
    a.tested = true;
    a.test_passed = true;
    a.assumptions = {"x", "y"};
    a.supporting_evidence.resize(2);
    a.contradicting_evidence.resize(1);
    Hypothesis b;
    b.id = 2;
    b.description = "B";
    // Type 9 has no name, so the "Type:" field prints empty.
    b.type = static_cast<HypothesisType>(9);
    b.tested = true;
    full.hypotheses = {a, b};
    full.best_hypothesis = a;
    full.reasoning_result.root_causes = {7, 9};
    full.recommended_next_steps = {"one", "two"};
    full.started_at_ns = 1'000'000'000;
    full.completed_at_ns = 1'250'999'999;
    // Numbers print with six significant digits, so 0.333333333 prints as 0.333333. The duration
    // of 250,999,999 ns is cut to 250ms. Hypothesis B has no assumptions or evidence, so those
    // lines are left out, and tested without passing prints "Failed".
    EXPECT_EQ(InvestigationEngine::generate_detailed_explanation(full),
              "Investigation Report for: why\n\n"
              "=== Summary ===\nBest hypothesis: A\nConfidence: 0.125\nUncertainty: 0.333333\n\n"
              "=== All Hypotheses ===\n"
              "[1] A\n    Confidence: 0.125 | Type: Causal\n    Tested: Yes (Passed)\n"
              "    Assumptions: x, y\n    Supporting Evidence (2 items)\n    Contradicting Evidence (1 items)\n\n"
              "[2] B\n    Confidence: 0 | Type: \n    Tested: Yes (Failed)\n\n"
              "=== Reasoning Result ===\nRoot cause candidates: 7, 9\n\n"
              "=== Recommended Next Steps ===\n- one\n- two\n\n"
              "=== Investigation Metadata ===\nDuration: 250ms\nStarted: 1000000000\nCompleted: 1250999999\n");
}

// Each field of the copy is checked after the source is changed, which shows the vectors and
// strings are held by value in the report.
TEST_F(InvestigationEngineTest, ReportCopiesShareNothing) {
    InvestigationReport r = engine.investigate("why is chrome slow");
    InvestigationReport copy = r;
    r.hypotheses[0].supporting_evidence.clear();
    r.best_hypothesis.description.clear();
    r.reasoning_result.root_causes.clear();
    r.provenance.id = 0;
    EXPECT_FALSE(copy.hypotheses[0].supporting_evidence.empty());
    EXPECT_FALSE(copy.best_hypothesis.description.empty());
    EXPECT_EQ(copy.reasoning_result.root_causes.size(), 2u);
    EXPECT_EQ(copy.provenance.id, copy.id);
    EXPECT_EQ(hypothesis_type_to_string(HypothesisType::PREDICTIVE), std::string("Predictive"));
}

}  // namespace
}  // namespace velmor::intelligence::test
