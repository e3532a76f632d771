// The cognitive phase over real engines: what becomes a knowledge item and
// that it does so once (across cycles and across a restart over the store's
// own file), traits from patterns, the memory layer's share, the cycle's
// decision, calibration from evaluated decisions, and the decay figures.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::intelligence {
namespace {

// Drives one real intelligence orchestrator, wired to real graph, belief, pattern, identity,
// memory, decision and meta-learning engines, through whole cycles and checks what each engine
// holds afterwards. The fixture members share one ManualClock, so every timestamp and age is set
// by the test and only moves when it calls advance_ns. Tests seed inputs directly into the graph
// under its mutex, into the pattern engine, or into the store through plant. They then call
// cycle() and inspect the store, identity model, decision log and memory layer. build() can be
// rerun over another store to act as a daemon restart.
constexpr std::uint64_t kHour = 3'600'000'000'000ULL;
// Both constants are in nanoseconds, the unit of clock.now_ns(), so kHour is 3600 × kSecond.
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// Runs fn while gtest captures stdout and returns what was printed; every caller ignores the
// result, so engine logging stays out of the test output.
template <class Fn>
std::string quietly(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// Members are initialized in declaration order, and graph, beliefs and the other engines take
// clock, bus and graph by reference, so those three must stay declared before the engines that use
// them.
class CognitivePhase : public ::testing::Test {
protected:
    // The first orchestrator is built over the fixture's own store.
    CognitivePhase() { quietly([&] { build(store); }); }
    // The orchestrator is reset explicitly inside quietly so that its teardown output is captured
    // too, and so that it goes before the engines it holds pointers to.
    ~CognitivePhase() override {
        quietly([&] { orchestrator.reset(); });
    }

    // A fresh orchestrator over `s`, as after a restart of the daemon.
    void build(KnowledgeStore& s) {
        // The metrics callback returns default-constructed SystemMetrics on every call instead of
        // readings of the host.
        orchestrator = std::make_unique<IntelligenceOrchestrator>(clock, [] { return SystemMetrics{}; });
        // Only addresses are registered, and the fixture keeps ownership of every engine.
        // Rerunning build replaces the previous orchestrator along with whatever it kept in
        // memory.
        orchestrator->register_graph(&graph);
        orchestrator->register_knowledge_store(&s);
        orchestrator->register_belief_engine(&beliefs);
        orchestrator->register_pattern_engine(&patterns);
        orchestrator->register_identity_model(&identity);
        orchestrator->register_memory_layer(&layer);
        orchestrator->register_decision_replay(&decisions);
        orchestrator->register_meta_learning(&meta);
    }

    // One call runs every phase of one orchestrator cycle, with its printing captured.
    void cycle() {
        quietly([&] { orchestrator->execute_single_cycle(); });
    }

    // The exclusive graph lock is taken here because tests call this outside any lock. The entity
    // is stamped with the current manual time.
    std::uint64_t entity(std::uint32_t pid, const std::string& name) {
        std::unique_lock<GraphMutex> lock(graph.mutex);
        return graph.get_or_create_entity(pid, name, clock.now_ns()).id;
    }

    // Under the caller's exclusive hold.
    std::uint64_t entity_id_of(std::unique_lock<GraphMutex>&, std::uint32_t pid) {
        // The lock parameter is never read. Requiring it makes the caller show that graph.mutex is
        // already held. The pid must belong to an entity that already exists.
        return graph.find_by_pid(pid)->id;
    }

    std::uint64_t edge(std::uint64_t src, std::uint64_t dst, EdgeType type, float confidence = 0.8f) {
        std::unique_lock<GraphMutex> lock(graph.mutex);
        CausalEdge e;
        e.type = type;
        e.src_id = src;
        e.dst_id = dst;
        e.start_ts = clock.now_ns();
        // With end_ts equal to start_ts the edge starts out closed, unlike the open edges built by
        // hand in the forecasting test.
        e.end_ts = e.start_ts;  // closed: no forecasts needed here
        // Each edge gets a distinct metadata value, counting up from 1, so adding the same
        // relation twice still makes two edges.
        e.metadata = next_key++;
        e.confidence = confidence;
        graph.add_edge(e);
        return e.id;
    }

    // The limit of 100000 lies far above the most items any test makes, so a query never truncates
    // what is counted.
    std::vector<KnowledgeItem> items(KnowledgeItem::Type type, const KnowledgeStore& s) const {
        KnowledgeStore::QueryFilter f;
        f.type = type;
        f.limit = 100000;
        return s.query(f);
    }
    // Shorthand for the fixture's own store; the restart test passes the reloaded store explicitly
    // instead.
    std::vector<KnowledgeItem> items(KnowledgeItem::Type type) const { return items(type, store); }

    // Stores an item directly, bypassing the cognitive phase. Uncertainty is derived as 1 −
    // confidence, so 0.97 gets 0.03. Created and updated times are both set to updated_ns, which
    // lets tests choose an item's age for decay and memory-layer cutoffs.
    std::uint64_t plant(KnowledgeItem::Type type, const std::string& subject, double confidence,
                        std::uint64_t updated_ns) {
        KnowledgeItem item;
        item.type = type;
        item.subject = subject;
        item.predicate = "is";
        item.object = "planted";
        item.confidence = confidence;
        item.uncertainty = 1.0 - confidence;
        item.created_at_ns = updated_ns;
        item.updated_at_ns = updated_ns;
        return store.store(item);
    }

    velmor::testing::ManualClock clock;
    velmor::testing::TempDir dir;
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.01f, clock};
    KnowledgeStore store{clock};
    BeliefEngine beliefs{bus, graph, clock};
    reasoning::PatternEngine patterns{clock};
    IdentityModel identity{clock};
    memory::MemoryLayer layer{clock};
    DecisionReplayEngine decisions{clock};
    MetaLearningEngine meta{clock};
    // Held by pointer so that build() can swap in a fresh orchestrator for a restart.
    std::unique_ptr<IntelligenceOrchestrator> orchestrator;
    std::uint64_t next_key = 1;
};

// With nothing seeded, one cycle must leave the store and decision log empty and report zero
// counts in the health messages.
TEST_F(CognitivePhase, EmptyEnginesGiveNoItemsNoDecisionAndZeroCounts) {
    cycle();
    EXPECT_EQ(store.get_item_count(), 0u);
    EXPECT_EQ(decisions.get_decision_count(), 0u);
    EXPECT_EQ(orchestrator->get_engine_health("KnowledgeStore").message, "Items: 0");
    EXPECT_EQ(orchestrator->get_engine_health("IdentityModel").message, "Traits: 0");
}

TEST_F(CognitivePhase, EdgesBecomeObservationsOnceAcrossCyclesAndARestart) {
    const std::uint64_t bash = entity(100, "bash");
    const std::uint64_t chrome = entity(101, "chrome");
    edge(bash, chrome, EdgeType::SPAWNS, 0.75f);
    edge(chrome, bash, EdgeType::BLOCKS);
    edge(bash, chrome, EdgeType::FEEDS);
    edge(chrome, bash, EdgeType::CONTENDS);
    // Type 9 is cast from a number outside the named edge types, and 424242 is no entity. The
    // expected description therefore falls back to "interacts_with" and "entity_424242".
    edge(bash, 424242, static_cast<EdgeType>(9));
    cycle();

    std::vector<std::string> descriptions;
    for (const KnowledgeItem& i : items(KnowledgeItem::Type::OBSERVATION)) descriptions.push_back(i.description);
    const std::vector<std::string> want = {"bash spawns chrome", "chrome blocks bash", "bash feeds chrome",
                                           "chrome contends bash", "bash interacts_with entity_424242"};
    EXPECT_EQ(descriptions, want);
    // The front item is the SPAWNS edge made with confidence 0.75, so uncertainty is 0.25. No time
    // has passed, so its creation stamp equals the clock's now.
    const KnowledgeItem spawn = items(KnowledgeItem::Type::OBSERVATION).front();
    EXPECT_DOUBLE_EQ(spawn.confidence, 0.75);
    EXPECT_DOUBLE_EQ(spawn.uncertainty, 0.25);
    EXPECT_EQ(spawn.provenance.source, ProvenanceSource::COLLECTOR);
    EXPECT_EQ(spawn.provenance.description, "Edge observation from graph");
    EXPECT_EQ(spawn.created_at_ns, clock.now_ns());

    // New edges only, each once; a repeat of an old relation is the same item.
    edge(bash, chrome, EdgeType::SPAWNS, 0.75f);
    // After the repeated bash→chrome SPAWNS and the new bash→kate edge, the expected count goes
    // from 5 to 6: the repeat maps onto the existing item. The second cycle checks that nothing is
    // ingested twice.
    const std::uint64_t kate = entity(102, "kate");
    edge(bash, kate, EdgeType::SPAWNS);
    cycle();
    cycle();
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 6u);

    // A restart over the store loaded from its own file adds nothing.
    const std::string path = dir.file("knowledge_store.json");
    ASSERT_TRUE(store.save_to_file(path));
    KnowledgeStore reloaded{clock};
    // All six observations must survive the save and load.
    ASSERT_EQ(reloaded.load_from_file(path), 6u);
    // The new orchestrator starts with none of the old one's in-memory progress. The count staying
    // at 6 therefore shows that repeat detection works from the reloaded items alone.
    quietly([&] { build(reloaded); });
    cycle();
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION, reloaded).size(), 6u);
    EXPECT_EQ(reloaded.get_item_count(), 6u);
}

TEST_F(CognitivePhase, EdgesAfterTheGraphWasClearedAreStillTaken) {
    const std::uint64_t a = entity(1, "a");
    const std::uint64_t b = entity(2, "b");
    // Types cycle 0, 1, 2, 3, 0, so the fifth edge repeats the first relation and only four items
    // are expected.
    for (int i = 0; i < 5; ++i) edge(a, b, static_cast<EdgeType>(i % 4));
    cycle();
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 4u);
    graph.clear_all();  // edge ids start again at 1
    edge(entity(3, "c"), entity(4, "d"), EdgeType::SPAWNS);
    // The c→d edge reuses an early id after the clear, yet its relation is new, so it must still
    // be taken: 4 + 1 = 5.
    cycle();
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 5u);
}

TEST_F(CognitivePhase, EdgesAreTakenInSlicesAndNoneIsLostOrRepeated) {
    const std::uint64_t a = entity(1, "a");
    std::vector<std::uint64_t> targets;
    for (std::uint32_t i = 0; i < 10; ++i) targets.push_back(entity(10 + i, "t" + std::to_string(i)));
    // More edges than one hold takes, with the early ones pruned away.
    for (std::size_t i = 0; i < IntelligenceOrchestrator::kEdgesPerHold + 100; ++i)
        edge(a, targets[i % targets.size()], static_cast<EdgeType>(i % 4));
    {
        std::unique_lock<GraphMutex> lock(graph.mutex);
        // Removing ids 1 to 50 leaves a gap at the start of the id range, which the ingestion walk
        // has to pass over.
        for (std::uint64_t id = 1; id <= 50; ++id) graph.edges.erase(id);
    }
    cycle();
    // Any 20 consecutive surviving edges already cover all 20 (target, type) pairs, so this count
    // holds however the slices fall. The follow-up edge below shows that the walk still reaches
    // newly added edges.
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 20u);  // (i % 10, i % 4): 20 relations
    edge(a, entity(99, "late"), EdgeType::FEEDS);
    cycle();
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 21u);
}

TEST_F(CognitivePhase, AnImportedIdFarAboveTheRestIsReachedWithoutWalkingTheGap) {
    const std::uint64_t a = entity(1, "a");
    const std::uint64_t b = entity(2, "b");
    edge(a, b, EdgeType::BLOCKS);
    {
        // As a data import may leave it: one edge 2^62 ids above the others.
        std::unique_lock<GraphMutex> lock(graph.mutex);
        CausalEdge far;
        // restore_edge must accept the given id as it stands, which the assertion checks.
        far.id = std::uint64_t{1} << 62;
        far.type = EdgeType::FEEDS;
        far.src_id = a;
        far.dst_id = b;
        far.start_ts = far.end_ts = clock.now_ns();
        far.confidence = 0.8f;
        ASSERT_TRUE(graph.restore_edge(far));
    }
    cycle();  // walking the gap id by id would never end
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 2u);
    // An edge added after the far id must still be ingested on the next cycle, raising the count
    // from 2 to 3.
    edge(b, a, EdgeType::SPAWNS);
    cycle();
    EXPECT_EQ(items(KnowledgeItem::Type::OBSERVATION).size(), 3u);
}

TEST_F(CognitivePhase, BeliefsAreStoredOnceAndUpdatedOnlyWhenTheyMove) {
    Provenance p;
    p.source = ProvenanceSource::BELIEF_ENGINE;
    p.description = "from a test";
    // The belief starts at 0.6 with no evidence. Three cycles must still leave exactly one BELIEF
    // item.
    const Belief b = beliefs.create_belief("git", "feeds", "cargo", {}, p, 0.6);
    for (int i = 0; i < 3; ++i) cycle();
    auto held = items(KnowledgeItem::Type::BELIEF);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].description, "git feeds cargo");
    EXPECT_EQ(held[0].provenance.description, "from a test");
    // The history length is recorded so the update below can be shown to add exactly one entry.
    const std::size_t history = held[0].confidence_history.size();

    // The item is compared against the engine's own confidence after the update, not against 0.9,
    // so the test does not depend on how update_belief turns its input into the stored value.
    beliefs.update_belief(b.id, 0.9, BeliefUpdateReason{}, {});
    cycle();
    held = items(KnowledgeItem::Type::BELIEF);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_DOUBLE_EQ(held[0].confidence, beliefs.get_belief(b.id)->confidence);
    EXPECT_EQ(held[0].confidence_history.size(), history + 1);
}

TEST_F(CognitivePhase, PatternsDeriveTraitsOnceAndParentTraitsForTheirEntity) {
    const std::uint64_t chrome = entity(101, "chrome");
    struct Case {
        std::string id;
        std::map<std::string, std::string> metadata;
        std::string trait;  // empty: none derived
    };
    const std::string forty(40, 'p');
    const std::vector<Case> cases = {
        {forty, {{"entity_id", std::to_string(chrome)}}, forty},
        {forty + "q", {{"entity_id", std::to_string(chrome)}}, forty},  // cut to 40 bytes: same trait
        {"weekly_chrome", {{"entity_id", std::to_string(chrome)}, {"pid", "7"}}, "weekly_chrome"},
        {"not_a_number", {{"pid", "12x"}}, ""},
        {"zero", {{"entity_id", "0"}}, ""},
    };
    for (const Case& c : cases) {
        reasoning::Pattern p;
        p.id = c.id;
        p.description = "pattern " + c.id;
        p.confidence = 0.8f;
        p.support = 0.9f;
        p.metadata = c.metadata;
        patterns.add_pattern(p);
    }
    cycle();
    // Every pattern becomes a PATTERN item, including the two that yield no trait.
    EXPECT_EQ(items(KnowledgeItem::Type::PATTERN).size(), cases.size());
    std::vector<std::string> names;
    double leaf_confidence = 0.0;
    for (const IdentityTrait& t : identity.get_traits_for_entity(chrome)) {
        // Traits with children are parents. Only leaves are compared by name.
        if (!t.child_ids.empty()) continue;
        names.push_back(t.name);
        if (t.name == "weekly_chrome") leaf_confidence = t.confidence;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{forty, "weekly_chrome"}));
    EXPECT_GT(identity.get_trait_count(), 2u) << "a parent groups the entity's traits";
    // Five items alone would not produce a decision (see the next test), so this single decision
    // comes from the derived traits.
    EXPECT_EQ(decisions.get_decision_count(), 1u) << "traits were derived";

    // Unchanged patterns neither count nor reinforce their traits again.
    const std::uint64_t traits = identity.get_trait_count();
    cycle();
    cycle();
    for (const IdentityTrait& t : identity.get_traits_for_entity(chrome)) {
        if (t.name == "weekly_chrome") {
            EXPECT_DOUBLE_EQ(t.confidence, leaf_confidence);
        }
    }
    EXPECT_EQ(identity.get_trait_count(), traits);
    EXPECT_EQ(decisions.get_decision_count(), 1u);
}

TEST_F(CognitivePhase, ADecisionIsRecordedAboveFiveItems) {
    const std::uint64_t a = entity(1, "a");
    std::vector<std::uint64_t> t;
    for (std::uint32_t i = 0; i < 6; ++i) t.push_back(entity(10 + i, "t" + std::to_string(i)));
    // Only the first five targets get FEEDS edges, so this cycle ingests exactly five items.
    for (int i = 0; i < 5; ++i) edge(a, t[i], EdgeType::FEEDS);
    cycle();
    EXPECT_EQ(decisions.get_decision_count(), 0u) << "exactly five";
    // Six new BLOCKS edges make six new items. The action text below counts only this cycle's
    // intake, not the eleven items now stored.
    for (int i = 0; i < 6; ++i) edge(t[i], a, EdgeType::BLOCKS);
    cycle();
    ASSERT_EQ(decisions.get_decision_count(), 1u);
    DecisionReplayEngine::DecisionFilter all;
    all.limit = 10;
    const DecisionRecord r = decisions.query(all).front();
    EXPECT_EQ(r.type, DecisionType::INVESTIGATION);
    EXPECT_EQ(r.action, "Cognitive cycle: ingested 6 items, derived 0 traits");
    EXPECT_EQ(r.rationale, "Automated cognitive phase processing");
    // The decision carries a fixed confidence of 0.3, whatever was ingested.
    EXPECT_DOUBLE_EQ(r.confidence_at_decision, 0.3);
    EXPECT_EQ(r.decided_at_ns, clock.now_ns());
    EXPECT_EQ(r.provenance.description, "Cognitive phase auto-decision");
    EXPECT_EQ(r.outcome, Outcome::PENDING);
}

TEST_F(CognitivePhase, EvaluatedDecisionsCalibrateTheirItemsOncePerEvaluation) {
    const std::uint64_t high = plant(KnowledgeItem::Type::FACT, "high", 0.97, clock.now_ns());
    const std::uint64_t low = plant(KnowledgeItem::Type::FACT, "low", 0.05, clock.now_ns());
    const std::uint64_t mid = plant(KnowledgeItem::Type::FACT, "mid", 0.5, clock.now_ns());
    auto decide = [&](std::vector<std::uint64_t> ids) {
        DecisionRecord r;
        r.type = DecisionType::ACTION_TAKEN;
        r.knowledge_item_ids = std::move(ids);
        return decisions.record_decision(r);
    };
    const std::uint64_t up = decide({high, 999999});  // an id the store lacks is skipped
    const std::uint64_t down = decide({low});
    const std::uint64_t mixed = decide({mid});
    const std::uint64_t neutral = decide({mid});
    decide({mid});  // never evaluated

    // Evaluated in an order that a per-record watermark would trip over.
    decisions.evaluate(down, Outcome::NEGATIVE, -0.5, "bad");
    // The NEGATIVE evaluation comes a second before the others, so evaluation times do not follow
    // record order.
    clock.advance_ns(kSecond);
    decisions.evaluate(up, Outcome::POSITIVE, 0.5, "good");
    decisions.evaluate(mixed, Outcome::MIXED, 0.1, "so-so");
    decisions.evaluate(neutral, Outcome::NEUTRAL, 0.0, "meh");
    cycle();
    // The expected results are 0.97 → 0.99 after POSITIVE and 0.05 → 0.01 after NEGATIVE, with
    // uncertainty 1 − 0.01 = 0.99. Mid moves only 0.5 → 0.51 across its MIXED and NEUTRAL
    // evaluations.
    EXPECT_NEAR(store.get(high)->confidence, 0.99, 1e-12);
    EXPECT_NEAR(store.get(low)->confidence, 0.01, 1e-12);
    EXPECT_NEAR(store.get(low)->uncertainty, 0.99, 1e-12);
    EXPECT_NEAR(store.get(mid)->confidence, 0.51, 1e-12);
    EXPECT_EQ(store.get(high)->confidence_history.back().reason, "Calibrated by decision outcome: POSITIVE");
    // All four evaluations handled in this cycle yield a single meta-learning event.
    EXPECT_EQ(meta.get_recent_events(10).size(), 1u);

    cycle();
    // A cycle with no new evaluation must leave mid at 0.51.
    EXPECT_NEAR(store.get(mid)->confidence, 0.51, 1e-12) << "used once per evaluation";

    clock.advance_ns(kSecond);
    // Re-evaluating a second later counts as a new evaluation and adds another 0.01, taking mid to
    // 0.52.
    decisions.evaluate(mixed, Outcome::MIXED, 0.1, "again");
    cycle();
    EXPECT_NEAR(store.get(mid)->confidence, 0.52, 1e-12) << "a later evaluation counts again";
}

TEST_F(CognitivePhase, StaleItemsDecayByTypeAndAge) {
    const std::uint64_t now = clock.now_ns();
    struct Case {
        const char* name;
        KnowledgeItem::Type type;
        double confidence;
        std::uint64_t updated;
        double after;
        const char* reason;  // null: unchanged
    };
    // Ten hours lower 0.5 by 0.015 for an observation, 0.045 for a belief and 0.03 for a fact.
    // After 1000 h, 0.09 stops at 0.08 and an item already at 0.08 stays put. Items 30 minutes old
    // or stamped in the future are untouched.
    const Case cases[] = {
        {"observation 10 h", KnowledgeItem::Type::OBSERVATION, 0.5, now - 10 * kHour, 0.485, "Confidence decay: 10h stale"},
        {"belief 10 h", KnowledgeItem::Type::BELIEF, 0.5, now - 10 * kHour, 0.455, "Confidence decay: 10h stale"},
        {"fact 10 h", KnowledgeItem::Type::FACT, 0.5, now - 10 * kHour, 0.47, "Confidence decay: 10h stale"},
        {"floor after 1000 h", KnowledgeItem::Type::OBSERVATION, 0.09, now - 1000 * kHour, 0.08,
         "Confidence decay: 1000h stale"},
        {"at the floor", KnowledgeItem::Type::OBSERVATION, 0.08, now - 1000 * kHour, 0.08, nullptr},
        {"30 minutes old", KnowledgeItem::Type::OBSERVATION, 0.5, now - kHour / 2, 0.5, nullptr},
        {"in the future", KnowledgeItem::Type::OBSERVATION, 0.5, now + 10 * kHour, 0.5, nullptr},
    };
    std::vector<std::uint64_t> ids;
    for (const Case& c : cases) ids.push_back(plant(c.type, c.name, c.confidence, c.updated));
    cycle();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const KnowledgeItem item = *store.get(ids[i]);
        EXPECT_NEAR(item.confidence, cases[i].after, 1e-9);
        if (cases[i].reason != nullptr) {
            EXPECT_EQ(item.confidence_history.back().reason, cases[i].reason);
            EXPECT_NEAR(item.uncertainty, 1.0 - cases[i].after, 1e-9);
        } else {
            // A history of one entry means only the entry written when the item was stored.
            EXPECT_EQ(item.confidence_history.size(), 1u);
        }
    }
    // The four cases with a reason are the only ones counted as decayed.
    EXPECT_EQ(store.get_items_decayed(), 4u);

    // Not again within 300 s; after it, the 10 h items have their own new stamp.
    const double observed = store.get(ids[0])->confidence;
    // 299 s is just short of the 300 s interval, so this cycle must not decay again.
    clock.advance_ns(299 * kSecond);
    cycle();
    EXPECT_EQ(store.get(ids[0])->confidence, observed);
    EXPECT_EQ(store.get_items_decayed(), 4u);
}

TEST_F(CognitivePhase, EachDecayPassGoesOnWhereTheLastStopped) {
    const std::uint64_t old = clock.now_ns() - 10 * kHour;
    std::vector<std::uint64_t> ids;
    // All 450 facts are ten hours old, so each one qualifies on every pass.
    for (int i = 0; i < 450; ++i) ids.push_back(plant(KnowledgeItem::Type::FACT, "f" + std::to_string(i), 0.5, old));
    auto lowered = [&] {
        std::size_t n = 0;
        for (std::uint64_t id : ids) n += store.get(id)->confidence < 0.5 ? 1 : 0;
        return n;
    };
    cycle();
    // A pass handles 200 items, so the three passes reach 200, 400 and all 450.
    EXPECT_EQ(lowered(), 200u);
    // 301 s clears the 300 s gap required between decay passes.
    clock.advance_ns(301 * kSecond);
    cycle();
    EXPECT_EQ(lowered(), 400u);
    clock.advance_ns(301 * kSecond);
    cycle();
    EXPECT_EQ(lowered(), 450u);
    // The counter reads 50 after the third pass, the size of that last pass, not the total of 450.
    EXPECT_EQ(store.get_items_decayed(), 50u);
}

TEST_F(CognitivePhase, LeafTraitsDecayAfterTwoHoursAndParentsNever) {
    const std::uint64_t chrome = entity(101, "chrome");
    for (const char* id : {"morning", "evening"}) {
        reasoning::Pattern p;
        p.id = id;
        p.description = id;
        p.confidence = 0.8f;
        p.support = 0.9f;
        p.metadata = {{"entity_id", std::to_string(chrome)}};
        patterns.add_pattern(p);
    }
    cycle();
    auto traits = identity.get_traits_for_entity(chrome);
    // The two patterns give two leaf traits plus one parent grouping them.
    ASSERT_EQ(traits.size(), 3u);
    std::map<std::uint64_t, double> before;
    for (const auto& t : traits) before[t.id] = t.confidence;

    clock.advance_ns(kHour + kHour / 2);  // 1.5 h: past the item decay interval, not the trait age
    cycle();
    for (const auto& t : identity.get_traits_for_entity(chrome)) EXPECT_DOUBLE_EQ(t.confidence, before[t.id]);

    clock.advance_ns(kHour + kHour / 2);  // 3 h
    cycle();
    for (const auto& t : identity.get_traits_for_entity(chrome)) {
        if (t.child_ids.empty()) {
            // Three hours at 0.0024 per hour lower each leaf by 0.0072. Parents are skipped here
            // and expected unchanged.
            EXPECT_NEAR(t.confidence, before[t.id] - 0.0024 * 3.0, 1e-9) << t.name;
        }
    }
}

TEST_F(CognitivePhase, TheMemoryLayerGetsEachNewItemOnceFiftyACycle) {
    for (int i = 0; i < 120; ++i) plant(KnowledgeItem::Type::FACT, "m" + std::to_string(i), 0.9, clock.now_ns());
    // This item, planted two hours old, must never reach the layer: the total stops at 120 of 121
    // items.
    plant(KnowledgeItem::Type::FACT, "two hours old", 0.9, clock.now_ns() - 2 * kHour);
    cycle();
    // At 50 items a cycle the counts go 50, 100, 120, and the fourth cycle adds nothing.
    EXPECT_EQ(layer.get_stored_episodes().size(), 50u);
    cycle();
    EXPECT_EQ(layer.get_stored_episodes().size(), 100u);
    cycle();
    cycle();
    EXPECT_EQ(layer.get_stored_episodes().size(), 120u);
}

TEST_F(CognitivePhase, TheMemoryLayerGetsThePhasesOwnItemsAndOthersAlike) {
    const std::uint64_t hub = entity(1, "hub");
    std::vector<std::uint64_t> leaves;
    for (std::uint32_t i = 0; i < 70; ++i) leaves.push_back(entity(100 + i, "leaf" + std::to_string(i)));
    for (int i = 0; i < 60; ++i) edge(hub, leaves[i], EdgeType::FEEDS);
    cycle();
    // The 60 edge observations reach the layer as 50 and then 10.
    EXPECT_EQ(layer.get_stored_episodes().size(), 50u);
    cycle();
    EXPECT_EQ(layer.get_stored_episodes().size(), 60u);
    for (int i = 60; i < 65; ++i) edge(hub, leaves[i], EdgeType::FEEDS);
    cycle();
    EXPECT_EQ(layer.get_stored_episodes().size(), 65u);
    // An item someone else stored, beside the phase's own.
    plant(KnowledgeItem::Type::FACT, "imported", 0.9, clock.now_ns());
    edge(hub, leaves[65], EdgeType::FEEDS);
    cycle();
    // The planted fact and the new observation both arrive, making 65 + 2 = 67. The next cycle
    // repeats neither.
    EXPECT_EQ(layer.get_stored_episodes().size(), 67u);
    cycle();
    EXPECT_EQ(layer.get_stored_episodes().size(), 67u);
}

TEST_F(CognitivePhase, OpenChainsOfOneSourceAreForecastEachCycle) {
    CausalForecaster forecaster{clock};
    forecaster.set_graph(&graph);
    quietly([&] { orchestrator->register_causal_forecaster(&forecaster); });
    const std::uint64_t a = entity(1, "a");
    const std::uint64_t lone = entity(2, "lone");
    std::vector<std::uint64_t> open;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::uint64_t t = entity(10 + i, "t" + std::to_string(i));
        std::unique_lock<GraphMutex> lock(graph.mutex);
        CausalEdge e;
        e.type = EdgeType::BLOCKS;
        // Both edges from a are open and start one nanosecond apart, forming a chain. lone has a
        // single open edge and so no chain.
        e.src_id = i < 2 ? a : lone;  // a: a chain of two; lone: one edge, no chain
        e.dst_id = t;
        e.start_ts = clock.now_ns() + i;
        e.metadata = i;
        e.confidence = 0.9f;
        graph.add_edge(e);
        if (i < 2) open.push_back(e.id);
    }
    cycle();
    const auto held = forecaster.get_all_forecasts();
    ASSERT_EQ(held.size(), 1u);
    // The one forecast must hold a's two edge ids in the order they were added.
    EXPECT_EQ(held[0].edge_chain, open);
    EXPECT_GT(held[0].confidence, 0.1);
    {
        std::unique_lock<GraphMutex> lock(graph.mutex);
        // Closing a→t0 leaves a with one open edge, which is no longer a chain, so no forecast
        // should remain.
        graph.close_edge_by_entities(a, entity_id_of(lock, 10), EdgeType::BLOCKS, 0, clock.now_ns());
    }
    cycle();
    EXPECT_TRUE(forecaster.get_all_forecasts().empty()) << "a chain of one is no chain";
}

}  // namespace
}  // namespace velmor::intelligence
