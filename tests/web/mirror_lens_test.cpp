// Mirror Lens over small real collaborators: how a question is routed, what
// each view fills in (and leaves empty without its sources), the answer's JSON,
// the provenance diagram byte for byte, and the status figures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "intelligence/knowledge/evidence_narrator.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "support/manual_clock.h"
#include "web/mirror_lens.h"

namespace velmor::web {
namespace mirror_lens_test {

using intelligence::KnowledgeItem;
using intelligence::NarrativeDetail;
using intelligence::ProvenanceSource;

// The usage narrative a question gets when routing finds no view for it; each usage case below
// compares against it byte for byte.
constexpr const char* kUsage =
    "I didn't understand the specific query. Try asking:\n"
    "- 'Why do you believe [item_id]?'\n"
    "- 'How did you arrive at [item_id]?'\n"
    "- 'What evidence supports [item_id]?'\n"
    "- 'What do you know about entity [entity_id]?'\n"
    "- 'What do you predict about [forecast_id]?'\n"
    "- 'Why did you decide [decision_id]?'\n";

// Every collaborator real and small; `wire` hands them to the lens, so a test
// can also ask a lens that has none.
class MirrorLensTest : public ::testing::Test {
protected:
    // The narrator, uncertainty manager and identity model all read the one store, so expectations
    // built from them match what the lens sees through the same objects.
    MirrorLensTest() {
        narrator.set_knowledge_store(&store);
        narrator.set_identity_model(&identity);
        narrator.set_uncertainty_manager(&uncertainty);
        uncertainty.set_knowledge_store(&store);
        identity.set_knowledge_store(&store);
    }

    // Every collaborator is handed over at once; tests that leave this out check the fallbacks of
    // an unwired lens.
    void wire() {
        lens.set_evidence_narrator(&narrator);
        lens.set_knowledge_store(&store);
        lens.set_identity_model(&identity);
        lens.set_uncertainty_manager(&uncertainty);
        lens.set_causal_forecaster(&forecaster);
        lens.set_decision_engine(&decisions);
        lens.set_meta_learning(&meta);
    }

    // Subject, predicate and object are always "disk", "is" and "full", which is why titles read
    // "disk is full"; uncertainty is fixed at 0.25 and the store's new id is returned.
    std::uint64_t add_item(const std::string& description, double confidence, std::vector<std::uint64_t> evidence = {},
                           ProvenanceSource source = ProvenanceSource::COLLECTOR) {
        KnowledgeItem item;
        item.subject = "disk";
        item.predicate = "is";
        item.object = "full";
        item.description = description;
        item.confidence = confidence;
        item.uncertainty = 0.25;
        item.evidence_ids = std::move(evidence);
        item.provenance.source = source;
        return store.store(item);
    }

    // Every collaborator and the lens share this clock, which the tests never advance, so each
    // generated_at_ns can be compared with clock.monotonic_ns().
    velmor::testing::ManualClock clock;
    intelligence::KnowledgeStore store{clock};
    intelligence::IdentityModel identity{clock};
    intelligence::UncertaintyManager uncertainty{clock};
    intelligence::EvidenceNarrator narrator{clock};
    intelligence::CausalForecaster forecaster{clock};
    intelligence::DecisionReplayEngine decisions{clock};
    intelligence::MetaLearningEngine meta{clock};
    MirrorLens lens{clock};
};

// Which view a question reaches is visible in its short form; a question the
// routing cannot place comes back unchanged with the usage text.
TEST_F(MirrorLensTest, RoutesQuestionsByFirstKeywordAndFirstDigitRun) {
    wire();
    struct Case {
        const char* question;
        ExplainQuery kind;
        const char* query_text;  // null: the usage answer
    };
    // The cases pin the id rules: leading zeros drop ("007" gives 7), only the first digit run
    // counts ("why 7 and not 9" gives 7), 18446744073709551615 is accepted and one more is not,
    // and 0 is never an id.
    const Case cases[] = {
        {"why do you believe 42", ExplainQuery::WHY, "why item #42"},
        {"WHY do you believe 42", ExplainQuery::WHY, "why item #42"},
        {"how did you arrive at 5", ExplainQuery::HOW, "how item #5"},
        {"show evidence for 12", ExplainQuery::HOW, "how item #12"},
        {"what evidence supports 12", ExplainQuery::EVIDENCE, "evidence for item #12"},
        {"why did you decide 7", ExplainQuery::WHY, "why item #7"},
        {"how confident are you in 3", ExplainQuery::HOW, "how item #3"},
        {"confidence of 3", ExplainQuery::CONFIDENCE, "confidence for item #3"},
        {"origin of 4", ExplainQuery::PROVENANCE, "provenance for item #4"},
        {"provenance 4", ExplainQuery::PROVENANCE, "provenance for item #4"},
        {"what do you predict about 3", ExplainQuery::FORECAST, "forecast #3"},
        {"the decision 8", ExplainQuery::DECISION, "decision #8"},
        {"identity:entity_1", ExplainQuery::IDENTITY, "entity #1"},
        {"the whole of 2", ExplainQuery::IDENTITY, "entity #2"},
        {"why 7 and not 9", ExplainQuery::WHY, "why item #7"},
        {"why 007", ExplainQuery::WHY, "why item #7"},
        {"why 18446744073709551615", ExplainQuery::WHY, "why item #18446744073709551615"},
        // Usage answers: no keyword, no id, an id of 0 or past 64 bits, learning.
        {"why", ExplainQuery::WHY, nullptr},
        {"", ExplainQuery::WHY, nullptr},
        {"tell me 5", ExplainQuery::WHY, nullptr},
        {"why 0", ExplainQuery::WHY, nullptr},
        {"why 18446744073709551616", ExplainQuery::WHY, nullptr},
        {"why 99999999999999999999999", ExplainQuery::WHY, nullptr},
        {"forecast:what do you predict", ExplainQuery::FORECAST, nullptr},
        {"what have you learned 5", ExplainQuery::LEARNING, nullptr},
        {"learning:what have you learned today", ExplainQuery::LEARNING, nullptr},
        {"why \xd9\xa3", ExplainQuery::WHY, nullptr},  // an Arabic-Indic digit is no id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        const ExplanationResponse r = lens.explain(c.question);
        EXPECT_EQ(r.type, c.kind);
        if (c.query_text != nullptr) {
            EXPECT_EQ(r.query_text, c.query_text);
            EXPECT_FALSE(r.is_usage_answer());
        } else {
            // A usage answer keeps the question as asked and still carries a kind: WHY when no
            // keyword matched, or the matched kind, as with FORECAST and LEARNING here.
            EXPECT_EQ(r.query_text, c.question);
            EXPECT_EQ(r.title, "System Explanation");
            EXPECT_EQ(r.narrative, kUsage);
            EXPECT_EQ(r.confidence_summary, "N/A");
            EXPECT_EQ(r.word_count, 50u);
            EXPECT_EQ(r.confidence, 0.0);
            EXPECT_EQ(r.evidence_count, 0u);
            EXPECT_TRUE(r.uncertainty_summary.empty());
            EXPECT_EQ(r.generated_at_ns, clock.monotonic_ns());
            EXPECT_TRUE(r.is_usage_answer());
        }
    }
}

TEST_F(MirrorLensTest, WhyCopiesTheNarrativeAndTakesFiguresFromStoreAndUncertainty) {
    wire();
    const auto id = add_item("disk nearly full", 0.9);
    const auto expected = narrator.narrate_knowledge(id, NarrativeDetail::STANDARD);
    const auto profile = uncertainty.classify(id);

    const ExplanationResponse r = lens.explain("why do you believe " + std::to_string(id));
    EXPECT_EQ(r.title, expected.title);
    EXPECT_EQ(r.narrative, expected.text);
    EXPECT_EQ(r.confidence_summary, expected.confidence_note);
    EXPECT_EQ(r.word_count, expected.word_count);
    EXPECT_EQ(r.cited_item_ids, expected.referenced_item_ids);
    // Confidence comes from the store item (0.9), not from the narrator, and uncertainty from the
    // uncertainty manager's profile.
    EXPECT_DOUBLE_EQ(r.confidence, 0.9);
    EXPECT_DOUBLE_EQ(r.uncertainty, profile.uncertainty);
    // The percentage is truncated by the cast, not rounded, before the dominant type's name is
    // appended.
    EXPECT_EQ(r.uncertainty_summary,
              "Uncertainty: " + std::to_string(static_cast<long long>(profile.uncertainty * 100)) + "% " +
                  intelligence::uncertainty_type_to_string(profile.dominant_type));
    EXPECT_EQ(lens.build_why_narrative(id), narrator.narrate_knowledge(id, NarrativeDetail::BRIEF).text);
}

TEST_F(MirrorLensTest, HowNarratesTheChainWithTheProductOfItsConfidences) {
    wire();
    const auto a = add_item("first", 0.5);
    const auto b = add_item("second", 0.8, {a});
    const auto c = add_item("third", 0.9, {b});
    const auto chain = store.trace_provenance(c);
    // "How" narrates the chain at FULL detail, "origin" at STANDARD and build_how_narrative at
    // BRIEF.
    const auto expected = narrator.narrate_provenance(chain, NarrativeDetail::FULL);

    const ExplanationResponse r = lens.explain("how did you arrive at " + std::to_string(c));
    EXPECT_EQ(r.title, "How: " + expected.title);
    EXPECT_EQ(r.narrative, expected.text);
    // The chain confidence is the product of the three item confidences: 0.5 × 0.8 × 0.9 = 0.36,
    // shown as 36%.
    EXPECT_DOUBLE_EQ(r.confidence, 0.5 * 0.8 * 0.9);
    EXPECT_EQ(r.confidence_summary, "Chain confidence: 36%");
    EXPECT_EQ(r.word_count, expected.word_count);
    EXPECT_EQ(r.cited_item_ids, expected.referenced_item_ids);

    // "origin of" routes to PROVENANCE, which narrates the same chain as "how" but keeps the
    // narrator's title without the "How: " prefix.
    const ExplanationResponse p = lens.explain("origin of " + std::to_string(c));
    const auto standard = narrator.narrate_provenance(chain, NarrativeDetail::STANDARD);
    EXPECT_EQ(p.title, standard.title);
    EXPECT_EQ(p.narrative, standard.text);
    EXPECT_DOUBLE_EQ(p.confidence, 0.5 * 0.8 * 0.9);
    EXPECT_EQ(lens.build_how_narrative(c), narrator.narrate_provenance(chain, NarrativeDetail::BRIEF).text);
}

// An empty chain multiplies to 1; for an id nobody holds that must not read as
// full confidence.
TEST_F(MirrorLensTest, HowAndOriginOfAnUnknownIdClaimNoConfidence) {
    // An item exists, so the store is not empty; only id 777 is unknown.
    wire();
    add_item("first", 0.5);
    const ExplanationResponse how = lens.explain("how did you arrive at 777");
    EXPECT_EQ(how.query_text, "how item #777");
    EXPECT_EQ(how.title, "How: Provenance Chain");
    EXPECT_EQ(how.narrative, "No provenance chain found.");
    EXPECT_EQ(how.confidence_summary, "Nothing is known of item #777");
    EXPECT_EQ(how.confidence, 0.0);
    EXPECT_TRUE(how.cited_item_ids.empty());
    // The summary reaches the JSON unchanged as a string member.
    EXPECT_NE(how.to_json().find(R"("confidence_summary":"Nothing is known of item #777")"), std::string::npos);

    const ExplanationResponse origin = lens.explain("origin of 777");
    EXPECT_EQ(origin.narrative, "No provenance chain found.");
    EXPECT_EQ(origin.confidence, 0.0);
}

TEST_F(MirrorLensTest, ConfidenceListsTheHistoryWithOneDecimal) {
    wire();
    // Stored at 0.805, then updated to 0.6 with uncertainty 0.375, which gives a two-point history
    // labelled "initial" and "contradicted".
    const auto id = add_item("x", 0.805);
    store.update_confidence(id, 0.6, 0.375, "contradicted");

    const ExplanationResponse r = lens.explain("confidence of " + std::to_string(id));
    EXPECT_EQ(r.title, "Confidence: disk is full");
    EXPECT_EQ(r.narrative,
              "Confidence: 60.0%\nUncertainty: 37.5%\n\n"
              "Confidence history (2 points):\n  80.5% - initial\n  60.0% - contradicted\n");
    // The summary drops the decimal that the narrative's one-decimal lines keep.
    EXPECT_EQ(r.confidence_summary, "Current: 60%");
    EXPECT_DOUBLE_EQ(r.confidence, 0.6);
    // Newlines do not count as separators: the lines hold 1 + 1 + 3 + 4 + 4 = 13 spaces, two of
    // them leading in each history line, so 13 + 1 = 14 words.
    EXPECT_EQ(r.word_count, 14u);  // spaces plus one
}

TEST_F(MirrorLensTest, EvidenceCountsPiecesInSingularUpToOne) {
    wire();
    const auto e1 = add_item("cpu at 99", 0.7);
    const auto e2 = add_item("fan loud", 0.456);
    struct Case {
        std::vector<std::uint64_t> evidence;
        const char* narrative;
    };
    // Counts of 0 and 1 both read "piece"; only 2 reads "pieces". Percentages here are rounded, so
    // 0.456 shows as 46%.
    const Case cases[] = {
        {{}, "This item is supported by 0 piece of evidence:\n"},
        {{e1}, "This item is supported by 1 piece of evidence:\n  1. cpu at 99 (70% confidence)\n"},
        {{e1, e2},
         "This item is supported by 2 pieces of evidence:\n  1. cpu at 99 (70% confidence)\n"
         "  2. fan loud (46% confidence)\n"},
    };
    for (const Case& c : cases) {
        // A new item per case, so each case asks about its own id and evidence list.
        const auto id = add_item("hot", 0.9, c.evidence);
        SCOPED_TRACE(id);
        const ExplanationResponse r = lens.explain("what evidence supports " + std::to_string(id));
        EXPECT_EQ(r.title, "Evidence for: disk is full");
        EXPECT_EQ(r.narrative, c.narrative);
        // The evidence count equals the number of cited ids, including 0 for the empty list.
        EXPECT_EQ(r.evidence_count, c.evidence.size());
        EXPECT_DOUBLE_EQ(r.confidence, 0.9);
    }
}

TEST_F(MirrorLensTest, EntityCopiesTheNarratorsEntityNarrative) {
    wire();
    // A trait and a snapshot for entity 1 come before the expectation is built, so the narrator
    // and the lens narrate the same state.
    identity.derive_traits(1, {{"night owl", "schedule", 0.8}});
    identity.capture_snapshot(1);
    const auto expected = narrator.narrate_entity(1, NarrativeDetail::STANDARD);
    const ExplanationResponse r = lens.explain("identity:entity_1");
    EXPECT_EQ(r.title, expected.title);
    EXPECT_EQ(r.narrative, expected.text);
    EXPECT_EQ(r.word_count, expected.word_count);
}

TEST_F(MirrorLensTest, ForecastAndDecisionViews) {
    wire();
    intelligence::CausalForecast f;
    f.id = 3;
    f.description = "build fails again";
    f.basis = "three failures in a row";
    // Forecast percentages are truncated: 0.368, 0.068 and 0.668 show as 36%, 6% and 66%.
    f.confidence = 0.368;
    f.confidence_low = 0.068;
    f.confidence_high = 0.668;
    forecaster.set_cycle_forecasts({f});

    const ExplanationResponse fr = lens.explain("what do you predict about 3");
    // The title names the forecast's type, CHAIN_EXTENSION here, although the test never sets one.
    EXPECT_EQ(fr.title, "Forecast: CHAIN_EXTENSION");
    EXPECT_EQ(fr.narrative, "build fails again\n\nBasis: three failures in a row");
    EXPECT_EQ(fr.confidence_summary, "Confidence: 36% (range: 6% - 66%)");
    EXPECT_DOUBLE_EQ(fr.confidence, 0.368);
    // Two spaces in "build fails again" and five in "Basis: three failures in a row" make 7, plus
    // one gives 8; the blank line adds nothing.
    EXPECT_EQ(fr.word_count, 8u);

    intelligence::DecisionRecord d;
    d.type = intelligence::DecisionType::INVESTIGATION;
    d.action = "look closer";
    d.rationale = "odd spike";
    d.confidence_at_decision = 0.75;
    const auto did = decisions.record_decision(d);
    // The outcome and impact recorded here show up as "Outcome: NEGATIVE" and an impact with two
    // decimals, -0.50.
    decisions.evaluate(did, intelligence::Outcome::NEGATIVE, -0.5, "worse");

    const ExplanationResponse dr = lens.explain("the decision " + std::to_string(did));
    EXPECT_EQ(dr.title, "Decision: INVESTIGATION");
    EXPECT_EQ(dr.narrative, "Action: look closer\nRationale: odd spike\nOutcome: NEGATIVE\nImpact: -0.50");
    EXPECT_DOUBLE_EQ(dr.confidence, 0.75);
    // Spaces: two in the action line, two in the rationale line, one each in the outcome and
    // impact lines, which is 6 + 1 = 7.
    EXPECT_EQ(dr.word_count, 7u);

    // Ids nobody holds: the kind and short form only.
    for (const ExplanationResponse& r : {lens.explain_forecast(99), lens.explain_decision(99)}) {
        // Called directly, so no routing is involved; an empty narrative still counts as one word
        // by the spaces-plus-one rule.
        EXPECT_TRUE(r.title.empty());
        EXPECT_TRUE(r.narrative.empty());
        EXPECT_EQ(r.word_count, 1u);
    }
}

// Without collaborators every view keeps its kind, short form and time, and
// says only what the Parts let it say.
TEST_F(MirrorLensTest, ViewsWithoutCollaboratorsStayEmpty) {
    struct Case {
        const char* question;
        const char* query_text;
        const char* title;
        const char* narrative;
        std::uint64_t word_count;
    };
    // Only WHY fills in a title and text without a narrator; HOW and entity leave the word count
    // at 0, while the other views report 1 for their empty narrative.
    const Case cases[] = {
        {"why 4", "why item #4", "No narrator available", "Evidence narrator not initialized.", 0},
        {"how 4", "how item #4", "", "", 0},
        {"confidence 4", "confidence for item #4", "", "", 1},
        {"evidence 4", "evidence for item #4", "", "", 1},
        {"origin 4", "provenance for item #4", "", "", 1},
        {"predict 4", "forecast #4", "", "", 1},
        {"decision 4", "decision #4", "", "", 1},
        {"entity 4", "entity #4", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        const ExplanationResponse r = lens.explain(c.question);
        EXPECT_EQ(r.query_text, c.query_text);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.narrative, c.narrative);
        EXPECT_EQ(r.word_count, c.word_count);
        EXPECT_EQ(r.confidence, 0.0);
        EXPECT_EQ(r.generated_at_ns, clock.monotonic_ns());
    }
    // The direct builders have their own fallback texts, and the diagram without a store is an
    // empty string.
    EXPECT_EQ(lens.build_why_narrative(4), "No narrator available to explain this item.");
    EXPECT_EQ(lens.build_how_narrative(4), "No provenance data available for this item.");
    EXPECT_EQ(lens.render_provenance_svg(4), "");
}

TEST(MirrorLensJson, MembersInOrderWithEscapingAndFiniteNumbers) {
    ExplanationResponse r;
    r.type = ExplainQuery::EVIDENCE;
    r.query_text = "say \"hi\"\nnow";
    r.title = "t\\";
    r.narrative = "a\tb";
    r.confidence_summary = "c";
    r.uncertainty_summary = "u";
    r.confidence = 0.12345;
    r.uncertainty = 1.0;
    r.evidence_count = 2;
    r.word_count = 3;
    // The largest 64-bit value is printed in full, with no rounding through a double.
    r.generated_at_ns = 18446744073709551615ULL;
    EXPECT_EQ(r.to_json(),
              "{\"query_type\":\"EVIDENCE\",\"query_text\":\"say \\\"hi\\\"\\nnow\",\"title\":\"t\\\\\","
              "\"narrative\":\"a\\tb\",\"confidence_summary\":\"c\",\"uncertainty_summary\":\"u\","
              "\"evidence_summary\":\"\",\"confidence\":0.123,\"uncertainty\":1.000,\"evidence_count\":2,"
              "\"word_count\":3,\"generated_at_ns\":18446744073709551615}");

    // NaN and both infinities come out as 0.000, so the output stays valid JSON.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        r.confidence = bad;
        r.uncertainty = bad;
        const std::string json = r.to_json();
        EXPECT_NE(json.find("\"confidence\":0.000,\"uncertainty\":0.000,"), std::string::npos) << json;
    }
    EXPECT_STREQ(explain_query_to_string(ExplainQuery::WHAT_IF), "WHAT_IF");
    // A value outside the enumerators maps to "UNKNOWN".
    EXPECT_STREQ(explain_query_to_string(static_cast<ExplainQuery>(10)), "UNKNOWN");
}

// The shared part after each opening svg tag: font, and the arrowhead marker the connecting lines
// refer to.
constexpr const char* kSvgHead =
    "style=\"font-family:IBM Plex Mono,monospace;font-size:11px;\"><defs><marker id=\"arrow\" markerWidth=\"8\" "
    "markerHeight=\"6\" refX=\"8\" refY=\"3\" orient=\"auto\"><polygon points=\"0 0, 8 3, 0 6\" fill=\"#666\"/>"
    "</marker></defs>";

TEST_F(MirrorLensTest, ProvenanceDiagramOfOneItem) {
    wire();
    const auto id = add_item("cpu hot", 0.9);
    // One box 140 wide at x = 20 makes the picture 180 wide; the text is centred at x = 90; the
    // overall line sits below the box at y = 96.
    EXPECT_EQ(lens.render_provenance_svg(id),
              std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"180\" height=\"100\" "
                          "viewBox=\"0 0 180 100\" ") +
                  kSvgHead +
                  "<rect x=\"20\" y=\"20\" width=\"140\" height=\"60\" rx=\"6\" fill=\"#1a3a2a\" stroke=\"#4ade80\" "
                  "stroke-width=\"1.5\"/>"
                  "<text x=\"90\" y=\"36\" text-anchor=\"middle\" fill=\"#aaa\" font-size=\"9\">collector</text>"
                  "<text x=\"90\" y=\"54\" text-anchor=\"middle\" fill=\"#ddd\" font-size=\"11\">cpu hot</text>"
                  "<text x=\"90\" y=\"70\" text-anchor=\"middle\" fill=\"#4ade80\" font-size=\"10\" "
                  "font-weight=\"bold\">90%</text>"
                  "<text x=\"20\" y=\"96\" fill=\"#888\" font-size=\"10\">Overall: 90% confidence</text></svg>");
    // An id the store does not hold draws nothing.
    EXPECT_EQ(lens.render_provenance_svg(id + 100), "");
}

// Colours at the thresholds, descriptions at the cutting length, and markup
// in a description drawn as text.
TEST_F(MirrorLensTest, ProvenanceDiagramOfThreeItems) {
    wire();
    // An 18-byte description is drawn whole and a 19-byte one is cut to 16 bytes plus "..".
    // Confidences 0.5 and 0.49 fall on either side of the yellow/red boundary.
    const auto a = add_item("abcdefghijklmnopqr", 0.8);
    const auto b = add_item("abcdefghijklmnopqrs", 0.5, {a}, ProvenanceSource::INFERENCE_ENGINE);
    const auto c = add_item("<b>bold</b> & co", 0.49, {b}, ProvenanceSource::USER_FEEDBACK);
    // Boxes step 180 to the right (x = 20, 200, 380), so three make 540; arrows run from 2 past
    // one box to 2 before the next. The overall 0.8 × 0.5 × 0.49 = 0.196 shows as 20%.
    EXPECT_EQ(
        lens.render_provenance_svg(c),
        std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"540\" height=\"100\" viewBox=\"0 0 540 100\" ") +
            kSvgHead +
            "<rect x=\"20\" y=\"20\" width=\"140\" height=\"60\" rx=\"6\" fill=\"#1a3a2a\" stroke=\"#4ade80\" "
            "stroke-width=\"1.5\"/>"
            "<text x=\"90\" y=\"36\" text-anchor=\"middle\" fill=\"#aaa\" font-size=\"9\">collector</text>"
            "<text x=\"90\" y=\"54\" text-anchor=\"middle\" fill=\"#ddd\" font-size=\"11\">abcdefghijklmnopqr</text>"
            "<text x=\"90\" y=\"70\" text-anchor=\"middle\" fill=\"#4ade80\" font-size=\"10\" "
            "font-weight=\"bold\">80%</text>"
            "<line x1=\"162\" y1=\"50\" x2=\"198\" y2=\"50\" stroke=\"#666\" stroke-width=\"1.5\" "
            "marker-end=\"url(#arrow)\"/>"
            "<rect x=\"200\" y=\"20\" width=\"140\" height=\"60\" rx=\"6\" fill=\"#3a3a1a\" stroke=\"#facc15\" "
            "stroke-width=\"1.5\"/>"
            "<text x=\"270\" y=\"36\" text-anchor=\"middle\" fill=\"#aaa\" font-size=\"9\">inference_engine</text>"
            "<text x=\"270\" y=\"54\" text-anchor=\"middle\" fill=\"#ddd\" font-size=\"11\">abcdefghijklmnop..</text>"
            "<text x=\"270\" y=\"70\" text-anchor=\"middle\" fill=\"#facc15\" font-size=\"10\" "
            "font-weight=\"bold\">50%</text>"
            "<line x1=\"342\" y1=\"50\" x2=\"378\" y2=\"50\" stroke=\"#666\" stroke-width=\"1.5\" "
            "marker-end=\"url(#arrow)\"/>"
            "<rect x=\"380\" y=\"20\" width=\"140\" height=\"60\" rx=\"6\" fill=\"#3a1a1a\" stroke=\"#f87171\" "
            "stroke-width=\"1.5\"/>"
            "<text x=\"450\" y=\"36\" text-anchor=\"middle\" fill=\"#aaa\" font-size=\"9\">user_feedback</text>"
            "<text x=\"450\" y=\"54\" text-anchor=\"middle\" fill=\"#ddd\" font-size=\"11\">&lt;b&gt;bold&lt;/b&gt; "
            "&amp; co</text>"
            "<text x=\"450\" y=\"70\" text-anchor=\"middle\" fill=\"#f87171\" font-size=\"10\" "
            "font-weight=\"bold\">49%</text>"
            "<text x=\"20\" y=\"96\" fill=\"#888\" font-size=\"10\">Overall: 20% confidence</text></svg>");
}

// A cut never splits a UTF-8 character, and bytes XML cannot carry are
// replaced, so the browser never refuses the picture.
TEST_F(MirrorLensTest, ProvenanceDiagramKeepsTextWellFormed) {
    wire();
    struct Case {
        const char* description;
        const char* drawn;
    };
    // Cutting at 16 bytes: "a" plus seven é is 15 bytes, and byte 16 opens the eighth é, so the
    // cut moves back to 15; likewise the € beginning at byte 16. A control byte and an invalid
    // byte each become U+FFFD (EF BF BD).
    const Case cases[] = {
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",  // 18 bytes: whole
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",  // byte 16 inside an é
         "a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.."},
        {"abcdefghijklmno\xe2\x82\xac!!!",  // a 3-byte € across the cut
         "abcdefghijklmno.."},
        {"bell\x07 and \xff", "bell\xef\xbf\xbd and \xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drawn);
        // Each description is a new item at 0.9, so only the drawn text differs between cases.
        const auto id = add_item(c.description, 0.9);
        const std::string svg = lens.render_provenance_svg(id);
        EXPECT_NE(svg.find(std::string("font-size=\"11\">") + c.drawn + "</text>"), std::string::npos) << svg;
    }
}

TEST_F(MirrorLensTest, StatusFiguresAndSummary) {
    // An unwired lens reports zeros everywhere, and its summary is only the heading line.
    const LensHealth none = lens.get_system_health();
    EXPECT_EQ(none.knowledge_items + none.identity_traits + none.decisions_made + none.forecasts_active +
                  none.meta_events,
              0u);
    EXPECT_EQ(none.overall_confidence, 0.0);
    EXPECT_EQ(none.learning_effectiveness, 0.0);
    EXPECT_EQ(lens.get_dashboard_summary(), "Velmor System Status:\n");

    wire();
    add_item("a", 0.6);
    add_item("b", 0.8);
    identity.derive_traits(1, {{"night owl", "schedule", 0.8}, {"tidy", "habit", 0.6}});
    intelligence::DecisionRecord d;
    // Two decisions are recorded and only the first is evaluated, giving "2 recorded, 1
    // evaluated".
    decisions.evaluate(decisions.record_decision(d), intelligence::Outcome::POSITIVE, 0.2, "ok");
    decisions.record_decision(d);
    intelligence::CausalForecast f;
    f.id = 1;
    f.confidence = 0.5;
    forecaster.set_cycle_forecasts({f});
    meta.record_event({});

    const LensHealth h = lens.get_system_health();
    EXPECT_EQ(h.knowledge_items, 2u);
    EXPECT_EQ(h.identity_traits, identity.get_trait_count());
    EXPECT_EQ(h.decisions_made, 2u);
    EXPECT_EQ(h.forecasts_active, 1u);
    EXPECT_EQ(h.meta_events, 1u);
    // The mean of the two item confidences: (0.6 + 0.8) / 2 = 0.7, shown as 70%.
    EXPECT_DOUBLE_EQ(h.overall_confidence, 0.7);
    EXPECT_DOUBLE_EQ(h.learning_effectiveness, meta.get_learning_effectiveness());
    // Entity and trait counts are taken from the identity model rather than hard-coded.
    EXPECT_EQ(lens.get_dashboard_summary(),
              "Velmor System Status:\n  Knowledge: 2 items, 70% avg confidence\n  Identity: " +
                  std::to_string(identity.get_entity_count()) + " entities, " +
                  std::to_string(identity.get_trait_count()) +
                  " traits\n  Decisions: 2 recorded, 1 evaluated\n  Forecasts: 1 active\n"
                  "  Meta-learning: 1 events, effectiveness 50%\n");
}

}  // namespace mirror_lens_test
}  // namespace velmor::web
