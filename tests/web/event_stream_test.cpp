// The event stream: its line formats, the shared bounded queue fed from the bus,
// and stream connections over loopback.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/graph_fixture.h"
#include "graph/graph_stream.h"
#include "perception/high_attention_event.h"
#include "reasoning/reasoning_events.h"
#include "support/temp_dir.h"
#include "web/raw_client.h"
#include "web/server.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using ::velmor::testing::GraphFixture;
using ::velmor::testing::kT0;

std::unique_ptr<WebHandler> make_handler(TemporalGraph* graph, const std::string& root = "") {
    // Only the graph and the root directory are supplied. Every other collaborator is null.
    return std::make_unique<WebHandler>(nullptr, graph, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, root, "token");
}

class StreamLines : public ::testing::Test, public GraphFixture {
protected:
    void SetUp() override {
        // The graph is changed under its own mutex. The second edge gets a grade of 9, which has
        // no named value, and a claim id containing a quote, to test escaping.
        std::unique_lock lock(g().get_mutex());
        src = g().get_or_create_entity(812, "Xcode \"beta\"", kT0).id;
        dst = g().get_or_create_entity(77, "clang", kT0).id;
        edge = add(src, dst, EdgeType::FEEDS, 5, kT0 + 10);
        g().edges.at(edge).evidence_grade = EvidenceGrade::L2;
        graded = add(dst, src, EdgeType::BLOCKS, 6, kT0 + 20);
        g().edges.at(graded).evidence_grade = static_cast<EvidenceGrade>(9);
        g().edges.at(graded).unclaimed = true;
        g().edges.at(graded).attributed_claim_id = "c\"1";
    }
    std::uint64_t src = 0, dst = 0, edge = 0, graded = 0;
};

TEST_F(StreamLines, EdgeLinesByteForByte) {
    auto h = make_handler(&g());
    // An EdgeLine lists kind, edge id, source, destination, type, metadata, timestamp and end, in
    // that order. Kind 0 writes edge_add and 1 writes edge_close. Types 1, 2, 3 and 7 come out as
    // FEEDS, SPAWNS, CONTENDS and UNKNOWN.
    auto line = [&](WebHandler::EdgeLine e) { return h->format_edge_line(e); };
    const std::string names = ",\"src_name\":\"Xcode \\\"beta\\\"\",\"src_pid\":812,\"dst_name\":\"clang\",\"dst_pid\":77";
    const std::string head = "{\"type\":\"edge_add\",\"edge_id\":" + std::to_string(edge) + ",\"src_id\":" +
                             std::to_string(src) + ",\"dst_id\":" + std::to_string(dst);
    // Names and process ids come from the graph's entities. Grade and claim members come from the
    // graph's edge, not from the EdgeLine.
    EXPECT_EQ(line({0, edge, src, dst, 1, 5, 100, 0}),
              head + ",\"edge_type\":\"FEEDS\",\"metadata\":5,\"timestamp_ns\":100,\"end_ts\":0" + names +
                  ",\"evidence_grade\":\"L2\",\"unclaimed\":false}");
    // Grade 9 is written as L3. The claim id is written only for the unclaimed edge.
    EXPECT_EQ(line({1, graded, dst, src, 7, 6, 200, 300}),
              "{\"type\":\"edge_close\",\"edge_id\":" + std::to_string(graded) + ",\"src_id\":" + std::to_string(dst) +
                  ",\"dst_id\":" + std::to_string(src) +
                  ",\"edge_type\":\"UNKNOWN\",\"metadata\":6,\"timestamp_ns\":200,\"end_ts\":300"
                  ",\"src_name\":\"clang\",\"src_pid\":77,\"dst_name\":\"Xcode \\\"beta\\\"\",\"dst_pid\":812"
                  ",\"evidence_grade\":\"L3\",\"unclaimed\":true,\"attributed_claim_id\":\"c\\\"1\"}");
    // An edge no longer in the graph, an unknown end: only what is there.
    EXPECT_EQ(line({1, 999, src, 4242, 3, 0, 1, 2}),
              "{\"type\":\"edge_close\",\"edge_id\":999,\"src_id\":" + std::to_string(src) +
                  ",\"dst_id\":4242,\"edge_type\":\"CONTENDS\",\"metadata\":0,\"timestamp_ns\":1,\"end_ts\":2"
                  ",\"src_name\":\"Xcode \\\"beta\\\"\",\"src_pid\":812}");

    // A writer holds the graph: no optional members and a zero summary.
    const std::string bare = head + ",\"edge_type\":\"SPAWNS\",\"metadata\":5,\"timestamp_ns\":100,\"end_ts\":100}";
    {
        // While a writer holds the mutex, the formatter does not wait. It leaves out every
        // graph-derived member, and the summary reads zero.
        std::unique_lock writer(g().get_mutex());
        EXPECT_EQ(line({0, edge, src, dst, 2, 5, 100, 100}), bare);
        EXPECT_EQ(h->build_stream_event(), R"({"type":"graph_stats","entities":0,"edges":0,"active_edges":0})");
    }
    EXPECT_EQ(h->build_stream_event(), R"({"type":"graph_stats","entities":2,"edges":2,"active_edges":2})");
    // A handler with no graph gives the same bare form.
    EXPECT_EQ(make_handler(nullptr)->format_edge_line({0, edge, src, dst, 2, 5, 100, 100}), bare);
}

TEST(StreamFormats, OtherLines) {
    // Scores are written in the shortest float form: 0.9, 0.873456 and 1.
    EXPECT_EQ(WebHandler::format_high_attention_line(42, 0.9f), R"({"type":"high_attention","entity_id":42,"score":0.9})");
    EXPECT_EQ(WebHandler::format_high_attention_line(7, 0.873456f),
              R"({"type":"high_attention","entity_id":7,"score":0.873456})");
    EXPECT_EQ(WebHandler::format_high_attention_line(7, 1.0f), R"({"type":"high_attention","entity_id":7,"score":1})");
    EXPECT_EQ(WebHandler::format_reasoning_line(9, true, 3),
              R"({"type":"reasoning_complete","entity_id":9,"partial":true,"candidate_count":3})");
    EXPECT_EQ(WebHandler::format_reasoning_line(9, false, 0),
              R"({"type":"reasoning_complete","entity_id":9,"partial":false,"candidate_count":0})");
    // With nothing queued, the stream event is a heartbeat.
    EXPECT_EQ(make_handler(nullptr)->build_stream_event(), R"({"type":"heartbeat"})");
}

TEST(StreamQueue, KeepsTheFirst512InOrder) {
    event_bus::EventBus bus;
    auto h = make_handler(nullptr);
    h->subscribe_graph_events(bus);
    // The 88 events past the 512th are dropped, not the oldest, so the queue still starts at 1.
    for (int i = 1; i <= 600; ++i) bus.publish(std::make_unique<attention::HighAttentionEvent>(i, 0.5f));
    EXPECT_EQ(h->stream_queue_size(), 512u);
    for (int i = 1; i <= 512; ++i) {
        ASSERT_EQ(h->build_stream_event(), WebHandler::format_high_attention_line(i, 0.5f));
    }
    EXPECT_EQ(h->build_stream_event(), R"({"type":"heartbeat"})");

    // Subscribing again replaces the handles; destroying the handler unsubscribes.
    std::size_t before = bus.get_subscriber_count();
    h->subscribe_graph_events(bus);
    // Subscribing again replaces the handles and does not add to them.
    EXPECT_EQ(bus.get_subscriber_count(), before);
    h.reset();
    // Destroying the handler removes its 3 subscriptions. The publish after it must reach no
    // handler.
    EXPECT_EQ(bus.get_subscriber_count(), before - 3);
    bus.publish(std::make_unique<attention::HighAttentionEvent>(1, 0.5f));
}

TEST(StreamQueue, EachSubscribedEventBecomesOneLine) {
    event_bus::EventBus bus;
    auto h = make_handler(nullptr);
    h->subscribe_graph_events(bus);
    auto edge = std::make_unique<graph_stream::GraphStreamEvent>();
    edge->kind = graph_stream::GraphStreamEvent::kEdgeClose;
    edge->edge_id = 3;
    edge->src_id = 1;
    edge->dst_id = 2;
    edge->edge_type = EdgeType::SPAWNS;
    edge->metadata = 9;
    edge->timestamp_ns = 50;
    edge->end_ts = 60;
    bus.publish(std::move(edge));
    reasoning::ReasoningResult result;
    result.root_causes = {4, 5};
    result.timed_out = true;
    bus.publish(std::make_unique<reasoning::ReasoningCompleteEvent>(8, result, 0));
    bus.publish(std::make_unique<attention::HighAttentionEvent>(42, 0.9f));
    EXPECT_EQ(h->build_stream_event(),
              R"({"type":"edge_close","edge_id":3,"src_id":1,"dst_id":2,"edge_type":"SPAWNS","metadata":9,"timestamp_ns":50,"end_ts":60})");
    // partial follows timed_out, and candidate_count is the number of root causes, here 2. Lines
    // leave in publishing order across event types.
    EXPECT_EQ(h->build_stream_event(), R"({"type":"reasoning_complete","entity_id":8,"partial":true,"candidate_count":2})");
    EXPECT_EQ(h->build_stream_event(), R"({"type":"high_attention","entity_id":42,"score":0.9})");
    EXPECT_EQ(h->build_stream_event(), R"({"type":"heartbeat"})");
}

TEST(StreamConnections, ClientsShareTheQueue) {
    ::velmor::testing::TempDir root;
    auto h = make_handler(nullptr, root.path().string());
    // Port 0 lets the system pick a free port, which bound_port reports.
    Server server(*h, "127.0.0.1", 0, root.path().string(), 4, 48, true);
    ServerLimits limits;
    limits.io_wait = std::chrono::milliseconds(1000);
    // A short stream period makes the heartbeats and the draining fast.
    limits.stream_period = std::chrono::milliseconds(5);
    server.set_limits(limits);
    server.start();
    ASSERT_TRUE(server.is_running());
    const int kLines = 40;
    // The 40 lines are queued before either client connects.
    for (int i = 0; i < kLines; ++i) h->enqueue_stream_event(WebHandler::format_high_attention_line(i, 0.5f));

    std::vector<std::unique_ptr<testing::RawClient>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<testing::RawClient>(server.bound_port()));
        clients.back()->send("GET /api/v1/events/stream HTTP/1.1\r\n\r\n");
    }
    // Read until both have seen heartbeats, i.e. the queue is drained.
    std::multiset<std::string> seen;
    std::vector<int> per_client;
    for (auto& c : clients) {
        std::string text = c->read_reply();
        ASSERT_EQ(text.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u);
        std::string data = c->pending();  // lines that came with the header block
        // A heartbeat appears only once the queue is empty. Waiting for one, with the queue at
        // zero, means every line has gone to some client.
        while (data.find("heartbeat") == std::string::npos || h->stream_queue_size() != 0) {
            char buf[4096];
            ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            data.append(buf, static_cast<std::size_t>(n));
        }
        int mine = 0;
        // Each frame is "data: " (6 characters), the line, then a blank line.
        for (std::size_t pos = 0; (pos = data.find("data: ", pos)) != std::string::npos;) {
            std::size_t end = data.find("\n\n", pos);
            ASSERT_NE(end, std::string::npos);
            std::string line = data.substr(pos + 6, end - pos - 6);
            if (line.find("high_attention") != std::string::npos) {
                seen.insert(line);
                ++mine;
            } else {
                EXPECT_EQ(line, R"({"type":"heartbeat"})");
            }
            pos = end + 2;
        }
        per_client.push_back(mine);
    }
    // Both clients read from one queue, so between them they see each of the 40 lines exactly
    // once, however the lines were split.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count(WebHandler::format_high_attention_line(i, 0.5f)), 1u) << i;
    server.stop();
    // Stopping the server closes both open streams.
    EXPECT_EQ(server.stream_count(), 0);
}

}  // namespace
}  // namespace velmor::web
