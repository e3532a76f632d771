// The evidence narrator over a real knowledge store, uncertainty manager and
// identity model on an injected clock: every text with its plurals and detail
// levels, age bounds, word counts, missing engines and records, and a store
// read back from its own file.
#include "intelligence/knowledge/evidence_narrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::intelligence {
namespace {

// The manual clock counts in nanoseconds, so ages are built from these multiples.
constexpr std::uint64_t kNarratorSec = 1'000'000'000ULL;
constexpr std::uint64_t kNarratorMin = 60 * kNarratorSec;
constexpr std::uint64_t kNarratorHour = 60 * kNarratorMin;
constexpr std::uint64_t kNarratorDay = 24 * kNarratorHour;
using NarratorDetail = NarrativeDetail;

class EvidenceNarratorTest : public ::testing::Test {
protected:
    // Each engine reads the same store. The narrator is not given the uncertainty manager or
    // identity model here, so tests attach them only where a note or trait is wanted.
    EvidenceNarratorTest() {
        uncertainty.set_knowledge_store(&store);
        identity.set_knowledge_store(&store);
        narrator.set_knowledge_store(&store);
    }

    // Stores one item and returns the id the store assigns. Uncertainty defaults to 0.05 and type
    // to OBSERVATION.
    std::uint64_t add(const std::string& subject, const std::string& predicate, const std::string& object,
                      double confidence, double uncertainty_value = 0.05, std::string description = {},
                      std::vector<std::uint64_t> evidence = {},
                      KnowledgeItem::Type type = KnowledgeItem::Type::OBSERVATION) {
        KnowledgeItem item;
        item.type = type;
        item.subject = subject;
        item.predicate = predicate;
        item.object = object;
        item.confidence = confidence;
        item.uncertainty = uncertainty_value;
        item.description = std::move(description);
        item.evidence_ids = std::move(evidence);
        return store.store(item);
    }

    // Declared first because every engine below takes the clock in its initializer, and members
    // are built in declaration order.
    testing::ManualClock clock;
    KnowledgeStore store{clock};
    UncertaintyManager uncertainty{clock};
    IdentityModel identity{clock};
    EvidenceNarrator narrator{clock};
};

// ---- sentence builders --------------------------------------------------------

TEST(EvidenceNarratorText, ConfidenceNoteAtTheUncertaintyBounds) {
    // The cases pin the bands: uncertainty up to 0.1 is low, up to 0.3 is moderate, and above 0.3
    // is high with its own percent. So 0.1000001 tips into moderate and 0.3000001 into high.
    // Confidence prints with one decimal: 0.666 gives 66.6.
    testing::ManualClock clock;
    EvidenceNarrator narrator{clock};
    struct Case {
        double confidence, uncertainty;
        const char* want;
    } cases[] = {
        {0.9, 0.05, "Confidence: 90.0% (low uncertainty)"},
        {0.5, 0.1, "Confidence: 50.0% (low uncertainty)"},
        {0.5, 0.1000001, "Confidence: 50.0% (moderate uncertainty)"},
        {0.666, 0.3, "Confidence: 66.6% (moderate uncertainty)"},
        {1.0, 0.3000001, "Confidence: 100.0% (high uncertainty: 30.0%)"},
        {0.0, 0.75, "Confidence: 0.0% (high uncertainty: 75.0%)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrator.build_confidence_note(c.confidence, c.uncertainty), c.want)
            << c.confidence << " " << c.uncertainty;
    }
}

// Below 0.05 only the very-low sentence appears, even with zero freshness and reliability. From
// 0.05 the type is named. Freshness under 0.3 adds the stale remark (0.29 does, 0.3 does not), and
// reliability under 0.5 adds the moderate remark (0.49 does). kNoUncertaintyType prints as
// UNKNOWN.
TEST(EvidenceNarratorText, UncertaintyNoteByProfile) {
    testing::ManualClock clock;
    EvidenceNarrator narrator{clock};
    struct Case {
        double uncertainty, freshness, reliability;
        UncertaintyType dominant;
        const char* want;
    } cases[] = {
        {0.049, 0.0, 0.0, UncertaintyType::EPISTEMIC, "This item has very low uncertainty."},
        {0.05, 1.0, 1.0, UncertaintyType::EPISTEMIC, "Primary uncertainty type: EPISTEMIC. "},
        {0.4, 0.29, 0.5, UncertaintyType::TEMPORAL, "Primary uncertainty type: TEMPORAL. Data may be stale. "},
        {0.4, 0.3, 0.49, UncertaintyType::MODEL,
         "Primary uncertainty type: MODEL. Source reliability is moderate. "},
        {0.4, 0.0, 0.0, kNoUncertaintyType,
         "Primary uncertainty type: UNKNOWN. Data may be stale. Source reliability is moderate. "},
    };
    for (const auto& c : cases) {
        UncertaintyProfile profile;
        profile.uncertainty = c.uncertainty;
        profile.data_freshness = c.freshness;
        profile.source_reliability = c.reliability;
        profile.dominant_type = c.dominant;
        EXPECT_EQ(narrator.build_uncertainty_note(profile), c.want) << c.uncertainty;
    }
}

TEST(EvidenceNarratorText, TraitDerivationStepEvidenceAndNumbers) {
    testing::ManualClock clock;
    EvidenceNarrator narrator{clock};
    struct Case {
        std::size_t patterns, knowledge;
        const char* want;
    } cases[] = {
        {0, 0, "No direct evidence recorded"},
        {0, 3, "Derived from 3 knowledge item(s)"},
        {1, 0, "Derived from 1 pattern(s)"},
        {2, 1, "Derived from 2 pattern(s) and 1 knowledge item(s)"},
    };
    // Only the counts of evidence ids matter to the text; the filler values 7 and 8 are never
    // printed.
    for (const auto& c : cases) {
        IdentityTrait trait;
        trait.evidence_pattern_ids.assign(c.patterns, 7);
        trait.evidence_knowledge_ids.assign(c.knowledge, 8);
        EXPECT_EQ(narrator.build_trait_derivation(trait), c.want);
    }

    ProvenanceChain::ChainNode node{42, "build failed", 0.666, "collector"};
    EXPECT_EQ(narrator.build_chain_step(3, node), "  3. [collector] build failed (66.6% confidence)");

    KnowledgeItem item;
    item.subject = "build";
    item.predicate = "fails_on";
    item.object = "main";
    item.confidence = 1.0;
    EXPECT_EQ(narrator.build_evidence_sentence(item), "build fails_on main (confidence: 100.0%)");

    // format_number takes places then value. 2.5 at zero places prints 2. NaN and infinity both
    // print as 0.0. 1e300 prints all 301 integer digits plus a point and one decimal, 303
    // characters.
    EXPECT_EQ(narrator.format_number(1, 66.6), "66.6");
    EXPECT_EQ(narrator.format_number(0, 2.5), "2");
    EXPECT_EQ(narrator.format_number(3, -0.5), "-0.500");
    EXPECT_EQ(narrator.format_number(1, std::numeric_limits<double>::quiet_NaN()), "0.0");
    EXPECT_EQ(narrator.format_number(1, std::numeric_limits<double>::infinity()), "0.0");
    EXPECT_EQ(narrator.format_number(1, 1e300).size(), 303u);
}

TEST(EvidenceNarratorTimeAgo, Bounds) {
    testing::ManualClock clock;
    EvidenceNarrator narrator{clock};
    // The clock is never advanced here, so every case is measured against this fixed now.
    const std::uint64_t now = clock.now_ns();
    struct Case {
        std::uint64_t t;
        // Ages floor to whole units: 59.999 s is still "just now", 60 s is "1 min", 3599 s is "59
        // min", 90 min is "1 hours" and one second short of a day is "23 hours". 0 means unknown,
        // and any time ahead of now counts as age zero.
        const char* want;
    } cases[] = {
        {0, "unknown time"},
        {now, "just now"},
        {now - 59 * kNarratorSec, "just now"},
        {now - 59 * kNarratorSec - (kNarratorSec - 1), "just now"},
        {now - 60 * kNarratorSec, "1 min ago"},
        {now - 3599 * kNarratorSec, "59 min ago"},
        {now - kNarratorHour, "1 hours ago"},
        {now - 90 * kNarratorMin, "1 hours ago"},
        {now - kNarratorDay + kNarratorSec, "23 hours ago"},
        {now - kNarratorDay, "1 days ago"},
        {now - 400 * kNarratorDay, "400 days ago"},
        {1, "19675 days ago"},
        // Ahead of the clock is age 0, never an unsigned wrap into centuries.
        {now + 1, "just now"},
        {now + 30 * kNarratorDay, "just now"},
        {std::numeric_limits<std::uint64_t>::max(), "just now"},
    };
    for (const auto& c : cases) EXPECT_EQ(narrator.time_ago(c.t), c.want) << c.t;
}

// ---- knowledge items ------------------------------------------------------------

TEST_F(EvidenceNarratorTest, KnowledgeMissingEngineOrItemSetsNoNotes) {
    // The bare narrator has no store. The fixture's narrator gets the manager to show that a
    // missing item still leaves both notes empty.
    EvidenceNarrator bare{clock};
    narrator.set_uncertainty_manager(&uncertainty);
    struct Case {
        const EvidenceNarrator* narrator;
        std::uint64_t id;
        const char* title;
        const char* text;
    } cases[] = {
        {&bare, 1, "No knowledge store available", "Cannot narrate: knowledge store not initialized."},
        {&narrator, 99, "Item not found", "Knowledge item #99 does not exist."},
        {&narrator, 0, "Item not found", "Knowledge item #0 does not exist."},
    };
    // One item exists, so ids 99 and 0 fail because they are absent, not because the store is
    // empty. Id 0 takes the same not-found path.
    add("a", "b", "c", 0.5);
    for (const auto& c : cases) {
        for (NarratorDetail detail : {NarratorDetail::MINIMAL, NarratorDetail::FULL}) {
            const Narrative n = c.narrator->narrate_knowledge(c.id, detail);
            EXPECT_EQ(n.title, c.title);
            EXPECT_EQ(n.text, c.text);
            EXPECT_EQ(n.kind, "knowledge");
            EXPECT_EQ(n.subject_id, c.id);
            EXPECT_EQ(n.detail, detail);
            EXPECT_EQ(n.word_count, 0u);
            EXPECT_TRUE(n.confidence_note.empty());
            EXPECT_TRUE(n.uncertainty_note.empty());
            EXPECT_TRUE(n.referenced_item_ids.empty());
            // Holds because the clock never moves during this test.
            EXPECT_EQ(n.generated_at_ns, clock.now_ns());
        }
    }
}

TEST_F(EvidenceNarratorTest, KnowledgeStatementAtEveryDetail) {
    const std::uint64_t id = add("build", "fails_on", "main", 0.9, 0.05);
    for (NarratorDetail detail : {NarratorDetail::MINIMAL, NarratorDetail::BRIEF, NarratorDetail::STANDARD, NarratorDetail::FULL}) {
        // The item has no evidence, so raising the detail adds nothing to text or notes.
        const Narrative n = narrator.narrate_knowledge(id, detail);
        EXPECT_EQ(n.title, "build fails_on main");
        EXPECT_EQ(n.text, "We OBSERVATION that build fails_on main. ");
        EXPECT_EQ(n.confidence_note, "Confidence: 90.0% (low uncertainty)");
        EXPECT_EQ(n.uncertainty_note, "") << "no uncertainty manager";
        EXPECT_EQ(n.word_count, 7u);  // six spaces plus one
        EXPECT_EQ(n.kind, "knowledge");
        EXPECT_EQ(n.subject_id, id);
    }
}

TEST_F(EvidenceNarratorTest, KnowledgeDescriptionOnlyWhenItSaysMore) {
    struct Case {
        const char* description;
        const char* want;
    } cases[] = {
        {"", "We FACT that x runs y. "},
        {"x runs y", "We FACT that x runs y. "},
        {"seen at boot", "We FACT that x runs y. seen at boot "},
    };
    // The store is cleared each round so every case narrates a single fresh item. A description is
    // appended only when it is non-empty and differs from "subject predicate object".
    for (const auto& c : cases) {
        store.clear_all();
        const std::uint64_t id = add("x", "runs", "y", 0.5, 0.2, c.description, {}, KnowledgeItem::Type::FACT);
        EXPECT_EQ(narrator.narrate_knowledge(id, NarratorDetail::STANDARD).text, c.want);
    }
}

TEST_F(EvidenceNarratorTest, KnowledgeEvidenceListByDetail) {
    std::vector<std::uint64_t> evidence;
    // Evidence i has confidence 0.1*i, printed as 10.0% through 70.0%, and description "ev" plus
    // i.
    for (int i = 1; i <= 7; ++i) {
        evidence.push_back(add("e" + std::to_string(i), "p", "o", 0.1 * i, 0.0, "ev" + std::to_string(i)));
    }
    const std::uint64_t id = add("build", "fails_on", "main", 0.9, 0.05, "", evidence);
    const std::string head = "We OBSERVATION that build fails_on main. ";
    auto entry = [&](int i) {
        return "\n  " + std::to_string(i) + ". ev" + std::to_string(i) + " (" + narrator.format_number(1, 10.0 * i) +
               "% confidence)";
    };
    std::string five, seven;
    // Entries 1 to 5 go to five and 6 to 7 to seven, then seven becomes all seven in order.
    // STANDARD lists five and then "... and 2 more", while FULL lists all.
    for (int i = 1; i <= 7; ++i) (i <= 5 ? five : seven) += entry(i);
    seven = five + seven;

    struct Case {
        NarratorDetail detail;
        std::string text;
        std::size_t listed;
    } cases[] = {
        {NarratorDetail::MINIMAL, head, 0},
        {NarratorDetail::BRIEF, head + "\n\nThis is supported by 7 pieces of evidence. ", 0},
        {NarratorDetail::STANDARD, head + "\n\nThis is supported by 7 pieces of evidence:" + five + "\n  ... and 2 more ", 5},
        {NarratorDetail::FULL, head + "\n\nThis is supported by 7 pieces of evidence:" + seven + " ", 7},
    };
    for (const auto& c : cases) {
        const Narrative n = narrator.narrate_knowledge(id, c.detail);
        EXPECT_EQ(n.text, c.text) << static_cast<int>(c.detail);
        // word_count is the number of spaces plus one, so the two-space indents of each listed
        // line count too.
        EXPECT_EQ(n.word_count, static_cast<std::uint64_t>(std::count(c.text.begin(), c.text.end(), ' ')) + 1);
        // Listed pieces first, then from detail 1 the trace: the root and
        // every other node of the chain.
        std::vector<std::uint64_t> want(evidence.begin(), evidence.begin() + static_cast<std::ptrdiff_t>(c.listed));
        // MINIMAL references only listed pieces. Every higher detail also appends the root id and
        // then each other node of the store's provenance trace.
        if (c.detail != NarratorDetail::MINIMAL) {
            want.push_back(id);
            for (const auto& node : store.trace_provenance(id).nodes) {
                if (node.item_id != id) want.push_back(node.item_id);
            }
        }
        EXPECT_EQ(n.referenced_item_ids, want) << static_cast<int>(c.detail);
    }
}

TEST_F(EvidenceNarratorTest, KnowledgeEvidenceMissingPieceKeepsItsPlace) {
    const std::uint64_t a = add("a", "p", "o", 0.5, 0.0, "first");
    const std::uint64_t b = add("b", "p", "o", 0.25, 0.0, "third");
    // Missing ids sit at positions 2, 4, 5 and 6. STANDARD looks at the first five slots, so b
    // keeps number 3 and the gap stays visible. "and 1 more" is 6 minus 5, whether or not the
    // sixth exists.
    const std::uint64_t id = add("x", "y", "z", 0.9, 0.05, "", {a, 9999, b, 9998, 9997, 9996});
    const Narrative n = narrator.narrate_knowledge(id, NarratorDetail::STANDARD);
    EXPECT_EQ(n.text,
              "We OBSERVATION that x y z. \n\nThis is supported by 6 pieces of evidence:"
              "\n  1. first (50.0% confidence)\n  3. third (25.0% confidence)\n  ... and 1 more ");
    // Referenced: the two found pieces, then the trace (root, then a and b).
    ASSERT_GE(n.referenced_item_ids.size(), 2u);
    EXPECT_EQ(n.referenced_item_ids[0], a);
    EXPECT_EQ(n.referenced_item_ids[1], b);
    EXPECT_EQ(std::count(n.referenced_item_ids.begin(), n.referenced_item_ids.end(), 9999u), 0);

    const std::uint64_t single = add("one", "p", "o", 0.9, 0.05, "", {a});
    // With one piece of evidence the noun is singular: "1 piece".
    EXPECT_EQ(narrator.narrate_knowledge(single, NarratorDetail::BRIEF).text,
              "We OBSERVATION that one p o. \n\nThis is supported by 1 piece of evidence. ");
}

TEST_F(EvidenceNarratorTest, KnowledgeUncertaintyNoteFromTheManager) {
    const std::uint64_t calm = add("a", "p", "o", 0.99, 0.01);
    const std::uint64_t doubtful = add("b", "p", "o", 0.4, 0.6);
    narrator.set_uncertainty_manager(&uncertainty);
    // Uncertainty 0.01 is under 0.05, so the manager's profile yields the very-low sentence.
    EXPECT_EQ(narrator.narrate_knowledge(calm, NarratorDetail::BRIEF).uncertainty_note, "This item has very low uncertainty.");
    const Narrative n = narrator.narrate_knowledge(doubtful, NarratorDetail::BRIEF);
    // Comparing against the builder applied to classify() ties the note to the manager without
    // pinning the manager's own classification.
    EXPECT_EQ(n.uncertainty_note, narrator.build_uncertainty_note(uncertainty.classify(doubtful)));
    EXPECT_EQ(n.uncertainty_note.rfind("Primary uncertainty type: ", 0), 0u) << n.uncertainty_note;
    // 0.6 is above 0.3, so the confidence note reports high uncertainty with its percent.
    EXPECT_EQ(n.confidence_note, "Confidence: 40.0% (high uncertainty: 60.0%)");
}

// ---- traits and entities ------------------------------------------------------------

TEST_F(EvidenceNarratorTest, TraitMissingModelOrTrait) {
    EvidenceNarrator bare{clock};
    const Narrative none = bare.narrate_trait(1, NarratorDetail::FULL);
    EXPECT_EQ(none.title, "No identity model available");
    EXPECT_EQ(none.text, "Cannot narrate: identity model not initialized.");
    narrator.set_identity_model(&identity);
    const Narrative missing = narrator.narrate_trait(5, NarratorDetail::FULL);
    EXPECT_EQ(missing.title, "Trait not found");
    EXPECT_EQ(missing.text, "Trait #5 does not exist.");
    // Both failures keep kind "trait" and carry no notes and a zero word count.
    for (const Narrative* n : {&none, &missing}) {
        EXPECT_EQ(n->kind, "trait");
        EXPECT_EQ(n->word_count, 0u);
        EXPECT_TRUE(n->confidence_note.empty());
        EXPECT_TRUE(n->uncertainty_note.empty());
    }
}

TEST_F(EvidenceNarratorTest, TraitByDetailWithPlurals) {
    narrator.set_identity_model(&identity);
    IdentityTrait plain;
    plain.name = "night_owl";
    plain.category = "schedule";
    plain.confidence = 0.8;
    plain.uncertainty = 0.2;
    plain.evidence_pattern_ids = {1, 2};
    plain.evidence_knowledge_ids = {3};
    plain.observation_count = 1;
    // Ninety minutes floors to "1 hours ago", and 59 s ago reads "just now".
    plain.first_observed_ns = clock.now_ns() - 90 * kNarratorMin;
    plain.last_reinforced_ns = clock.now_ns() - 59 * kNarratorSec;
    // Two patterns plus one knowledge item make the "3 observations" of the BRIEF text.
    const std::uint64_t id = identity.create_trait(plain);

    IdentityTrait lone = plain;
    lone.name = "lone";
    lone.evidence_pattern_ids.clear();
    lone.evidence_knowledge_ids = {4};
    lone.observation_count = 3;
    lone.first_observed_ns = clock.now_ns() - 2 * kNarratorDay;
    // One knowledge id gives the singular "1 observation", while observation_count 3 gives "3
    // times".
    const std::uint64_t lone_id = identity.create_trait(lone);

    IdentityTrait bare = plain;
    bare.name = "work";
    bare.category = "work";
    bare.evidence_pattern_ids.clear();
    bare.evidence_knowledge_ids.clear();
    bare.observation_count = 0;
    // With no evidence and two children, the BRIEF text has no "supported by" sentence but names
    // the composite of 2 sub-traits.
    const std::uint64_t parent = identity.create_trait(bare);
    ASSERT_TRUE(identity.add_child(parent, id));
    ASSERT_TRUE(identity.add_child(parent, lone_id));

    const std::string head = "Entity exhibits the trait \"night_owl\" (category: schedule). "
                             "Derived from 2 pattern(s) and 1 knowledge item(s) ";
    struct Case {
        std::uint64_t id;
        NarratorDetail detail;
        std::string text;
    } cases[] = {
        {id, NarratorDetail::MINIMAL, head},
        {id, NarratorDetail::BRIEF, head + "This trait is supported by 3 observations. "},
        {id, NarratorDetail::STANDARD, head + "This trait is supported by 3 observations. First observed 1 hours ago, "
                                  "last reinforced just now. Observed 1 time. "},
        {lone_id, NarratorDetail::FULL,
         "Entity exhibits the trait \"lone\" (category: schedule). Derived from 1 knowledge item(s) "
         "This trait is supported by 1 observation. First observed 2 days ago, last reinforced just now. "
         "Observed 3 times. "},
        {parent, NarratorDetail::BRIEF,
         "Entity exhibits the trait \"work\" (category: work). No direct evidence recorded "
         "This is a composite trait composed of 2 sub-traits. "},
    };
    for (const auto& c : cases) {
        const Narrative n = narrator.narrate_trait(c.id, c.detail);
        EXPECT_EQ(n.text, c.text) << c.id << " at " << static_cast<int>(c.detail);
        EXPECT_EQ(n.word_count, static_cast<std::uint64_t>(std::count(c.text.begin(), c.text.end(), ' ')) + 1);
        EXPECT_EQ(n.subject_id, c.id);
        // No uncertainty manager is attached, so trait narrations never carry an uncertainty note
        // here.
        EXPECT_TRUE(n.uncertainty_note.empty());
    }
    const Narrative n = narrator.narrate_trait(id, NarratorDetail::MINIMAL);
    EXPECT_EQ(n.title, "night_owl");
    // Uncertainty 0.2 lies in the moderate band.
    EXPECT_EQ(n.confidence_note, "Confidence: 80.0% (moderate uncertainty)");
}

TEST_F(EvidenceNarratorTest, EntityWithoutModelOrSnapshot) {
    EvidenceNarrator bare{clock};
    const Narrative none = bare.narrate_entity(3, NarratorDetail::STANDARD);
    EXPECT_EQ(none.title, "Entity #3 Identity");
    EXPECT_EQ(none.text, "");
    // Empty text still counts as one word, zero spaces plus one.
    EXPECT_EQ(none.word_count, 1u);

    narrator.set_identity_model(&identity);
    identity.derive_traits(3, {{"night_owl", "schedule", 0.8}});
    // derive_traits alone captures no snapshot, so the model is present but has nothing to
    // narrate.
    const Narrative no_snapshot = narrator.narrate_entity(3, NarratorDetail::STANDARD);
    EXPECT_EQ(no_snapshot.text, "No identity snapshot available for this entity. ");
    // The sentence has seven spaces, hence 8.
    EXPECT_EQ(no_snapshot.word_count, 8u);
    for (const Narrative* n : {&none, &no_snapshot}) {
        EXPECT_EQ(n->kind, "entity");
        EXPECT_EQ(n->subject_id, 3u);
        EXPECT_TRUE(n->confidence_note.empty());
        EXPECT_TRUE(n->uncertainty_note.empty());
    }
}

TEST_F(EvidenceNarratorTest, EntitySnapshotTopFiveTraitsByDetail) {
    narrator.set_identity_model(&identity);
    identity.derive_traits(4, {{"a", "x", 0.3},
                               {"b", "x", 0.9},
                               {"c", "y", 0.5},
                               {"d", "y", 0.7},
                               {"e", "z", 0.1},
                               {"f", "z", 0.6}});
    // The expected key list is rebuilt from the snapshot's own traits ranked by confidence. The
    // six values are distinct, so the unstable sort still gives one order: 0.9, 0.7, 0.6, 0.5,
    // 0.3, then 0.1.
    const IdentitySnapshot snap = identity.capture_snapshot(4);
    ASSERT_EQ(snap.traits.size(), 6u);
    std::vector<IdentityTrait> ranked = snap.traits;
    std::sort(ranked.begin(), ranked.end(), [](const auto& l, const auto& r) { return l.confidence > r.confidence; });
    std::string keys = "Key traits: ";
    for (std::size_t i = 0; i < 5; ++i) {
        if (i > 0) keys += ", ";
        keys += "\"" + ranked[i].name + "\" (" + narrator.format_number(1, ranked[i].confidence * 100.0) + "%)";
    }
    keys += ". ";
    const std::string totals = "Total traits: 6 (6 evidence-backed, 0 composite). ";
    const std::string head = snap.summary + ". ";
    struct Case {
        NarratorDetail detail;
        std::string text;
    } cases[] = {
        {NarratorDetail::MINIMAL, head},
        {NarratorDetail::BRIEF, head + keys},
        {NarratorDetail::STANDARD, head + keys + totals},
        {NarratorDetail::FULL, head + keys + totals},
    };
    for (const auto& c : cases) EXPECT_EQ(narrator.narrate_entity(4, c.detail).text, c.text);
    EXPECT_EQ(keys.find("\"" + ranked[5].name + "\""), std::string::npos) << "the weakest trait is left out";
}

// ---- chains, periods and the system ------------------------------------------------

TEST_F(EvidenceNarratorTest, ProvenanceChainTexts) {
    ProvenanceChain empty;
    empty.root_item_id = 12;
    // The empty chain keeps its default overall confidence, which prints as 100.0%.
    const Narrative none = narrator.narrate_provenance(empty, NarratorDetail::FULL);
    EXPECT_EQ(none.text, "No provenance chain found.");
    EXPECT_EQ(none.confidence_note, "Overall chain confidence: 100.0%");
    EXPECT_EQ(none.subject_id, 12u);
    EXPECT_EQ(none.kind, "provenance");
    EXPECT_EQ(none.title, "Provenance Chain");

    ProvenanceChain one;
    one.root_item_id = 5;
    one.nodes = {{5, "root", 0.5, "collector"}};
    one.overall_confidence = 0.5;
    const Narrative single = narrator.narrate_provenance(one, NarratorDetail::MINIMAL);
    // One node uses the singular "step". The text has nine spaces, giving a word count of 10.
    EXPECT_EQ(single.text, "Evidence trail (1 step):\n  1. [collector] root (50.0% confidence)\n");
    EXPECT_EQ(single.referenced_item_ids, std::vector<std::uint64_t>{5});
    EXPECT_EQ(single.word_count, 10u);

    ProvenanceChain broken = one;
    broken.nodes.insert(broken.nodes.begin(), {3, "support", 0.8, "user_feedback"});
    broken.overall_confidence = 0.4;
    broken.complete = false;
    // The incomplete note is appended at every detail, and references follow node order, 3 then 5.
    for (NarratorDetail detail : {NarratorDetail::MINIMAL, NarratorDetail::FULL}) {
        const Narrative n = narrator.narrate_provenance(broken, detail);
        EXPECT_EQ(n.text,
                  "Evidence trail (2 steps):\n  1. [user_feedback] support (80.0% confidence)\n"
                  "  2. [collector] root (50.0% confidence)\n"
                  "\nNote: Some referenced items could not be found (chain incomplete).");
        EXPECT_EQ(n.referenced_item_ids, (std::vector<std::uint64_t>{3, 5}));
        EXPECT_EQ(n.confidence_note, "Overall chain confidence: 40.0%");
    }
}

TEST_F(EvidenceNarratorTest, PeriodSummaryCountsTypesWithinBounds) {
    // Item a is stored at t0, then b and c at t0+2h. Now ends at t0+26h.
    const std::uint64_t t0 = clock.now_ns();
    add("a", "p", "o", 0.2, 0.0, "", {}, KnowledgeItem::Type::FACT);
    clock.advance_ns(2 * kNarratorHour);
    add("b", "p", "o", 0.4, 0.0, "", {}, KnowledgeItem::Type::FACT);
    add("c", "p", "o", 0.9, 0.0, "", {}, KnowledgeItem::Type::BELIEF);
    clock.advance_ns(kNarratorDay);
    const std::uint64_t inner_start = t0 + kNarratorHour;

    // The window starts at t0+1h, so only b (0.4) and c (0.9) count: one FACT, one BELIEF, average
    // 0.65, printed 65.0%. The start is 25 h ago, which reads "1 days ago".
    const Narrative window = narrator.summarize_period(inner_start, clock.now_ns(), NarratorDetail::STANDARD);
    EXPECT_EQ(window.title, "Activity Summary (1 days ago to just now)");
    EXPECT_EQ(window.text,
              "Recorded 2 knowledge items during this period.\n  - FACT: 1\n  - BELIEF: 1\nAverage confidence: 65.0%\n");
    EXPECT_EQ(window.kind, "");
    EXPECT_EQ(window.subject_id, 0u);

    // Bounds of 0 leave the period open, so all three items count, two of them FACTs.
    const Narrative open = narrator.summarize_period(0, 0, NarratorDetail::MINIMAL);
    EXPECT_EQ(open.title, "Activity Summary (unknown time to unknown time)");
    EXPECT_EQ(open.text.rfind("Recorded 3 knowledge items during this period.\n  - FACT: 2\n", 0), 0u) << open.text;

    // A start after now with an open end matches nothing.
    const Narrative empty = narrator.summarize_period(clock.now_ns() + kNarratorSec, 0, NarratorDetail::MINIMAL);
    EXPECT_EQ(empty.text, "Recorded 0 knowledge items during this period.\n");

    EvidenceNarrator bare{clock};
    // Without a store the summary text is empty yet counts one word.
    const Narrative none = bare.summarize_period(t0, clock.now_ns(), NarratorDetail::FULL);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.word_count, 1u);
}

TEST_F(EvidenceNarratorTest, ExecutiveSummaryHasALinePerEngine) {
    EvidenceNarrator bare{clock};
    const Narrative none = bare.executive_summary(NarratorDetail::MINIMAL);
    EXPECT_EQ(none.title, "System Executive Summary");
    EXPECT_EQ(none.kind, "system");
    EXPECT_EQ(none.text, "");

    // Average confidence is (0.5 + 1.0) / 2 = 0.75. The root count and trait count are read back
    // from the engines rather than fixed here.
    const std::uint64_t a = add("a", "p", "o", 0.5, 0.2);
    add("b", "p", "o", 1.0, 0.2, "", {a});
    identity.derive_traits(1, {{"night_owl", "schedule", 0.8}});
    narrator.set_identity_model(&identity);
    narrator.set_uncertainty_manager(&uncertainty);
    const auto summary = uncertainty.get_summary();
    // No snapshot was captured, hence "0 snapshots".
    const Narrative n = narrator.executive_summary(NarratorDetail::FULL);
    EXPECT_EQ(n.text, "Knowledge Store: 2 items, 75.0% avg confidence, " + std::to_string(store.get_root_count()) +
                          " root items.\nIdentity Model: 1 entities tracked, " +
                          std::to_string(identity.get_trait_count()) + " traits, 0 snapshots.\n" +
                          "Uncertainty: avg " + narrator.format_number(1, summary.average_uncertainty * 100.0) +
                          "%, most common type: " + uncertainty_type_to_string(summary.most_common_type) + ".\n");
}

TEST_F(EvidenceNarratorTest, EveryCallCountsWhateverItFinds) {
    EvidenceNarrator bare{clock};
    ProvenanceChain chain;
    // All six calls count even though each finds no engine to read.
    bare.narrate_knowledge(1, NarratorDetail::MINIMAL);
    bare.narrate_trait(1, NarratorDetail::MINIMAL);
    bare.narrate_entity(1, NarratorDetail::MINIMAL);
    bare.narrate_provenance(chain, NarratorDetail::MINIMAL);
    bare.summarize_period(0, 0, NarratorDetail::MINIMAL);
    bare.executive_summary(NarratorDetail::MINIMAL);
    EXPECT_EQ(bare.get_narration_count(), 6u);
    // The sentence builders are not narrations.
    bare.time_ago(1);
    bare.build_confidence_note(0.5, 0.5);
    EXPECT_EQ(bare.get_narration_count(), 6u);
}

// ---- end to end -------------------------------------------------------------------

TEST_F(EvidenceNarratorTest, StoreReadBackFromItsFileNarratesTheSame) {
    testing::TempDir dir;
    // The store is written inside a temporary directory.
    const std::string path = dir.file("knowledge_store.json");
    const std::uint64_t evidence = add("editor", "opened", "main.cpp", 0.8, 0.1, "editor opened main.cpp at 9");
    const std::uint64_t id = add("build", "fails_on", "main", 0.9, 0.35, "", {evidence});
    ASSERT_TRUE(store.save_to_file(path));

    // Two days pass before loading, so the loaded items are old to the manager built on them.
    // load_from_file reports the two items it read.
    clock.advance_ns(2 * kNarratorDay);
    KnowledgeStore loaded{clock};
    ASSERT_EQ(loaded.load_from_file(path), 2u);
    UncertaintyManager manager{clock};
    manager.set_knowledge_store(&loaded);
    IdentityModel model{clock};
    model.set_knowledge_store(&loaded);
    // The trait is derived after the clock moved, which is why its text reads "First observed just
    // now".
    model.derive_trait_from_knowledge(7, id, "breaks_builds", "work", 0.9);
    EvidenceNarrator reader{clock};
    reader.set_knowledge_store(&loaded);
    reader.set_uncertainty_manager(&manager);
    reader.set_identity_model(&model);

    const Narrative item = reader.narrate_knowledge(id, NarratorDetail::STANDARD);
    EXPECT_EQ(item.text,
              "We OBSERVATION that build fails_on main. \n\nThis is supported by 1 piece of evidence:"
              "\n  1. editor opened main.cpp at 9 (80.0% confidence) ");
    // The listed evidence comes first, then the root, then the trace's other node, so evidence
    // appears twice.
    EXPECT_EQ(item.referenced_item_ids, (std::vector<std::uint64_t>{evidence, id, evidence}));
    // 0.35 is above 0.3, so uncertainty reads as high.
    EXPECT_EQ(item.confidence_note, "Confidence: 90.0% (high uncertainty: 35.0%)");
    // Two days after the save the item is stale to the manager that read it back.
    const UncertaintyProfile profile = manager.classify(id);
    EXPECT_EQ(item.uncertainty_note, reader.build_uncertainty_note(profile));
    EXPECT_NE(item.uncertainty_note.find("Primary uncertainty type: "), std::string::npos);

    const Narrative chain = reader.narrate_provenance(loaded.trace_provenance(id), NarratorDetail::STANDARD);
    EXPECT_EQ(chain.text, "Evidence trail (2 steps):\n  1. [collector] editor opened main.cpp at 9 (80.0% confidence)\n"
                          "  2. [collector] build fails_on main (90.0% confidence)\n");
    // Confidence 0.8 times 0.9 gives 0.72.
    EXPECT_EQ(chain.confidence_note, "Overall chain confidence: 72.0%");

    const std::vector<IdentityTrait> traits = model.get_traits_for_entity(7);
    ASSERT_FALSE(traits.empty());
    const Narrative trait = reader.narrate_trait(traits.front().id, NarratorDetail::STANDARD);
    EXPECT_NE(trait.text.find("Derived from 1 knowledge item(s) This trait is supported by 1 observation. "
                              "First observed just now"),
              std::string::npos)
        << trait.text;

    const Narrative system = reader.executive_summary(NarratorDetail::MINIMAL);
    // Average of 0.8 and 0.9 is 0.85, printed 85.0%.
    EXPECT_EQ(system.text.rfind("Knowledge Store: 2 items, 85.0% avg confidence, ", 0), 0u) << system.text;
    // Counts narrate_knowledge, narrate_provenance, narrate_trait and executive_summary. The
    // builder call does not count.
    EXPECT_EQ(reader.get_narration_count(), 4u);
}

}  // namespace
}  // namespace velmor::intelligence
