// The graph pages, statistics, metrics and the entity and edge histories over
// a small real graph on a manual clock: the page window read from the query
// string, the edge object, the edge filter, the bounded wait for a busy graph
// and the refusals of the history routes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"
#include "query/metrics_collector.h"
#include "support/manual_clock.h"
#include "web/graph_json.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web::graph_routes_test {

using nlohmann::json;

TEST(GraphParsePage, QueryStringToWindow) {
    struct Case {
        const char* query;
        std::uint32_t offset, limit;
    } cases[] = {
        {"", 0, 100},
        {"?limit=&offset=", 0, 100},
        {"?limit=900", 0, 500},
        {"?limit=500", 0, 500},
        {"?limit=-5", 0, 1},
        {"?limit=0", 0, 1},
        {"?limit=1", 0, 1},
        {"?limit=abc", 0, 100},
        {"?limit=12abc", 0, 12},
        {"?limit=+7", 0, 7},
        {"?limit=+-7", 0, 100},
        {"?limit=-", 0, 100},
        {"?limit=2147483648", 0, 100},  // past 32 bits: not a number
        {"?limit=99999999999999999999999", 0, 100},
        {"?offset=-3", 0, 100},
        {"?offset=250&limit=20", 250, 20},
        {"?offset=2147483647", 2147483647, 100},
        {"?offset=2147483648", 0, 100},
        {"?offset=99999999999999999999999&limit=3", 0, 3},
        {"?offset=x7", 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Each case runs parse_page with a default limit of 100 and a cap of 500, and the table
        // sets the rules. An empty or non-numeric value keeps the default, and a limit over 500 is
        // cut to 500. A zero or negative limit becomes 1, digits are read up to the first other
        // character ("12abc" gives 12), and a single plus sign is accepted. Any value past
        // 2147483647 falls back to the default, both for offset (to 0) and for limit (to 100).
        const detail::Page page = detail::parse_page(std::string("/api/v1/graph") + c.query, 100, 500);
        EXPECT_EQ(page.offset, c.offset);
        EXPECT_EQ(page.limit, c.limit);
    }
}

// The expected text fixes the member order and the escaping. The quote and newline in
// source_backend come out as \" and \n, and the backslash in the claim id is doubled. The float
// 0.4f is written as 0.4, in a short form rather than its widened double value.
TEST(GraphEdgeJson, MembersInOrder) {
    CausalEdge e;
    e.id = 7;
    e.src_id = 11;
    e.dst_id = 12;
    e.type = EdgeType::FEEDS;
    e.start_ts = 1000;
    e.end_ts = 0;
    e.metadata = 42;
    e.evidence_grade = EvidenceGrade::L1;
    e.source_backend = "proc\"fs\n";
    e.unclaimed = true;
    e.confidence = 0.4f;
    e.attributed_claim_id = "claim\\1";
    EXPECT_EQ(detail::edge_json_object(e),
              R"({"id":7,"src_id":11,"dst_id":12,"type":"FEEDS","start_ts":1000,"end_ts":0,"metadata":42,)"
              R"("evidence_grade":"L1","source_backend":"proc\"fs\n","unclaimed":true,"confidence":0.4,)"
              R"("attributed_claim_id":"claim\\1"})");

    // Bytes a file or an import may leave: kept as read, written as the
    // nearest name; no claim, no member.
    e.type = static_cast<EdgeType>(9);
    // With an out-of-range type and grade in place, the second expected object shows both being
    // written as names, "UNKNOWN" and "L3", instead of their raw numbers.
    e.evidence_grade = static_cast<EvidenceGrade>(7);
    // An empty claim id drops the attributed_claim_id member entirely, so the second object ends
    // right after confidence.
    e.attributed_claim_id.clear();
    e.unclaimed = false;
    // One third as a float is written as 0.333333, which is six significant digits.
    e.confidence = 1.0f / 3.0f;
    e.end_ts = 2000;
    EXPECT_EQ(detail::edge_json_object(e),
              R"({"id":7,"src_id":11,"dst_id":12,"type":"UNKNOWN","start_ts":1000,"end_ts":2000,"metadata":42,)"
              R"("evidence_grade":"L3","source_backend":"proc\"fs\n","unclaimed":false,"confidence":0.333333})");
    // L4 is written under its own name, so the "L3" above comes from the out-of-range value and
    // not from a ceiling at L3.
    e.evidence_grade = EvidenceGrade::L4;
    EXPECT_NE(detail::edge_json_object(e).find(R"("evidence_grade":"L4")"), std::string::npos);
}

// Builds a handler that is given only the graph and the manual clock. Its sleep_for is swapped for
// a hook that counts each wait and moves the clock forward by the requested time, so the handler's
// deadlines expire without real time passing. The on_sleep hook lets a test act between two waits.
class GraphRoutes : public ::testing::Test {
protected:
    GraphRoutes() {
        // Only the second constructor argument is set; every other collaborator is null and both
        // strings are empty.
        handler = std::make_unique<WebHandler>(nullptr, &graph, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, std::string(), std::string());
        handler->set_clock(clock);
        handler->sleep_for = [this](std::chrono::milliseconds d) {
            ++sleeps;
            clock.advance_ns(static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count()));
            // on_sleep runs after the clock has moved and the count has grown, so a hook that
            // checks sleeps sees the number of the current wait.
            if (on_sleep) on_sleep();
        };
    }

    // Holds graph.mutex exclusively, the way a writer would. The birth time is 1000 + pid, so pid
    // 10 is born at 1010, which the node-object test relies on. The kind is set on the entry after
    // it is created.
    std::uint64_t entity(std::uint32_t pid, const std::string& name, EntityKind kind = EntityKind::PROCESS) {
        std::unique_lock lock(graph.mutex);
        Entity& e = graph.get_or_create_entity(pid, name, 1000 + pid);
        e.type = kind;
        return e.id;
    }
    // Adds one edge under the writer lock. The key argument goes into metadata, and end 0 leaves
    // the edge open.
    std::uint64_t edge(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t start, std::uint64_t end,
                       std::uint64_t key) {
        std::unique_lock lock(graph.mutex);
        CausalEdge e;
        e.src_id = src;
        e.dst_id = dst;
        e.type = type;
        e.start_ts = start;
        e.end_ts = end;
        e.metadata = key;
        graph.add_edge(e);
        return e.id;
    }
    // n entities and m edges among them, each edge on a key of its own.
    void fill(std::uint32_t n, std::uint32_t m) {
        // Edge i runs from entity i mod n to entity (i+1) mod n, starts at 100+i and stays open.
        // For example, with n=4 and m=9, edges 4 to 8 wrap around the ring, so entity 0 sends
        // three edges.
        std::vector<std::uint64_t> ids;
        for (std::uint32_t pid = 1; pid <= n; ++pid) ids.push_back(entity(pid, "p" + std::to_string(pid)));
        for (std::uint32_t i = 0; i < m; ++i) {
            edge(ids[i % n], ids[(i + 1) % n], EdgeType::BLOCKS, 100 + i, 0, i + 1);
        }
    }

    WebResponse get(const std::string& path) {
        return handler->handle_request(velmor::testing::local_request("GET", path));
    }
    // Checks for status 200 and a JSON content type. It parses with exceptions off, so an
    // unparseable body yields a discarded value and the later checks fail instead of the test
    // throwing.
    json get_json(const std::string& path) {
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "application/json");
        return json::parse(r.body, nullptr, false);
    }

    velmor::testing::ManualClock clock;
    // The members are declared in the order clock, graph, handler, so each is built before the
    // member that uses it. The graph reads the same manual clock.
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    std::unique_ptr<WebHandler> handler;
    int sleeps = 0;
    // Called from the sleep hook when set. It must be cleared before anything it captures by
    // reference goes out of scope.
    std::function<void()> on_sleep;
};

TEST_F(GraphRoutes, PagesAndTheirCounts) {
    // The table below traces the counts. At offset 100 with limit 900, the limit is capped to 500,
    // which leaves 150-100=50 nodes and 400-100=300 edges, with nothing more. At offset 149 on the
    // nodes route, the edge window 149 to 249 stays below 400, so has_more_edges is still true
    // even though no edge is written.
    fill(150, 400);
    struct Case {
        const char* path;
        std::size_t nodes, edges;
        bool has_edges_member;
        const char* pagination;
    } cases[] = {
        {"/api/v1/graph", 100, 100, true,
         R"({"offset":0,"limit":100,"total_nodes":150,"total_edges":400,"has_more_nodes":true,"has_more_edges":true})"},
        {"/api/v1/graph?offset=200&limit=100", 0, 100, true,
         R"({"offset":200,"limit":100,"total_nodes":150,"total_edges":400,"has_more_nodes":false,"has_more_edges":true})"},
        {"/api/v1/graph?offset=100&limit=900", 50, 300, true,
         R"({"offset":100,"limit":500,"total_nodes":150,"total_edges":400,"has_more_nodes":false,"has_more_edges":false})"},
        {"/api/v1/graph?offset=5000", 0, 0, true,
         R"({"offset":5000,"limit":100,"total_nodes":150,"total_edges":400,"has_more_nodes":false,"has_more_edges":false})"},
        {"/api/v1/graph/nodes?limit=0", 1, 0, false,
         R"({"offset":0,"limit":1,"total_nodes":150,"total_edges":400,"has_more_nodes":true,"has_more_edges":true})"},
        {"/api/v1/graph/nodes?offset=149", 1, 0, false,
         R"({"offset":149,"limit":100,"total_nodes":150,"total_edges":400,"has_more_nodes":false,"has_more_edges":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        json doc = get_json(c.path);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc["status"], "ok");
        EXPECT_EQ(doc["nodes"].size(), c.nodes);
        // The nodes route leaves out the edges member; the full graph route always writes it, even
        // when it is empty.
        EXPECT_EQ(doc.contains("edges"), c.has_edges_member);
        if (c.has_edges_member) {
            EXPECT_EQ(doc["edges"].size(), c.edges);
        }
        // nlohmann::json keeps its keys sorted, so comparing dumps checks the pagination values
        // but not their written order.
        EXPECT_EQ(doc["pagination"].dump(), json::parse(c.pagination).dump());
        // Members in their fixed order.
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        // With the sorted json type, only the number of top-level members can be checked here.
        // Their order is checked on the raw body below.
        EXPECT_EQ(keys.size(), c.has_edges_member ? 4u : 3u);
    }
    // The raw body pins the order status, nodes, edges, pagination, which the parsed form cannot
    // show.
    const std::string body = get("/api/v1/graph?limit=1").body;
    EXPECT_EQ(body.rfind(R"({"status":"ok","nodes":[{"id":)", 0), 0u) << body;
    EXPECT_NE(body.find(R"(],"edges":[{"id":)"), std::string::npos);
    EXPECT_NE(body.find(R"(],"pagination":{"offset":0,"limit":1,)"), std::string::npos);
}

TEST_F(GraphRoutes, SmallGraphNodeObjectsAndPagesThatTileTheTables) {
    // The name holds a tab and quotes, to check escaping in the raw node object.
    const std::uint64_t a = entity(10, "tab\t\"a\"");
    const std::uint64_t b = entity(11, "lock", EntityKind::LOCK);
    const std::uint64_t c = entity(12, "core", EntityKind::CPU_CORE);
    const std::uint64_t e = edge(a, b, EdgeType::SPAWNS, 5, 0, 1);
    {
        std::unique_lock lock(graph.mutex);
        // The death time is set directly on the table entry, under the writer lock like every
        // other change.
        graph.entities.at(c).death_ts = 99;
    }

    json doc = get_json("/api/v1/graph?limit=2");
    EXPECT_EQ(doc["nodes"].size(), 2u);
    EXPECT_EQ(doc["edges"].size(), 1u);
    // A limit of 2 over 3 entities leaves one node for later, while the single edge fits inside
    // the window.
    EXPECT_EQ(doc["pagination"]["has_more_nodes"], true);
    EXPECT_EQ(doc["pagination"]["has_more_edges"], false);

    // Walking the pages visits every entity once, each written as its table holds it.
    std::set<std::uint64_t> seen;
    // The order of the offsets is not asserted; the set only proves that the three one-entity
    // pages together cover each entity exactly once.
    for (int offset = 0; offset < 3; ++offset) {
        json page = get_json("/api/v1/graph/nodes?limit=1&offset=" + std::to_string(offset));
        ASSERT_EQ(page["nodes"].size(), 1u);
        const std::uint64_t id = page["nodes"][0]["id"];
        seen.insert(id);
        // The body is fetched again as raw text, because the parsed form hides how the name was
        // escaped.
        const std::string body = get("/api/v1/graph/nodes?limit=1&offset=" + std::to_string(offset)).body;
        if (id == a) {
            EXPECT_NE(body.find(R"({"id":)" + std::to_string(a) + R"(,"name":"tab\t\"a\"","pid":10,"type":"PROCESS",)"
                                R"("birth_ts":1010,"death_ts":0})"),
                      std::string::npos)
                << body;
        } else if (id == b) {
            // Both the LOCK and the CPU_CORE kinds are written with the type "RESOURCE".
            EXPECT_EQ(page["nodes"][0]["type"], "RESOURCE");
        } else {
            EXPECT_EQ(page["nodes"][0]["type"], "RESOURCE");
            EXPECT_EQ(page["nodes"][0]["death_ts"], 99);
        }
    }
    EXPECT_EQ(seen, (std::set<std::uint64_t>{a, b, c}));
    // The edges array opens with the one edge that was added, written under its own id.
    EXPECT_NE(get("/api/v1/graph").body.find(R"("edges":[{"id":)" + std::to_string(e) + ","), std::string::npos);
}

TEST_F(GraphRoutes, EdgeFilterByTypeAndTime) {
    const std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    const std::uint64_t blocks_old = edge(a, b, EdgeType::BLOCKS, 100, 200, 1);
    const std::uint64_t feeds_mid = edge(a, b, EdgeType::FEEDS, 300, 400, 2);
    // An end of 0 marks an open edge. The cases show t_start keeping edges that end at or after it
    // (or are still open) and t_end keeping edges that start at or before it. For example,
    // t_end=499 drops feeds_open, which starts at 500. Unparseable or overflowing bounds are
    // ignored.
    const std::uint64_t feeds_open = edge(b, a, EdgeType::FEEDS, 500, 0, 3);
    const std::uint64_t contends_late = edge(b, a, EdgeType::CONTENDS, 900, 950, 4);
    using Ids = std::set<std::uint64_t>;
    struct Case {
        const char* query;
        Ids ids;
    } cases[] = {
        {"", {blocks_old, feeds_mid, feeds_open, contends_late}},
        {"?edge_type=FEEDS", {feeds_mid, feeds_open}},
        {"?edge_type=feeds", {}},  // type names are upper case
        {"?edge_type=SPAWNS", {}},
        {"?t_start=250", {feeds_mid, feeds_open, contends_late}},
        {"?t_start=100000", {feeds_open}},  // an open edge matches any start
        {"?t_end=150", {blocks_old}},
        {"?t_end=499", {blocks_old, feeds_mid}},  // started after the end: never
        {"?t_start=350&t_end=600", {feeds_mid, feeds_open}},
        {"?t_start=400&t_end=400", {feeds_mid}},  // both bounds inclusive
        {"?edge_type=FEEDS&t_end=350", {feeds_mid}},
        {"?t_start=abc&t_end=-5", {blocks_old, feeds_mid, feeds_open, contends_late}},
        {"?t_end=99999999999999999999999", {blocks_old, feeds_mid, feeds_open, contends_late}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        json doc = get_json(std::string("/api/v1/graph/edges") + c.query);
        Ids got;
        // Edges are compared as a set of ids, so the order within the page is not part of the
        // check.
        for (const auto& e : doc["edges"]) got.insert(e["id"].get<std::uint64_t>());
        EXPECT_EQ(got, c.ids);
        EXPECT_FALSE(doc.contains("nodes"));
        EXPECT_EQ(doc["pagination"]["total_nodes"], 2);
        // total_nodes keeps the full entity count, while total_edges counts only the edges that
        // pass the filter.
        EXPECT_EQ(doc["pagination"]["total_edges"], c.ids.size());
        // No node is written, so nodes remain whenever the graph has any.
        EXPECT_EQ(doc["pagination"]["has_more_nodes"], true);
    }

    // The window counts matching edges only: offset 1 of the two FEEDS edges
    // leaves one and nothing more.
    json doc = get_json("/api/v1/graph/edges?edge_type=FEEDS&limit=1");
    // The window is applied after filtering, so limit 1 over the two FEEDS edges leaves one
    // behind, and offset 1 returns the other.
    EXPECT_EQ(doc["edges"].size(), 1u);
    EXPECT_EQ(doc["pagination"]["has_more_edges"], true);
    json rest = get_json("/api/v1/graph/edges?edge_type=FEEDS&limit=1&offset=1");
    ASSERT_EQ(rest["edges"].size(), 1u);
    EXPECT_NE(rest["edges"][0]["id"], doc["edges"][0]["id"]);
    EXPECT_EQ(rest["pagination"]["has_more_edges"], false);
}

TEST_F(GraphRoutes, StatsTryTheLockOnce) {
    // An empty graph gives zeros everywhere, and the averages are written without a decimal point.
    EXPECT_EQ(get("/api/v1/graph/stats").body,
              R"({"status":"ok","stats":{"entity_count":0,"edge_count":0,"active_edges":0,"avg_in_degree":0,)"
              R"("avg_out_degree":0}})");
    fill(4, 9);  // 9 edges over 4 entities, all open
    // Adds a closed self-loop on one entity, making 10 edges of which 9 are still open. The
    // averages of 2 are consistent with either count divided by 4 entities, so this case fixes the
    // whole-number form but not which of the two counts is used.
    edge(graph.entities.begin()->first, graph.entities.begin()->first, EdgeType::FEEDS, 1, 2, 99);
    EXPECT_EQ(get("/api/v1/graph/stats").body,
              R"({"status":"ok","stats":{"entity_count":4,"edge_count":10,"active_edges":9,"avg_in_degree":2,)"
              R"("avg_out_degree":2}})");

    // While a writer holds the lock, the stats route still answers 200 with all zeros and never
    // waits, which means it makes a single attempt and no sleep.
    std::unique_lock writer(graph.mutex);
    WebResponse r = get("/api/v1/graph/stats");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","stats":{"entity_count":0,"edge_count":0,"active_edges":0,)"
                      R"("avg_in_degree":0,"avg_out_degree":0}})");
    EXPECT_EQ(sleeps, 0);
}

TEST_F(GraphRoutes, MetricsAreNumbersInTheirOrderAndNeedNoGraph) {
    // The collector is process-wide, so this only guarantees that query_why is at least 1; other
    // tests may have added to it.
    query::MetricsCollector::instance().record_query("WHY", 40, true);
    const std::vector<std::string> names = {
        "query_total",       "query_why",          "query_trace",      "query_show_blockers", "query_replay",
        "query_show_info",   "query_failed",       "query_avg_time_us", "query_max_time_us",  "graph_entity_count",
        "graph_edge_count",  "graph_active_edges", "graph_events_processed"};
    // The reply and its member order are the same whether or not the handler has a graph, and a
    // held writer lock never delays it.
    for (bool with_graph : {true, false}) {
        SCOPED_TRACE(with_graph);
        handler->graph = with_graph ? &graph : nullptr;
        // Held by a writer: the metrics never touch the graph.
        std::unique_lock writer(graph.mutex);
        WebResponse r = get("/api/v1/graph/metrics?limit=3");
        writer.unlock();
        ASSERT_EQ(r.status, 200);
        // Parsed keeping the document's member order.
        auto doc = nlohmann::ordered_json::parse(r.body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << r.body;
        EXPECT_EQ(r.body.rfind(R"({"status":"ok","metrics":{"query_total":)", 0), 0u);
        std::vector<std::string> keys;
        for (auto it = doc["metrics"].begin(); it != doc["metrics"].end(); ++it) {
            keys.push_back(it.key());
            // Each metric, including the averages, is written as an unsigned integer.
            EXPECT_TRUE(it.value().is_number_unsigned()) << it.key();
        }
        EXPECT_EQ(keys, names);
        EXPECT_GE(doc["metrics"]["query_why"].get<std::uint64_t>(), 1u);
    }
    EXPECT_EQ(sleeps, 0);
}

TEST_F(GraphRoutes, UnknownSubPathsAndNoGraph) {
    // Any path that only resembles a graph route, whether by a trailing slash, an extra suffix or
    // a longer word, gets status 200 with an "unknown endpoint" error.
    for (const char* path : {"/api/v1/graph/", "/api/v1/graphs", "/api/v1/graph/nodes/", "/api/v1/graph/edgesx?limit=1",
                             "/api/v1/graph/stats/x", "/api/v1/graph?/nodes"}) {
        SCOPED_TRACE(path);
        WebResponse r = get(path);
        // The query string is removed before routing, so "?/nodes" is served as the full graph
        // page with pagination.
        if (std::string(path) == "/api/v1/graph?/nodes") {
            EXPECT_NE(r.body.find(R"("pagination")"), std::string::npos);  // the query string is no path
            continue;
        }
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"status":"ok","error":"unknown endpoint"})");
    }
    // Without a graph, the graph routes give the same unknown-endpoint body as an unmatched path,
    // not an error status.
    handler->graph = nullptr;
    for (const char* path : {"/api/v1/graph", "/api/v1/graph/nodes", "/api/v1/graph/edges", "/api/v1/graph/stats"}) {
        SCOPED_TRACE(path);
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"status":"ok","error":"unknown endpoint"})");
    }
}

TEST_F(GraphRoutes, HistoriesAndTheirRefusals) {
    const std::uint64_t a = entity(3, "a"), b = entity(4, "b");
    const std::uint64_t e = edge(a, b, EdgeType::BLOCKS, 10, 0, 1);
    {
        std::unique_lock lock(graph.mutex);
        // The quotes and backslashes in the history strings check escaping; the second confidence
        // value checks the six-digit number form.
        graph.entities.at(a).state_history = {{50, "state", "run\"ning", "sleep\\ing"}, {60, "cpu", "1", "2"}};
        graph.edges.at(e).confidence_history = {{70, 1.0f, 0.9f, "decay"}, {80, 0.9f, 1.0f / 3.0f, "re\ninforced"}};
    }
    // The cases below show the parsing rules. An id that is empty, negative, non-numeric or past
    // 64 bits gets 400. A number that parses but has no entry gets 404, as with
    // 18446744073709551615, the largest 64-bit value. An id followed by letters is read from its
    // leading digits.
    const std::string ea = std::to_string(a), eb = std::to_string(b), ee = std::to_string(e);
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/api/v1/entities/" + ea + "/history", 200,
         R"({"status":"ok","entity_id":)" + ea +
             R"(,"state_history":[{"timestamp_ns":50,"state_name":"state","old_value":"run\"ning",)"
             R"("new_value":"sleep\\ing"},{"timestamp_ns":60,"state_name":"cpu","old_value":"1","new_value":"2"}]})"},
        {"/api/v1/entities/" + eb + "/history", 200, R"({"status":"ok","entity_id":)" + eb + R"(,"state_history":[]})"},
        {"/api/v1/entities/abc/history", 400, R"({"status":"error","message":"invalid entity id"})"},
        {"/api/v1/entities//history", 400, R"({"status":"error","message":"invalid entity id"})"},
        {"/api/v1/entities/history", 400, R"({"status":"error","message":"invalid entity id"})"},
        {"/api/v1/entities/-1/history", 400, R"({"status":"error","message":"invalid entity id"})"},
        {"/api/v1/entities/18446744073709551616/history", 400, R"({"status":"error","message":"invalid entity id"})"},
        {"/api/v1/entities/18446744073709551615/history", 404, R"({"status":"error","message":"entity not found"})"},
        {"/api/v1/entities/" + ea + "x/history", 200, ""},  // by its leading digits
        {"/api/v1/edges/" + ee + "/history", 200,
         R"({"status":"ok","edge_id":)" + ee +
             R"(,"confidence_history":[{"timestamp_ns":70,"old_confidence":1,"new_confidence":0.9,"reason":"decay"},)"
             R"({"timestamp_ns":80,"old_confidence":0.9,"new_confidence":0.333333,"reason":"re\ninforced"}]})"},
        {"/api/v1/edges/x1/history", 400, R"({"status":"error","message":"invalid edge id"})"},
        {"/api/v1/edges//history", 400, R"({"status":"error","message":"invalid edge id"})"},
        {"/api/v1/edges/99999999999999999999/history", 400, R"({"status":"error","message":"invalid edge id"})"},
        {"/api/v1/edges/12345/history", 404, R"({"status":"error","message":"edge not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        WebResponse r = get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, "application/json");
        // An empty expected body skips the comparison. The case read by its leading digits is
        // compared to the plain id's body right after the loop.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    EXPECT_EQ(get("/api/v1/entities/" + ea + "x/history").body, get("/api/v1/entities/" + ea + "/history").body);

    // Called directly, a query string is cut off first; without a graph or
    // off its own path a history route finds nothing.
    EXPECT_EQ(handler->handle_edge_history_api("/api/v1/edges/" + ee + "/history?x=1").status, 200);
    // A path that continues past "/history" is not the entity history route, so it finds nothing.
    EXPECT_EQ(handler->handle_entity_history_api("/api/v1/entities/" + ea + "/historyx").status, 404);
    // With the graph removed, both history routes answer 404 "not found", unlike the graph routes,
    // which report an unknown endpoint.
    handler->graph = nullptr;
    for (const std::string& path : {"/api/v1/entities/" + ea + "/history", "/api/v1/edges/" + ee + "/history"}) {
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"status":"error","message":"not found"})");
    }
}

TEST_F(GraphRoutes, BusyGraphIsWaitedForAtMostThreeSeconds) {
    const std::uint64_t a = entity(3, "a");
    const std::uint64_t e = edge(a, a, EdgeType::BLOCKS, 10, 0, 1);
    // These five routes, unlike the stats and metrics routes, wait for a busy graph.
    const std::string paths[] = {"/api/v1/graph", "/api/v1/graph/nodes", "/api/v1/graph/edges?edge_type=BLOCKS",
                                 "/api/v1/entities/" + std::to_string(a) + "/history",
                                 "/api/v1/edges/" + std::to_string(e) + "/history"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        sleeps = 0;
        const std::uint64_t started = clock.monotonic_ns();
        {
            // The writer lock is held for the whole request, so every attempt fails and the
            // handler gives up with 503 once its wait runs out.
            std::unique_lock writer(graph.mutex);
            WebResponse r = get(path);
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, R"({"status":"error","message":"graph busy — retry shortly"})");
        }
        const std::uint64_t waited = clock.monotonic_ns() - started;
        EXPECT_GE(waited, 3'000'000'000ULL);
        // If each wait is 2 ms, then 1501 of them come to exactly the 3.002 s allowed here, which
        // is just past the 3 s bound.
        EXPECT_LE(waited, 3'002'000'000ULL);
        EXPECT_EQ(sleeps, 1501);

        // A writer that lets go within the bound: the answer is there.
        sleeps = 0;
        // This writer lock is released from inside the tenth sleep. The handler's next attempt
        // then succeeds, so the route answers 200 after exactly 10 waits.
        std::unique_lock writer(graph.mutex);
        on_sleep = [&] {
            if (sleeps == 10) writer.unlock();
        };
        EXPECT_EQ(get(path).status, 200);
        EXPECT_EQ(sleeps, 10);
        // The hook captures this iteration's writer by reference, so it is cleared before that
        // lock goes out of scope and the next path begins.
        on_sleep = nullptr;
    }
}

}  // namespace velmor::web::graph_routes_test
