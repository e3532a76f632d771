// The shared records: their text names, the natural key and the one-line JSON
// form of an explained result, which must always parse.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "intelligence/knowledge/engine_output.h"
#include "intelligence/knowledge/knowledge_item.h"

namespace velmor::intelligence {
namespace {

TEST(KnowledgeItemNames, SourcesAndTypesByValue) {
    // The names follow the enum's numeric order 0 to 13.
    const char* sources[] = {"collector",        "observation",    "inference_engine",     "attention_engine",
                             "memory_engine",    "reasoning_engine", "investigation_engine", "learning_engine",
                             "prediction_engine", "belief_engine",  "world_model",          "user_feedback",
                             "connector",        "ai_agent"};
    for (std::uint32_t v = 0; v < 14; ++v) {
        EXPECT_STREQ(provenance_source_to_string(static_cast<ProvenanceSource>(v)), sources[v]) << v;
    }
    // Any value outside 0 to 13 maps to lowercase unknown, while the type names below fall back to
    // uppercase UNKNOWN.
    for (std::uint32_t v : {14u, 15u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(provenance_source_to_string(static_cast<ProvenanceSource>(v)), "unknown") << v;
    }
    const char* types[] = {"FACT", "BELIEF", "PATTERN", "OBSERVATION", "INFERENCE", "USER_CLAIM"};
    for (std::uint8_t v = 0; v < 6; ++v) {
        EXPECT_STREQ(knowledge_type_to_string(static_cast<KnowledgeItem::Type>(v)), types[v]) << int(v);
    }
    for (std::uint8_t v : {6, 255}) {
        EXPECT_STREQ(knowledge_type_to_string(static_cast<KnowledgeItem::Type>(v)), "UNKNOWN") << int(v);
    }
}

TEST(KnowledgeItemNames, NaturalKeyTakesThePartsAsTheyAre) {
    struct Case {
        const char* subject;
        const char* predicate;
        const char* object;
        const char* key;
    };
    // The three parts are joined with "|" exactly as given, keeping spaces and case and without
    // escaping a "|" inside a part.
    const Case cases[] = {
        {"vim", "edits", "main.cpp", "vim|edits|main.cpp"},
        {"", "", "", "||"},
        {" Vim ", "Edits", "x", " Vim |Edits|x"},
        {"a|b", "c", "d", "a|b|c|d"},
        {"a", "b|c", "d", "a|b|c|d"},  // shares the key of the case above
    };
    for (const auto& c : cases) {
        KnowledgeItem item;
        item.subject = c.subject;
        item.predicate = c.predicate;
        item.object = c.object;
        EXPECT_EQ(item.get_natural_key(), c.key);
    }
}

TEST(EngineOutputJson, DefaultOutput) {
    // A default output still writes every key in fixed order; source 0 is written as collector,
    // and whole numbers appear without a decimal point.
    EXPECT_EQ(EngineOutput{}.to_json(),
              "{\"result_type\":\"\",\"result\":\"\",\"confidence\":0,\"uncertainty_bounds\":[0,0],"
              "\"evidence\":[],\"alternatives\":[],\"provenance\":{\"id\":0,\"source\":\"collector\","
              "\"source_id\":\"\",\"timestamp_ns\":0},\"reasoning_steps\":\"\"}");
}

TEST(EngineOutputJson, EveryFieldNumbersAndEscapes) {
    EngineOutput out;
    out.result_type = "belief_explanation";
    out.result = "said \"hi\"\nthen left";
    out.confidence = 0.85;
    out.uncertainty_bounds = {0.1234567, 1.0};
    // The trailing brace-initialised member of each evidence entry is not written to the JSON.
    out.evidence.push_back({7, "edge 7", 0.00001, 1.0, {}});
    out.evidence.push_back({8, "tab\there", 123456789.0, 0.5, {}});
    out.alternatives.push_back({"other", 0.25});
    out.provenance.id = 18446744073709551615ULL;
    out.provenance.source = ProvenanceSource::BELIEF_ENGINE;
    out.provenance.source_id = "temporal_graph";
    out.provenance.timestamp_ns = 1700000000000000001ULL;
    // The provenance description and evidence ids are set but left out of the output.
    out.provenance.description = "not written";
    out.provenance.evidence_ids = {1, 2};
    out.reasoning_steps = "1. a\\b";
    const std::string text = out.to_json();
    // Doubles are written with six significant digits, so 0.1234567 becomes 0.123457 and
    // 123456789.0 becomes 1.23457e+08; the largest uint64 value is written in full; quotes,
    // newline, tab and backslash are escaped.
    EXPECT_EQ(text,
              "{\"result_type\":\"belief_explanation\",\"result\":\"said \\\"hi\\\"\\nthen left\","
              "\"confidence\":0.85,\"uncertainty_bounds\":[0.123457,1],"
              "\"evidence\":[{\"id\":7,\"description\":\"edge 7\",\"relevance\":1e-05,\"confidence\":1},"
              "{\"id\":8,\"description\":\"tab\\there\",\"relevance\":1.23457e+08,\"confidence\":0.5}],"
              "\"alternatives\":[{\"description\":\"other\",\"confidence\":0.25}],"
              "\"provenance\":{\"id\":18446744073709551615,\"source\":\"belief_engine\","
              "\"source_id\":\"temporal_graph\",\"timestamp_ns\":1700000000000000001},"
              "\"reasoning_steps\":\"1. a\\\\b\"}");
    // Parsing the text back returns the original string, with its escapes undone.
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["result"], "said \"hi\"\nthen left");
}

TEST(EngineOutputJson, NonFiniteNumbersAndBadUtf8StillParse) {
    EngineOutput out;
    out.result = "caf\xC3\xA9 \xFF";
    out.confidence = std::numeric_limits<double>::quiet_NaN();
    out.uncertainty_bounds = {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    out.alternatives.push_back({"x", std::nan("")});
    const std::string text = out.to_json();
    // NaN and both infinities have no JSON form, so each is written as 0.
    EXPECT_NE(text.find("\"confidence\":0,\"uncertainty_bounds\":[0,0]"), std::string::npos) << text;
    const auto doc = nlohmann::json::parse(text);  // throws on invalid JSON or UTF-8
    EXPECT_EQ(doc["alternatives"][0]["confidence"], 0);
    // The valid two-byte sequence is kept, and the lone 0xFF byte becomes the replacement
    // character U+FFFD.
    EXPECT_EQ(doc["result"], "caf\xC3\xA9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmor::intelligence
