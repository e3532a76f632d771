// The store in memory: ids and stamps from the injected wall clock, the
// indexes, queries, provenance traces and the caps that keep it bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "support/manual_clock.h"

namespace velmor::intelligence {
namespace {

using velmor::testing::ManualClock;
using KsType = KnowledgeItem::Type;

// Every item made here has predicate uses, object disk and uncertainty 0.25, so its natural key is
// the subject followed by |uses|disk.
KnowledgeItem ks_make_item(std::string subject, double confidence, KsType type = KsType::FACT,
                        std::vector<std::uint64_t> evidence = {}) {
    KnowledgeItem item;
    item.type = type;
    item.subject = std::move(subject);
    item.predicate = "uses";
    item.object = "disk";
    item.confidence = confidence;
    item.uncertainty = 0.25;
    item.evidence_ids = std::move(evidence);
    return item;
}

std::vector<std::uint64_t> ks_ids_of(const std::vector<KnowledgeItem>& items) {
    std::vector<std::uint64_t> ids;
    for (const auto& item : items) ids.push_back(item.id);
    return ids;
}

struct KnowledgeStoreTest : ::testing::Test {
    // A fixed clock start; tests advance it to tell stamps apart.
    ManualClock clock{1'700'000'000'000'000'000ULL};
    KnowledgeStore store{clock};
};

TEST_F(KnowledgeStoreTest, StoringAssignsIdsAndStampsWallClock) {
    KnowledgeItem carried = ks_make_item("a", 0.6);
    carried.id = 42;
    // A carried id is ignored: the store hands out 1, and nothing is held at 42.
    EXPECT_EQ(store.store(carried), 1u);
    const auto first = store.get(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->created_at_ns, clock.now_ns());  // wall clock, not the monotonic one
    EXPECT_EQ(first->updated_at_ns, clock.now_ns());
    // With no history given, the store adds one initial snapshot of the item's own confidence,
    // uncertainty and time.
    ASSERT_EQ(first->confidence_history.size(), 1u);
    EXPECT_EQ(first->confidence_history[0].reason, "initial");
    EXPECT_EQ(first->confidence_history[0].confidence, 0.6);
    EXPECT_EQ(first->confidence_history[0].uncertainty, 0.25);
    EXPECT_EQ(first->confidence_history[0].timestamp_ns, clock.now_ns());
    EXPECT_FALSE(store.get(42));

    KnowledgeItem given = ks_make_item("b", 0.5);
    given.created_at_ns = 1000;
    given.confidence_history.push_back({0.4, 0.1, 900, "seen"});
    EXPECT_EQ(store.store(given), 2u);
    const auto second = store.get(2);
    // A given creation time is kept and used as the update time too; a given history is kept as
    // is, with no initial snapshot added.
    EXPECT_EQ(second->created_at_ns, 1000u);
    EXPECT_EQ(second->updated_at_ns, 1000u);
    ASSERT_EQ(second->confidence_history.size(), 1u);
    EXPECT_EQ(second->confidence_history[0].reason, "seen");
}

TEST_F(KnowledgeStoreTest, SameNaturalKeyKeepsBothAndFindsTheNewer) {
    store.store(ks_make_item("vim", 0.3));
    store.store(ks_make_item("vim", 0.9));
    // Both items stay; the key lookup names the newer, 2, and matches case exactly.
    EXPECT_EQ(store.get_by_natural_key("vim|uses|disk")->id, 2u);
    EXPECT_FALSE(store.get_by_natural_key("Vim|uses|disk"));
    EXPECT_EQ(store.query({}).size(), 2u);
}

TEST_F(KnowledgeStoreTest, UpdateConfidenceAppendsOneSnapshot) {
    // An unknown id changes nothing and has no history.
    store.update_confidence(7, 0.1, 0.1, "nothing");
    EXPECT_EQ(store.get_item_count(), 0u);
    EXPECT_TRUE(store.get_confidence_history(7).empty());

    store.store(ks_make_item("a", 0.5));
    clock.advance_ns(5'000);
    store.update_confidence(1, 1.5, -0.2, "feedback");  // taken as given, not clamped
    const auto item = store.get(1);
    EXPECT_EQ(item->confidence, 1.5);
    EXPECT_EQ(item->uncertainty, -0.2);
    EXPECT_EQ(item->updated_at_ns, clock.now_ns());
    const auto history = store.get_confidence_history(1);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].reason, "feedback");
    // The update stamps both the item and its new snapshot with the clock's current time.
    EXPECT_EQ(history[1].timestamp_ns, clock.now_ns());
    EXPECT_EQ(history[1].confidence, 1.5);
}

TEST_F(KnowledgeStoreTest, QueryFiltersAndLimit) {
    // Stores an item with a chosen creation time and returns its id.
    auto at = [&](const char* subject, double confidence, KsType type, std::uint64_t created) {
        KnowledgeItem item = ks_make_item(subject, confidence, type);
        item.created_at_ns = created;
        return store.store(item);
    };
    at("vim", 0.5, KsType::FACT, 500);           // 1
    at("vim", 0.49, KsType::PATTERN, 1000);      // 2
    at("Vim", 0.9, KsType::PATTERN, 1001);       // 3
    at("emacs", 0.7, KsType::OBSERVATION, 2000);  // 4
    at("vim", 0.8, KsType::PATTERN, 3000);       // 5

    using Filter = KnowledgeStore::QueryFilter;
    struct Case {
        const char* name;
        Filter filter;
        std::vector<std::uint64_t> ids;
    };
    auto filter = [](auto&& set) {
        Filter f;
        set(f);
        return f;
    };
    // Created ranges are inclusive pairs of from and to, with to 0 meaning no upper end;
    // min_confidence keeps 0.5 and drops 0.49; limit counts items kept after filtering, not items
    // examined.
    const Case cases[] = {
        {"none", Filter{}, {1, 2, 3, 4, 5}},
        {"belief never stored", filter([](Filter& f) { f.type = KsType::BELIEF; }), {}},
        {"type in storing order", filter([](Filter& f) { f.type = KsType::PATTERN; }), {2, 3, 5}},
        {"min confidence inclusive", filter([](Filter& f) { f.min_confidence = 0.5; }), {1, 3, 4, 5}},
        {"subject case-sensitive", filter([](Filter& f) { f.subject = "vim"; }), {1, 2, 5}},
        {"created up to 1000", filter([](Filter& f) { f.created_range = {{0, 1000}}; }), {1, 2}},
        {"created from 1001", filter([](Filter& f) { f.created_range = {{1001, 0}}; }), {3, 4, 5}},
        {"created within", filter([](Filter& f) { f.created_range = {{1000, 2000}}; }), {2, 3, 4}},
        {"all conditions",
         filter([](Filter& f) {
             f.type = KsType::PATTERN;
             f.subject = "vim";
             f.min_confidence = 0.6;
             f.created_range = {{0, 5000}};
         }),
         {5}},
        {"limit 2", filter([](Filter& f) { f.limit = 2; }), {1, 2}},
        {"limit after filtering", filter([](Filter& f) {
             f.subject = "vim";
             f.limit = 2;
         }),
         {1, 2}},
        {"limit 0 stops after the first kept", filter([](Filter& f) { f.limit = 0; }), {1}},
        {"a further test finds a match behind the first limit items", filter([](Filter& f) {
             f.matches = [](const KnowledgeItem& item) { return item.confidence > 0.75; };
             f.limit = 1;
         }),
         {3}},
    };
    // In the all-conditions case, 2 fails at 0.49 and 3 on its capital V, leaving 5; with matches,
    // 1 and 2 fail the further test and 3 is the first kept.
    for (const auto& c : cases) EXPECT_EQ(ks_ids_of(store.query(c.filter)), c.ids) << c.name;
}

TEST_F(KnowledgeStoreTest, EvidenceAndDependentsSkipMissingIds) {
    store.store(ks_make_item("a", 0.5));                              // 1
    store.store(ks_make_item("b", 0.5));                              // 2
    store.store(ks_make_item("c", 0.5, KsType::FACT, {2, 99, 1, 2}));  // 3
    store.store(ks_make_item("d", 0.5, KsType::FACT, {99, 2}));        // 4
    // Evidence comes back in citation order with duplicates kept; 99 is not held and is skipped,
    // so 2, 99, 1, 2 gives 2, 1, 2.
    EXPECT_EQ(ks_ids_of(store.get_evidence(3)), (std::vector<std::uint64_t>{2, 1, 2}));
    EXPECT_EQ(ks_ids_of(store.get_evidence(77)), std::vector<std::uint64_t>{});
    // Item 3 cites 2 twice and is listed twice; an id never stored still has its citers listed.
    EXPECT_EQ(ks_ids_of(store.get_dependents(2)), (std::vector<std::uint64_t>{3, 3, 4}));
    EXPECT_EQ(ks_ids_of(store.get_dependents(99)), (std::vector<std::uint64_t>{3, 4}));  // cited, never stored
    EXPECT_EQ(ks_ids_of(store.get_dependents(4)), std::vector<std::uint64_t>{});
}

TEST_F(KnowledgeStoreTest, TraceVisitsDepthFirstAndListsSupportFirst) {
    KnowledgeItem d = ks_make_item("d", 0.5);
    d.provenance.source = ProvenanceSource::COLLECTOR;
    d.description = "disk is slow";
    const auto d_id = store.store(d);  // 1
    KnowledgeItem a = ks_make_item("a", 0.8, KsType::FACT, {d_id});
    a.provenance.source = ProvenanceSource::INFERENCE_ENGINE;
    const auto a_id = store.store(a);  // 2
    KnowledgeItem b = ks_make_item("b", 0.9);
    b.provenance.source = ProvenanceSource::WORLD_MODEL;
    b.description = "backup runs";
    const auto b_id = store.store(b);  // 3
    KnowledgeItem r = ks_make_item("r", 0.855, KsType::BELIEF, {a_id, b_id});
    r.provenance.source = static_cast<ProvenanceSource>(40);
    r.description = "build waits on backup";
    const auto r_id = store.store(r);  // 4

    // From 4 the walk reaches 2, then 1 behind it, then 3; each node is listed after the items it
    // cites, giving 1, 2, 3, 4.
    const ProvenanceChain chain = store.trace_provenance(r_id);
    EXPECT_EQ(chain.root_item_id, r_id);
    EXPECT_TRUE(chain.complete);
    ASSERT_EQ(chain.nodes.size(), 4u);
    EXPECT_EQ(chain.nodes[0].item_id, d_id);
    EXPECT_EQ(chain.nodes[1].item_id, a_id);
    EXPECT_EQ(chain.nodes[2].item_id, b_id);
    EXPECT_EQ(chain.nodes[3].item_id, r_id);
    EXPECT_EQ(chain.nodes[1].description, "a uses disk");  // empty description: the statement
    // Overall confidence is the product of the nodes' confidences: 0.5 times 0.8 times 0.9 times
    // 0.855 is 0.3078, shown as 30.8%.
    EXPECT_DOUBLE_EQ(chain.overall_confidence, 0.5 * 0.8 * 0.9 * 0.855);
    // Each node prints its source in lower case and its confidence to one decimal; r's cast source
    // value prints as unknown.
    EXPECT_EQ(chain.narrative,
              "Provenance chain (confidence: 30.8%):"
              "\n  1. [collector] disk is slow (50.0%)"
              "\n  2. [inference_engine] a uses disk (80.0%)"
              "\n  3. [world_model] backup runs (90.0%)"
              "\n  4. [unknown] build waits on backup (85.5%)");
}

TEST_F(KnowledgeStoreTest, TraceCyclesSharedSupportAndMissingItems) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint64_t>> evidence;  // of items 1, 2, ...
        std::uint64_t root;
        std::vector<std::uint64_t> order;
        bool complete;
    };
    const Case cases[] = {
        {"two citing each other", {{2}, {1}}, 1, {2, 1}, true},
        {"self citation", {{1}}, 1, {1}, true},
        {"reached along two paths", {{}, {1}, {1}, {2, 3}}, 4, {2, 1, 3, 4}, true},  // 4, 3, 1, 2 visited
        {"cites a missing id", {{}, {1, 50}}, 2, {1, 2}, false},
        {"missing deep in the chain", {{60}, {1}}, 2, {1, 2}, false},
    };
    // Each case builds a fresh store where item i+1 cites the ids listed for it; a cycle or shared
    // support lists each item once, and citing an id not held marks the chain incomplete without
    // dropping the nodes found.
    for (const auto& c : cases) {
        KnowledgeStore local(clock);
        for (std::size_t i = 0; i < c.evidence.size(); ++i) {
            local.store(ks_make_item("s" + std::to_string(i + 1), 0.5, KsType::FACT, c.evidence[i]));
        }
        const auto chain = local.trace_provenance(c.root);
        std::vector<std::uint64_t> order;
        for (const auto& node : chain.nodes) order.push_back(node.item_id);
        EXPECT_EQ(order, c.order) << c.name;
        EXPECT_EQ(chain.complete, c.complete) << c.name;
    }

    // A root that is not held gives no nodes, an incomplete chain, confidence 1.0 and a fixed
    // narrative naming the id.
    const auto unknown = store.trace_provenance(12);
    EXPECT_TRUE(unknown.nodes.empty());
    EXPECT_FALSE(unknown.complete);
    EXPECT_EQ(unknown.overall_confidence, 1.0);
    EXPECT_EQ(unknown.narrative, "No provenance chain found for item 12");
}

TEST_F(KnowledgeStoreTest, CountsAndClearAll) {
    // An empty store reports an average of 0 and no roots.
    EXPECT_EQ(store.get_average_confidence(), 0.0);
    EXPECT_EQ(store.get_root_count(), 0u);
    store.store(ks_make_item("a", 0.2));
    store.store(ks_make_item("b", 0.6, KsType::BELIEF, {1}));
    store.set_items_decayed(3);
    // (0.2 + 0.6) / 2 is 0.4; only item 1 cites nothing, and the root count is 1.
    EXPECT_DOUBLE_EQ(store.get_average_confidence(), 0.4);
    EXPECT_EQ(store.get_root_count(), 1u);
    EXPECT_EQ(store.get_item_count(), 2u);

    // clear_all also empties the decayed count, the key, dependents and type indexes, and the id
    // sequence, which starts again at 1.
    store.clear_all();
    EXPECT_EQ(store.get_item_count(), 0u);
    EXPECT_EQ(store.get_items_decayed(), 0u);
    EXPECT_FALSE(store.get_by_natural_key("a|uses|disk"));
    EXPECT_TRUE(store.get_dependents(1).empty());
    KnowledgeStore::QueryFilter beliefs;
    beliefs.type = KsType::BELIEF;
    EXPECT_TRUE(store.query(beliefs).empty());
    EXPECT_EQ(store.store(ks_make_item("c", 0.5)), 1u);
}

TEST_F(KnowledgeStoreTest, RebuildTypeIndexFollowsTheItems) {
    store.store(ks_make_item("a", 0.5, KsType::PATTERN));
    store.store(ks_make_item("b", 0.5, KsType::BELIEF));
    store.store(ks_make_item("c", 0.5, KsType::PATTERN));
    // Rebuilding leaves the type lists as storing made them: PATTERN gives 1 and 3.
    store.rebuild_type_index();
    KnowledgeStore::QueryFilter patterns;
    patterns.type = KsType::PATTERN;
    EXPECT_EQ(ks_ids_of(store.query(patterns)), (std::vector<std::uint64_t>{1, 3}));
}

TEST_F(KnowledgeStoreTest, FullStoreDropsTheLowestIdsWithTheirIndexEntries) {
    // Item 1 is the one to leave; item 2 cites it and item 3 cites item 2.
    store.store(ks_make_item("first", 0.5, KsType::BELIEF));
    store.store(ks_make_item("second", 0.5, KsType::FACT, {1}));
    store.store(ks_make_item("third", 0.5, KsType::FACT, {2}));
    // Fill to exactly kMaxItems.
    for (std::size_t i = 3; i < KnowledgeStore::kMaxItems; ++i) store.store(ks_make_item("bulk", 0.5));
    EXPECT_EQ(store.get_item_count(), KnowledgeStore::kMaxItems);
    ASSERT_TRUE(store.get(1));

    // One more evicts the lowest id, 1, with its key and type-index entries.
    store.store(ks_make_item("newest", 0.5));
    EXPECT_EQ(store.get_item_count(), KnowledgeStore::kMaxItems);
    EXPECT_FALSE(store.get(1));
    EXPECT_FALSE(store.get_by_natural_key("first|uses|disk"));
    KnowledgeStore::QueryFilter beliefs;
    beliefs.type = KsType::BELIEF;
    EXPECT_TRUE(store.query(beliefs).empty());
    EXPECT_EQ(ks_ids_of(store.get_dependents(1)), (std::vector<std::uint64_t>{2}));  // the citer stays

    store.store(ks_make_item("newer still", 0.5));
    // The next store evicts 2; with its only citer gone, 1 has no dependents, while 3, still held,
    // keeps 2 listed and its trace is incomplete.
    EXPECT_FALSE(store.get(2));
    EXPECT_TRUE(store.get_dependents(1).empty());
    EXPECT_TRUE(store.get_dependents(2).size() == 1);  // item 3 still cites the gone item
    EXPECT_FALSE(store.trace_provenance(3).complete);
    // The id sequence keeps counting past evicted ids: the second extra item takes kMaxItems + 2.
    EXPECT_EQ(store.get(KnowledgeStore::kMaxItems + 2)->subject, "newer still");
}

TEST_F(KnowledgeStoreTest, IndexesStayInIdOrderThroughOutOfOrderImportsAndLongEvictions) {
    // Ids imported below the ones stored: the type and dependents lists still
    // come in id order, and eviction finds them wherever they stand.
    for (int i = 0; i < 3; ++i) store.store(ks_make_item("late", 0.5, KsType::PATTERN, {7}));  // 1..3
    ASSERT_EQ(store.import_json(R"({"items":[{"id":500,"type":"PATTERN","subject":"x"},)"
                                R"({"id":100,"type":"PATTERN","subject":"y","evidence_ids":[7]}]})"),
              2u);
    KnowledgeStore::QueryFilter patterns;
    patterns.type = KsType::PATTERN;
    // Type and dependents lists stay in id order though 500 was imported before 100 and both after
    // 1 to 3.
    EXPECT_EQ(ks_ids_of(store.query(patterns)), (std::vector<std::uint64_t>{1, 2, 3, 100, 500}));
    EXPECT_EQ(ks_ids_of(store.get_dependents(7)), (std::vector<std::uint64_t>{1, 2, 3, 100}));

    // Stream the whole store past the cap: every early item leaves its lists.
    for (std::size_t i = 0; i < KnowledgeStore::kMaxItems; ++i) {
        // Odd i are PATTERN, so half of the kMaxItems streamed items are patterns, each citing 7.
        store.store(ks_make_item("stream", 0.5, i % 2 ? KsType::PATTERN : KsType::FACT, {7}));
    }
    EXPECT_EQ(store.get_item_count(), KnowledgeStore::kMaxItems);
    patterns.limit = KnowledgeStore::kMaxItems;
    const auto all_patterns = ks_ids_of(store.query(patterns));
    EXPECT_EQ(all_patterns.size(), KnowledgeStore::kMaxItems / 2);
    EXPECT_TRUE(std::is_sorted(all_patterns.begin(), all_patterns.end()));
    // Every earlier item, 500 included, has been evicted, and none of their entries remains at the
    // front of either list.
    EXPECT_GT(all_patterns.front(), 500u);
    const auto citing = ks_ids_of(store.get_dependents(7));
    EXPECT_EQ(citing.size(), KnowledgeStore::kMaxItems);
    EXPECT_TRUE(std::is_sorted(citing.begin(), citing.end()));
    EXPECT_GT(citing.front(), 500u);
}

TEST_F(KnowledgeStoreTest, HistoryKeepsTheFirstSnapshotAndTheNewest) {
    store.store(ks_make_item("a", 0.5));
    // 40 updates plus the initial snapshot make 41.
    for (int i = 1; i <= 40; ++i) store.update_confidence(1, i / 100.0, 0.1, "u" + std::to_string(i));
    const auto history = store.get_confidence_history(1);
    // The cap keeps the first snapshot and the newest: initial then u26 to u40, 16 in all.
    ASSERT_EQ(history.size(), KnowledgeStore::kMaxHistorySnapshots);
    EXPECT_EQ(history.front().reason, "initial");
    EXPECT_EQ(history[1].reason, "u26");
    EXPECT_EQ(history.back().reason, "u40");

    // A long history handed in is bounded the same way.
    KnowledgeItem given = ks_make_item("b", 0.5);
    // 30 given snapshots keep g0 and g15 to g29, the same 16.
    for (int i = 0; i < 30; ++i) given.confidence_history.push_back({0.5, 0.1, 10u + i, "g" + std::to_string(i)});
    const auto id = store.store(given);
    const auto kept = store.get_confidence_history(id);
    ASSERT_EQ(kept.size(), KnowledgeStore::kMaxHistorySnapshots);
    EXPECT_EQ(kept.front().reason, "g0");
    EXPECT_EQ(kept[1].reason, "g15");
}

}  // namespace
}  // namespace velmor::intelligence
