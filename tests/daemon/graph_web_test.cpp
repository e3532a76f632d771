// The graph routes of the real daemon (`velmord -s`) reached with curl, over a
// graph it loads at start from a sealed snapshot written before: the page
// window read from the query string, the edge filter by type and time, the
// statistics, the metrics as numbers, an unknown sub-path and both histories
// with their refusals. One daemon serves every check.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_fixture.h"
#include "wal/key_providers.h"
#include "wal/sealed_snapshot.h"
#include "wal/wal.h"
#include "web_daemon.h"

namespace velmor::graph_web_test {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::TempDir;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::WebDaemon;

// What the prepared snapshot holds, known to the checks.
struct Prepared {
    std::uint64_t t0 = 0;  // start of the first edge
    std::uint64_t entity = 0;  // with a state history
    std::uint64_t contends = 0;  // open, with a confidence history
    std::uint64_t feeds = 0;  // closed at t0 + 20
    std::string contends_json, feeds_json;
};

// 3 named entities and 30 fillers (pids above any real pid_max, so live
// collection never meets them), two edges between the named ones, started half
// a minute ago so no pruning takes them; sealed as the daemon seals its own.
void prepare(const TempDir& home, Prepared& p) {
    const std::string dir = home.file(".velmor");
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    wal::WalOptions options;
    options.key_provider = std::make_unique<wal::FileKeyProvider>(velmor::testing::daemon::key_path_for(dir));
    wal::Wal log(dir + "/velmor.wal", 100, std::move(options));
    TemporalGraph graph(3600, 0.0f);
    p.t0 = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) -
           30'000'000'000ULL;
    {
        std::unique_lock lock(graph.mutex);
        Entity& a = graph.get_or_create_entity(9'000'001, "graph_web_a", p.t0 - 1000);
        a.state_history = {{p.t0 + 1, "state", "idle", "run\"ning"}, {p.t0 + 2, "cpu", "1", "2"}};
        p.entity = a.id;
        const std::uint64_t b = graph.get_or_create_entity(9'000'002, "graph_web_b", p.t0 - 1000).id;
        const std::uint64_t c = graph.get_or_create_entity(9'000'003, "graph_web_c", p.t0 - 1000).id;
        for (std::uint32_t i = 0; i < 30; ++i) graph.get_or_create_entity(9'000'100 + i, "filler", p.t0 - 1000);

        CausalEdge e1;
        e1.type = EdgeType::CONTENDS;
        e1.src_id = p.entity;
        e1.dst_id = b;
        e1.start_ts = p.t0;
        e1.metadata = 77;
        e1.confidence = 0.75f;
        graph.add_edge(e1);
        p.contends = e1.id;
        graph.edges.at(e1.id).confidence_history = {{p.t0 + 5, 1.0f, 0.75f, "prepared decay"}};

        CausalEdge e2;
        e2.type = EdgeType::FEEDS;
        e2.src_id = b;
        e2.dst_id = c;
        e2.start_ts = p.t0 + 10;
        e2.end_ts = p.t0 + 20;
        e2.metadata = 78;
        e2.confidence = 0.5f;
        graph.add_edge(e2);
        p.feeds = e2.id;
        // Edges made here keep the grade and backend of a new edge: L3, none.
        auto object = [](const char* type, std::uint64_t id, std::uint64_t src, std::uint64_t dst, std::uint64_t start,
                         std::uint64_t end, int key, const char* confidence) {
            return R"({"id":)" + std::to_string(id) + R"(,"src_id":)" + std::to_string(src) + R"(,"dst_id":)" +
                   std::to_string(dst) + R"(,"type":")" + type + R"(","start_ts":)" + std::to_string(start) +
                   R"(,"end_ts":)" + std::to_string(end) + R"(,"metadata":)" + std::to_string(key) +
                   R"(,"evidence_grade":"L3","source_backend":"","unclaimed":false,)" +
                   R"("confidence":)" + confidence + "}";
        };
        p.contends_json = object("CONTENDS", p.contends, p.entity, b, p.t0, 0, 77, "0.75");
        p.feeds_json = object("FEEDS", p.feeds, b, c, p.t0 + 10, p.t0 + 20, 78, "0.5");
    }
    const std::string path = dir + "/velmor.snapshot";
    ASSERT_TRUE(wal::write_sealed_snapshot(graph, log, path).written);
}

class GraphWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon_ = std::make_unique<WebDaemon>("", WebDaemon::Files{},
                                              [](const TempDir& home) { prepare(home, prepared_); });
    }
    // Whatever the routes did, the daemon still ends cleanly (under the
    // sanitizers, a report would end it otherwise).
    static void TearDownTestSuite() {
        if (daemon_->running()) {
            const velmor::testing::ChildResult& result = daemon_->stop();
            EXPECT_TRUE(result.exited);
            EXPECT_EQ(result.status, 0) << result.err;
        }
        daemon_.reset();
    }
    void SetUp() override { ASSERT_TRUE(daemon_->running()) << daemon_->output(); }

    // Body, then the status on a line of its own.
    static std::pair<std::string, int> get(const std::string& path) {
        const std::string out = command_output("HOME=" + daemon_->scratch().path().string() +
                                               " curl -q -s --max-time 15 -w '\\n%{http_code}' '" +
                                               daemon_->url(path) + "'");
        const auto nl = out.rfind('\n');
        if (nl == std::string::npos) return {out, 0};
        return {out.substr(0, nl), std::atoi(out.c_str() + nl + 1)};
    }

    static std::unique_ptr<WebDaemon> daemon_;
    static Prepared prepared_;
};

std::unique_ptr<WebDaemon> GraphWeb::daemon_;
Prepared GraphWeb::prepared_;

TEST_F(GraphWeb, PagesFilterStatsAndMetrics) {
    const Prepared& p = prepared_;
    struct PageCase {
        const char* query;
        std::uint32_t offset, limit;
    } pages[] = {
        {"", 0, 100},     {"?limit=900", 0, 500}, {"?limit=-5", 0, 1},           {"?limit=0", 0, 1},
        {"?limit=abc", 0, 100}, {"?limit=12abc", 0, 12}, {"?offset=-3&limit=2", 0, 2},
    };
    for (const auto& c : pages) {
        SCOPED_TRACE(c.query);
        auto [body, status] = get(std::string("/api/v1/graph") + c.query);
        EXPECT_EQ(status, 200);
        json doc = json::parse(body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << body;
        const json& page = doc["pagination"];
        EXPECT_EQ(page["offset"], c.offset);
        EXPECT_EQ(page["limit"], c.limit);
        const std::uint64_t nodes = page["total_nodes"], edges = page["total_edges"];
        EXPECT_GE(nodes, 33u);
        EXPECT_GE(edges, 2u);
        EXPECT_EQ(doc["nodes"].size(), std::min<std::uint64_t>(c.limit, nodes));
        EXPECT_EQ(doc["edges"].size(), std::min<std::uint64_t>(c.limit, edges));
    }

    // Live edges start after the daemon did, so a window that ends before it
    // holds the prepared ones only.
    const std::string t = std::to_string(p.t0);
    const std::string end = std::to_string(p.t0 + 15);
    struct FilterCase {
        std::string query;
        std::string edges;
    } filters[] = {
        {"?edge_type=CONTENDS&t_end=" + end, p.contends_json},
        {"?edge_type=FEEDS&t_end=" + end, p.feeds_json},
        {"?edge_type=feeds&t_end=" + end, ""},
        {"?t_start=" + std::to_string(p.t0 + 25) + "&t_end=" + end, p.contends_json},  // open: any start
        {"?edge_type=FEEDS&t_start=" + std::to_string(p.t0 + 20) + "&t_end=" + end, p.feeds_json},
        {"?t_end=" + std::to_string(p.t0 - 1), ""},
    };
    for (const auto& c : filters) {
        SCOPED_TRACE(c.query);
        auto [body, status] = get("/api/v1/graph/edges" + c.query);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body.rfind(R"({"status":"ok","edges":[)" + c.edges + R"(],"pagination":{"offset":0,"limit":100,)", 0),
                  0u)
            << body;
        EXPECT_NE(body.find(std::string(R"("total_edges":)") + (c.edges.empty() ? "0" : "1") + ","),
                  std::string::npos)
            << body;
    }

    auto [stats_body, stats_status] = get("/api/v1/graph/stats");
    EXPECT_EQ(stats_status, 200);
    json stats = json::parse(stats_body, nullptr, false)["stats"];
    ASSERT_TRUE(stats.is_object()) << stats_body;
    EXPECT_GE(stats["entity_count"].get<std::uint64_t>(), 33u);
    EXPECT_GE(stats["edge_count"].get<std::uint64_t>(), 2u);
    EXPECT_GE(stats["active_edges"].get<std::uint64_t>(), 1u);

    auto [metrics_body, metrics_status] = get("/api/v1/graph/metrics");
    EXPECT_EQ(metrics_status, 200);
    json metrics = json::parse(metrics_body, nullptr, false)["metrics"];
    ASSERT_TRUE(metrics.is_object()) << metrics_body;
    EXPECT_EQ(metrics.size(), 13u);
    for (const auto& [name, value] : metrics.items()) EXPECT_TRUE(value.is_number_unsigned()) << name;

    for (const char* path : {"/api/v1/graph/", "/api/v1/graph/unknown?limit=3"}) {
        auto [body, status] = get(path);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body, R"({"status":"ok","error":"unknown endpoint"})");
    }
}

TEST_F(GraphWeb, HistoriesAndTheirRefusals) {
    const Prepared& p = prepared_;
    const std::string entity = std::to_string(p.entity), edge = std::to_string(p.contends);
    struct Case {
        std::string path;
        int status;
        std::string body;  // the whole body, or its beginning when `prefix`
        bool prefix;
    } cases[] = {
        {"/api/v1/entities/" + entity + "/history", 200,
         R"({"status":"ok","entity_id":)" + entity + R"(,"state_history":[{"timestamp_ns":)" +
             std::to_string(p.t0 + 1) + R"(,"state_name":"state","old_value":"idle","new_value":"run\"ning"},)" +
             R"({"timestamp_ns":)" + std::to_string(p.t0 + 2) +
             R"(,"state_name":"cpu","old_value":"1","new_value":"2"})",
         true},
        {"/api/v1/entities/abc/history", 400, R"({"status":"error","message":"invalid entity id"})", false},
        {"/api/v1/entities/99999999999999999999/history", 400, R"({"status":"error","message":"invalid entity id"})",
         false},
        {"/api/v1/entities/1/history", 404, R"({"status":"error","message":"entity not found"})", false},
        {"/api/v1/edges/" + edge + "/history", 200,
         R"({"status":"ok","edge_id":)" + edge + R"(,"confidence_history":[{"timestamp_ns":)" +
             std::to_string(p.t0 + 5) + R"(,"old_confidence":1,"new_confidence":0.75,"reason":"prepared decay"})",
         true},
        {"/api/v1/edges//history", 400, R"({"status":"error","message":"invalid edge id"})", false},
        {"/api/v1/edges/99999999999/history", 404, R"({"status":"error","message":"edge not found"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto [body, status] = get(c.path);
        EXPECT_EQ(status, c.status);
        if (c.prefix) {
            EXPECT_EQ(body.rfind(c.body, 0), 0u) << body;
        } else {
            EXPECT_EQ(body, c.body);
        }
    }
}

}  // namespace velmor::graph_web_test
