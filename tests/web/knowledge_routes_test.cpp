// The knowledge routes: list filters and the free-text search (matched over
// the whole store before the limit cuts), one item, its confidence history
// and its provenance chain, and the id errors.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "web/record_routes_fixture.h"

namespace velmor::web {
namespace {

using namespace velmor::web::testing;
using intelligence::KnowledgeItem;
using nlohmann::json;

// listed narrows RecordRoutes::listed to the "items" array these replies use.
class KnowledgeRoutes : public ::testing::Test, public RecordRoutes {
protected:
    std::vector<std::uint64_t> listed(const std::string& path) { return RecordRoutes::listed(path, "items"); }
};

TEST_F(KnowledgeRoutes, WithoutAStoreEveryRequestSaysSo) {
    // Every route, even one with a bad id, gives the same offline body, so the store is checked
    // before the id is read.
    handler.knowledge_store = nullptr;
    const std::string offline = R"({"status":"error","message":"knowledge store offline"})";
    for (const char* path : {"/api/v1/knowledge", "/api/v1/knowledge/search?q=x", "/api/v1/knowledge/1/history",
                             "/api/v1/knowledge/abc"}) {
        EXPECT_EQ(get(path), offline) << path;
    }
}

TEST_F(KnowledgeRoutes, ListFiltersAndSearch) {
    KnowledgeItem cursor;
    cursor.subject = "Cursor";
    cursor.predicate = "edits";
    cursor.object = "main.rs";
    cursor.confidence = 0.9;
    knowledge.store(cursor);  // 1
    KnowledgeItem mention;
    mention.type = KnowledgeItem::Type::PATTERN;
    mention.subject = "Terminal";
    mention.description = "Opened after CURSOR";
    mention.confidence = 0.6;
    knowledge.store(mention);  // 2
    item("Mail", 0.2, KnowledgeItem::Type::BELIEF);  // 3
    // Fillers, then two late matches the default limit would have cut off
    // before a search saw them.
    for (int i = 0; i < 60; ++i) item("filler" + std::to_string(i), 0.5);  // 4..63
    // Ids are given in storage order from 1, so the fillers take 4 to 63, Zebra 64 and the
    // crossing 65.
    const std::uint64_t zebra = item("Zebra", 0.5);                        // 64
    item("a zebra crossing", 0.5);                                          // 65

    // Both ends are included: range(1, 50) holds 50 ids.
    const auto range = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint64_t> ids;
        for (std::uint64_t i = from; i <= to; ++i) ids.push_back(i);
        return ids;
    };
    // Worked rows: the default limit is 50, and a non-numeric limit falls back to it; type=258
    // matches type 2, as 258 mod 256 = 2; min_confidence=0.55 keeps 0.9 and 0.6; the search
    // matches subject, predicate or description in any case, while the subject filter is exact.
    struct Case {
        const char* path;
        std::vector<std::uint64_t> ids;
    } cases[] = {
        {"/api/v1/knowledge", range(1, 50)},
        {"/api/v1/knowledge/search", range(1, 50)},
        {"/api/v1/knowledge?limit=abc", range(1, 50)},
        {"/api/v1/knowledge?limit=3", {1, 2, 3}},
        {"/api/v1/knowledge?type=2", {2}},
        {"/api/v1/knowledge?type=258", {2}},  // the low eight bits
        {"/api/v1/knowledge?type=1&limit=9", {3}},
        {"/api/v1/knowledge?min_confidence=0.55&limit=9", {1, 2}},
        {"/api/v1/knowledge?min_confidence=1e999&limit=3", {1, 2, 3}},  // overflow: no filter
        {"/api/v1/knowledge?subject=Mail", {3}},
        {"/api/v1/knowledge?subject=mail", {}},  // the subject is exact
        {"/api/v1/knowledge/search?q=cursor", {1, 2}},
        {"/api/v1/knowledge/search?q=CuRsOr&type=2", {2}},
        {"/api/v1/knowledge/search?q=zebra", {zebra, zebra + 1}},
        {"/api/v1/knowledge/search?q=ZEBRA&limit=1", {zebra}},
        {"/api/v1/knowledge?q=edits", {1}},  // the predicate
        {"/api/v1/knowledge?q=nothing", {}},
        {"/api/v1/knowledge?q=&limit=2", {1, 2}},  // empty: no search
    };
    // Whole vectors are compared, so the order matters too: results come in id order.
    for (const Case& c : cases) EXPECT_EQ(listed(c.path), c.ids) << c.path;

    // List shape of one item: confidence and uncertainty with three decimals, created_at_ns from
    // the manual clock, and only a count of the evidence.
    EXPECT_EQ(get("/api/v1/knowledge?type=2"),
              "{\"status\":\"ok\",\"count\":1,\"items\":[{\"id\":2,\"type\":2,\"subject\":\"Terminal\",\"predicate\":"
              "\"\",\"object\":\"\",\"description\":\"Opened after CURSOR\",\"confidence\":0.600,\"uncertainty\":"
              "0.000,\"created_at_ns\":" +
                  std::to_string(clock.now_ns()) + ",\"evidence_count\":0}]}");
}

TEST_F(KnowledgeRoutes, ItemHistoryAndProvenance) {
    const std::uint64_t root = item("disk", 0.9);
    KnowledgeItem derived;
    derived.subject = "build \"slow\"";
    derived.predicate = "because";
    derived.object = "disk";
    derived.confidence = 0.6;
    derived.uncertainty = 0.25;
    derived.evidence_ids = {root};
    derived.provenance.source = intelligence::ProvenanceSource::REASONING_ENGINE;
    derived.provenance.source_id = "r-1";
    // store returns the new id, 2 here.
    const std::uint64_t id = knowledge.store(derived);
    const std::string created = std::to_string(clock.now_ns());

    // The single-item shape lists the evidence ids and the provenance, with the source as a
    // number.
    EXPECT_EQ(get("/api/v1/knowledge/" + std::to_string(id)),
              "{\"status\":\"ok\",\"item\":{\"id\":2,\"type\":0,\"subject\":\"build \\\"slow\\\"\",\"predicate\":"
              "\"because\",\"object\":\"disk\",\"description\":\"\",\"confidence\":0.600,\"uncertainty\":0.250,"
              "\"created_at_ns\":" + created + ",\"evidence_ids\":[1],\"provenance_source\":5,"
              "\"provenance_source_id\":\"r-1\"}}");
    // Anything after the id, whether a sub-path other than history or provenance or trailing
    // letters, still shows the item.
    EXPECT_EQ(get("/api/v1/knowledge/2/other"), get("/api/v1/knowledge/2"));
    EXPECT_EQ(get("/api/v1/knowledge/2abc"), get("/api/v1/knowledge/2"));

    // The clock moves 5 ns so that the update's timestamp differs from the creation time.
    clock.advance_ns(5);
    knowledge.update_confidence(id, 0.7, 0.3, "seen \"again\"");
    // History begins with the "initial" entry written by store, then one entry per update with its
    // reason, escaped.
    EXPECT_EQ(get("/api/v1/knowledge/2/history"),
              "{\"status\":\"ok\",\"history\":[{\"confidence\":0.600,\"uncertainty\":0.250,\"timestamp_ns\":" +
                  created + ",\"reason\":\"initial\"},{\"confidence\":0.700,\"uncertainty\":0.300,\"timestamp_ns\":" +
                  std::to_string(clock.now_ns()) + ",\"reason\":\"seen \\\"again\\\"\"}]}");

    const json chain = json::parse(get("/api/v1/knowledge/2/provenance"))["chain"];
    const auto traced = knowledge.trace_provenance(id);
    // Two nodes, the root first and the derived item last.
    EXPECT_EQ(chain["chain_length"], 2);
    EXPECT_EQ(chain["narrative"], traced.narrative);
    EXPECT_EQ(chain["nodes"][0]["item_id"], root);
    // The root, stored through item(), is labelled collector.
    EXPECT_EQ(chain["nodes"][0]["source_label"], "collector");
    EXPECT_EQ(chain["nodes"][1]["item_id"], id);
    EXPECT_EQ(chain["nodes"][1]["description"], "build \"slow\" because disk");
    EXPECT_NE(get("/api/v1/knowledge/2/provenance")
                  .find("{\"status\":\"ok\",\"chain\":{\"overall_confidence\":0.630,\"chain_length\":2,"),
              std::string::npos);

    // A non-numeric id, or one too large for 64 bits, is invalid; a well-formed id without an item
    // is not found, on all three routes.
    const std::string invalid = R"({"status":"error","message":"invalid item id"})";
    const std::string missing = R"({"status":"error","message":"item not found"})";
    struct Case {
        const char* path;
        const std::string& answer;
    } cases[] = {
        {"/api/v1/knowledge/abc", invalid},
        {"/api/v1/knowledge/abc/history", invalid},
        {"/api/v1/knowledge/99999999999999999999", invalid},
        {"/api/v1/knowledge/42", missing},
        {"/api/v1/knowledge/42/history", missing},
        {"/api/v1/knowledge/42/provenance", missing},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.path), c.answer) << c.path;
}

}  // namespace
}  // namespace velmor::web
