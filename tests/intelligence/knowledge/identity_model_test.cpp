// Identity traits: derivation and reinforcement, category parents, the loop
// guards on parent links, bounded evidence, and snapshots over time.
#include "intelligence/knowledge/identity_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace velmor::intelligence {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// The clock is declared before the model so it is built first; the model is handed it at
// construction and reads every timestamp from it, which keeps times fixed until the test advances
// them.
class IdentityModelTest : public ::testing::Test {
protected:
    testing::ManualClock clock;
    IdentityModel model{clock};
};

TEST_F(IdentityModelTest, KnowledgeDerivationCreatesThenReinforces) {
    const std::uint64_t t0 = clock.now_ns();
    // Trait ids start at 1; the first derivation records the knowledge item as evidence, sets
    // uncertainty to the complement of the given confidence, and counts no observation yet.
    const std::uint64_t id = model.derive_trait_from_knowledge(7, 12, "night_owl", "habit", 0.6);
    EXPECT_EQ(id, 1u);
    auto t = model.get_trait(id);
    ASSERT_TRUE(t);
    EXPECT_DOUBLE_EQ(t->confidence, 0.6);
    EXPECT_DOUBLE_EQ(t->uncertainty, 0.4);
    EXPECT_EQ(t->description, "Derived from knowledge item #12");
    EXPECT_EQ(t->evidence_knowledge_ids, (std::vector<std::uint64_t>{12}));
    EXPECT_TRUE(t->evidence_pattern_ids.empty());
    EXPECT_EQ(t->observation_count, 0u);
    EXPECT_EQ(t->first_observed_ns, t0);
    EXPECT_EQ(t->last_reinforced_ns, t0);

    clock.advance_ns(5 * kSecond);
    // A second derivation for the same entity and name returns the same id: confidence rises from
    // 0.6 to 0.66, the item joins the evidence, the observation count goes to one, and only the
    // last-reinforced time moves.
    EXPECT_EQ(model.derive_trait_from_knowledge(7, 13, "night_owl", "habit", 0.6), id);
    t = model.get_trait(id);
    EXPECT_NEAR(t->confidence, 0.66, 1e-12);
    EXPECT_DOUBLE_EQ(t->uncertainty, 0.4);
    EXPECT_EQ(t->evidence_knowledge_ids, (std::vector<std::uint64_t>{12, 13}));
    EXPECT_EQ(t->observation_count, 1u);
    EXPECT_EQ(t->first_observed_ns, t0);
    EXPECT_EQ(t->last_reinforced_ns, t0 + 5 * kSecond);

    // The same name for another entity is another trait.
    EXPECT_EQ(model.derive_trait_from_knowledge(8, 12, "night_owl", "habit", 0.3), 2u);
    EXPECT_EQ(model.get_entity_count(), 2u);
    // With threshold 0.5, entity 8's trait at 0.3 is left out, so only entity 7 is returned.
    const auto found = model.find_entities_with_trait("night_owl", 0.5);
    EXPECT_EQ(found, (std::vector<std::uint64_t>{7}));
}

TEST_F(IdentityModelTest, ReinforcementStopsAtOne) {
    const std::uint64_t id = model.derive_trait_from_knowledge(1, 1, "focused", "work", 0.95);
    for (int i = 0; i < 3; ++i) model.derive_trait_from_knowledge(1, 2, "focused", "work", 0.95);
    EXPECT_DOUBLE_EQ(model.get_trait(id)->confidence, 1.0);
    // Confidence is capped at 1.0, but uncertainty stays 0.05, the complement of the incoming
    // 0.95, rather than following confidence to zero.
    EXPECT_NEAR(model.get_trait(id)->uncertainty, 0.05, 1e-12);
}

TEST_F(IdentityModelTest, PatternDerivationCarriesNoKnowledgeEvidence) {
    const std::uint64_t id = model.derive_trait_from_pattern(3, "late_commits", "night_owl", "habit", 0.5);
    auto t = model.get_trait(id);
    EXPECT_EQ(t->description, "Derived from pattern: late_commits");
    // A pattern is named by text, not id, so its evidence list holds a single 0; the repeat
    // derivation below still leaves one entry while confidence goes from 0.5 to 0.55.
    EXPECT_EQ(t->evidence_pattern_ids, (std::vector<std::uint64_t>{0}));
    EXPECT_TRUE(t->evidence_knowledge_ids.empty());

    EXPECT_EQ(model.derive_trait_from_pattern(3, "late_commits", "night_owl", "habit", 0.5), id);
    t = model.get_trait(id);
    EXPECT_EQ(t->evidence_pattern_ids.size(), 1u);
    EXPECT_EQ(t->observation_count, 1u);
    EXPECT_DOUBLE_EQ(t->confidence, 0.55);
}

// Reinforced every cycle, a trait's evidence would otherwise grow for as long
// as the daemon runs.
TEST_F(IdentityModelTest, EvidenceListsKeepTheNewestIds) {
    const std::uint64_t id = model.derive_trait_from_knowledge(1, 1, "busy", "work", 0.1);
    // One item from the first call plus 99 from the loop makes 100 ids, more than the cap; the
    // oldest are dropped so the list runs from 100 − kMaxEvidenceIds + 1 up to 100.
    for (std::uint64_t item = 2; item <= 100; ++item) model.derive_trait_from_knowledge(1, item, "busy", "work", 0.0);
    auto ids = model.get_trait(id)->evidence_knowledge_ids;
    ASSERT_EQ(ids.size(), IdentityModel::kMaxEvidenceIds);
    EXPECT_EQ(ids.front(), 100u - IdentityModel::kMaxEvidenceIds + 1);
    EXPECT_EQ(ids.back(), 100u);

    IdentityTrait given;
    for (std::uint64_t i = 1; i <= 70; ++i) given.evidence_pattern_ids.push_back(i);
    // The cap also applies to a trait handed in whole: of 70 given ids the first kept is 7, so 64
    // remain.
    ids = model.get_trait(model.create_trait(given))->evidence_pattern_ids;
    ASSERT_EQ(ids.size(), IdentityModel::kMaxEvidenceIds);
    EXPECT_EQ(ids.front(), 7u);
}

TEST_F(IdentityModelTest, CategoryParentTakesTheMeanOfItsLeaves) {
    const std::uint64_t a = model.derive_trait_from_knowledge(5, 1, "coder", "work", 0.6);
    const std::uint64_t b = model.derive_trait_from_knowledge(5, 2, "reviewer", "work", 0.8);

    // Two leaves share the category work, so one parent named after the category is made in
    // category meta: confidence (0.6 + 0.8) / 2 = 0.7, uncertainty 0.3, children in creation
    // order.
    const auto created = model.derive_parent_traits(5);
    ASSERT_EQ(created.size(), 1u);
    auto parent = model.get_trait(created[0]);
    EXPECT_EQ(parent->name, "work");
    EXPECT_EQ(parent->category, "meta");
    EXPECT_EQ(parent->description, "Auto-derived parent trait for category: work");
    EXPECT_NEAR(parent->confidence, 0.7, 1e-12);
    EXPECT_NEAR(parent->uncertainty, 0.3, 1e-12);
    EXPECT_EQ(parent->child_ids, (std::vector<std::uint64_t>{a, b}));
    EXPECT_EQ(parent->observation_count, 0u);
    EXPECT_EQ(model.get_trait(a)->parent_id, parent->id);
    EXPECT_EQ(model.get_trait(b)->parent_id, parent->id);
    // The new parent is listed after the entity's leaves.
    EXPECT_EQ(model.get_traits_for_entity(5).back().id, parent->id);

    // Again: the parent is found, updated in place, and nothing is created.
    EXPECT_TRUE(model.derive_parent_traits(5).empty());
    parent = model.get_trait(created[0]);
    EXPECT_NEAR(parent->confidence, 0.7, 1e-12);
    EXPECT_EQ(parent->observation_count, 1u);
    EXPECT_EQ(parent->child_ids.size(), 2u);
    EXPECT_EQ(model.get_trait_count(), 3u);
}

TEST_F(IdentityModelTest, GroupsThatMakeNoParent) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> traits;  // name, category
    };
    // A parent needs at least two traits in one non-empty category other than meta; each case
    // breaks one of these conditions.
    const std::vector<Case> cases = {
        {"single trait in its category", {{"coder", "work"}, {"runner", "sport"}}},
        {"empty category", {{"a", ""}, {"b", ""}}},
        {"meta category", {{"a", "meta"}, {"b", "meta"}}},
    };
    std::uint64_t entity = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++entity;
        for (const auto& [name, category] : c.traits) model.derive_trait_from_knowledge(entity, 1, name, category, 0.5);
        EXPECT_TRUE(model.derive_parent_traits(entity).empty());
        for (const auto& t : model.get_traits_for_entity(entity)) EXPECT_EQ(t.parent_id, 0u);
    }
}

TEST_F(IdentityModelTest, ConfidenceUpdateRecalculatesEveryAncestor) {
    auto make = [&](double confidence) {
        IdentityTrait t;
        t.confidence = confidence;
        return model.create_trait(t);
    };
    // The tree is built as top → {mid, other} and mid → {leaf, side}.
    const std::uint64_t top = make(0.0), mid = make(0.0), leaf = make(0.2), side = make(0.6), other = make(1.0);
    ASSERT_TRUE(model.add_child(top, mid));
    ASSERT_TRUE(model.add_child(top, other));
    ASSERT_TRUE(model.add_child(mid, leaf));
    ASSERT_TRUE(model.add_child(mid, side));

    clock.advance_ns(kSecond);
    // Leaf goes to 0.4, so mid becomes (0.4 + 0.6) / 2 = 0.5 and then top (0.5 + 1.0) / 2 = 0.75;
    // top is only right if mid is recalculated first, since mid's old 0.0 would give top 0.5.
    model.update_trait_confidence(leaf, 0.4, 0.6);
    auto l = model.get_trait(leaf);
    EXPECT_EQ(l->observation_count, 1u);
    EXPECT_EQ(l->last_reinforced_ns, clock.now_ns());
    EXPECT_NEAR(model.get_trait(mid)->confidence, 0.5, 1e-12);
    EXPECT_NEAR(model.get_trait(mid)->uncertainty, 0.5, 1e-12);
    EXPECT_NEAR(model.get_trait(top)->confidence, 0.75, 1e-12);
    // Recalculation moves neither times nor counts.
    EXPECT_EQ(model.get_trait(top)->observation_count, 0u);
    EXPECT_LT(model.get_trait(top)->last_reinforced_ns, clock.now_ns());
    // Missing trait: nothing happens.
    model.update_trait_confidence(999, 1.0, 0.0);
    EXPECT_EQ(model.get_trait_count(), 5u);
}

TEST_F(IdentityModelTest, AddChildRefusesLinksThatCloseALoop) {
    IdentityTrait blank;
    const std::uint64_t top = model.create_trait(blank), mid = model.create_trait(blank),
                        low = model.create_trait(blank);
    ASSERT_TRUE(model.add_child(top, mid));
    ASSERT_TRUE(model.add_child(mid, low));
    struct Case {
        const char* what;
        std::uint64_t parent, child;
        bool ok;
    };
    // A link is refused when the child is the parent itself or one of its ancestors, or when
    // either id is missing; top → low is accepted because top is above low, not below it.
    const Case cases[] = {
        {"itself", mid, mid, false},         {"its parent", low, mid, false}, {"its grandparent", low, top, false},
        {"missing parent", 999, low, false}, {"missing child", top, 999, false},
        {"a sibling link is fine", top, low, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(model.add_child(c.parent, c.child), c.ok);
    }
    // The refused links left no trace: top still has no parent and mid still lists only low.
    EXPECT_EQ(model.get_trait(top)->parent_id, 0u);
    EXPECT_EQ(model.get_trait(mid)->child_ids, (std::vector<std::uint64_t>{low}));
}

// A leaf named like its category used to become its own parent, and the next
// branch recalculation spun forever under the exclusive lock.
TEST_F(IdentityModelTest, LeafNamedLikeItsCategoryDoesNotHang) {
    // The leaf named work in category work is used as the category's parent, so no new trait is
    // made and it is not linked to itself.
    const std::uint64_t work = model.derive_trait_from_knowledge(2, 1, "work", "work", 0.4);
    const std::uint64_t coding = model.derive_trait_from_knowledge(2, 2, "coding", "work", 0.8);

    EXPECT_TRUE(model.derive_parent_traits(2).empty());
    auto w = model.get_trait(work);
    EXPECT_EQ(w->parent_id, 0u);
    EXPECT_EQ(w->child_ids, (std::vector<std::uint64_t>{coding}));
    // Its confidence becomes the mean of its one child, 0.8, replacing its own 0.4.
    EXPECT_DOUBLE_EQ(w->confidence, 0.8);
    EXPECT_EQ(model.get_trait(coding)->parent_id, work);

    model.update_trait_confidence(coding, 0.5, 0.5);
    // Updating the child walks up once to work and stops, setting it to 0.5.
    EXPECT_DOUBLE_EQ(model.get_trait(work)->confidence, 0.5);
    EXPECT_TRUE(model.derive_parent_traits(2).empty());
}

// create_trait stores parent links as given, so a loop can still be handed in;
// the walks up the tree must end anyway.
TEST_F(IdentityModelTest, GivenParentLoopStillEnds) {
    IdentityTrait a;
    a.parent_id = 2;
    a.child_ids = {2};
    a.confidence = 0.3;
    IdentityTrait b;
    b.parent_id = 1;
    b.child_ids = {1};
    b.confidence = 0.9;
    // Traits 1 and 2 are each other's parent and child, as given; create_trait keeps these links
    // and ids still start at 1.
    ASSERT_EQ(model.create_trait(a), 1u);
    ASSERT_EQ(model.create_trait(b), 2u);
    // Trait 2's confidence becomes the mean of its only child, 0.1, and the upward walk ends even
    // though the parent links form a loop.
    model.update_trait_confidence(1, 0.1, 0.9);
    EXPECT_DOUBLE_EQ(model.get_trait(2)->confidence, 0.1);
    // Trait 2 is already an ancestor of trait 1, so the link is refused, while a fresh trait can
    // still be added.
    EXPECT_FALSE(model.add_child(1, 2));
    IdentityTrait c;
    const std::uint64_t extra = model.create_trait(c);
    EXPECT_TRUE(model.add_child(1, extra));
}

TEST_F(IdentityModelTest, SnapshotsNumberAndSummariseAnEntity) {
    EXPECT_FALSE(model.get_latest_snapshot(5));
    // An entity with no traits still gets a numbered snapshot, with zero confidence and a fixed
    // message.
    const auto empty = model.capture_snapshot(9);
    EXPECT_EQ(empty.version, 1u);
    EXPECT_EQ(empty.summary, "No traits observed for entity #9");
    EXPECT_DOUBLE_EQ(empty.overall_confidence, 0.0);

    const std::uint64_t coder = model.derive_trait_from_knowledge(5, 1, "coder", "work", 0.6);
    model.derive_trait_from_knowledge(5, 2, "reviewer", "work", 0.8);
    model.derive_parent_traits(5);

    const std::uint64_t t1 = clock.now_ns();
    const auto v1 = model.capture_snapshot(5);
    EXPECT_EQ(v1.version, 1u);
    EXPECT_EQ(v1.captured_at_ns, t1);
    // The two leaves and the work parent from derive_parent_traits make three traits.
    EXPECT_EQ(v1.trait_count, 3u);
    EXPECT_EQ(v1.leaf_count, 2u);
    EXPECT_EQ(v1.branch_count, 1u);
    // Leaves weigh 2, the parent 1: (0.6·2 + 0.8·2 + 0.7) / 5.
    EXPECT_NEAR(v1.overall_confidence, 0.7, 1e-12);
    EXPECT_EQ(v1.summary, "Identity v1: 3 traits (2 leaf, 1 branch), confidence 70.0%. Categories: meta(1) work(2)");

    clock.advance_ns(kSecond);
    model.update_trait_confidence(coder, 0.3, 0.7);
    // The parent is recalculated to (0.3 + 0.8) / 2 = 0.55, giving (0.6 + 1.6 + 0.55) / 5 = 0.55
    // overall.
    const auto v2 = model.capture_snapshot(5);
    EXPECT_EQ(v2.version, 2u);
    // (0.3·2 + 0.8·2 + 0.55) / 5
    EXPECT_EQ(v2.summary, "Identity v2: 3 traits (2 leaf, 1 branch), confidence 55.0%. Categories: meta(1) work(2)");

    const auto history = model.get_snapshot_history(5);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].version, 1u);
    EXPECT_EQ(history[1].version, 2u);
    EXPECT_EQ(model.get_latest_snapshot(5)->version, 2u);
    EXPECT_EQ(model.get_snapshot(5, 1)->captured_at_ns, t1);
    EXPECT_FALSE(model.get_snapshot(5, 3));
    // The count covers every entity: one snapshot for entity 9 and two for entity 5.
    EXPECT_EQ(model.get_snapshot_count(), 3u);

    const auto evo = model.get_trait_evolution(5, "coder");
    EXPECT_EQ(evo.trait_id, coder);
    ASSERT_EQ(evo.points.size(), 2u);
    // Evolution points run newest first, so 0.3 comes before 0.6 and the trait counts as
    // declining.
    EXPECT_EQ(evo.points[0].version, 2u);
    EXPECT_DOUBLE_EQ(evo.points[0].confidence, 0.3);
    EXPECT_DOUBLE_EQ(evo.points[1].confidence, 0.6);
    EXPECT_TRUE(evo.declining);
    EXPECT_FALSE(evo.growing);

    // A name the entity lacks gives trait id 0, no points, and neither trend.
    const auto none = model.get_trait_evolution(5, "gardener");
    EXPECT_EQ(none.trait_id, 0u);
    EXPECT_TRUE(none.points.empty());
    EXPECT_FALSE(none.declining);
    EXPECT_FALSE(none.growing);
}

TEST_F(IdentityModelTest, SummaryPercentRoundsToOneDecimal) {
    // The summary uses the snapshot's own count fields and traits as given, without recounting;
    // branch_count stays at its default.
    IdentitySnapshot snap;
    snap.entity_id = 1;
    snap.version = 4;
    IdentityTrait t;
    t.category = "x";
    snap.traits = {t};
    snap.trait_count = 1;
    snap.leaf_count = 1;
    snap.overall_confidence = 2.0 / 3.0;
    // 2 / 3 is shown as 66.7%, rounded to one decimal.
    EXPECT_EQ(model.build_snapshot_summary(snap),
              "Identity v4: 1 traits (1 leaf, 0 branch), confidence 66.7%. Categories: x(1)");
}

}  // namespace
}  // namespace velmor::intelligence
