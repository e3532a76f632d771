// The graph builder against a real queue, graph, log, corroborator and a private
// bus: one scripted batch and everything it must produce.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "claims/agent_corroborator.h"
#include "event_bus/event_bus.h"
#include "graph/graph_builder.h"
#include "graph/graph_stream.h"
#include "graph_fixture.h"
#include "normalization/feature_extractor_registry.h"
#include "wal/log_frames.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using graph_stream::GraphStreamEvent;
using testing::kT0;

// Drives GraphBuilder end to end against a real queue, graph, write-ahead log, corroborator and
// event bus, with a manual clock for the graph. The main test queues one scripted batch of
// collector events, runs the builder's worker until every event is counted, then checks each
// output: edges and entity deaths in the graph, records in the log, edge ids given to the
// corroborator, and the order of events on the bus. A subscriber snapshots the log and graph at
// the first published event, showing that publishing follows logging and applying. Further tests
// use a sync hook to time group syncs, and check group_limit and resource_key directly.
class Throwing : public normalization::IFeatureExtractor {
public:
    normalization::SemanticCategory category() const override { return normalization::SemanticCategory::ProcessSpawn; }
    bool handles(normalization::SemanticCategory) const override { return true; }
    normalization::FeatureMap extract(const normalization::UnifiedEvent&) override {
        throw std::runtime_error("bad\nline");
    }
};

// Registered second, after the throwing extractor; every UnifiedEvent on the bus must carry its
// "seen" feature, which shows one extractor throwing does not stop the ones after it.
class Counting : public normalization::IFeatureExtractor {
public:
    normalization::SemanticCategory category() const override { return normalization::SemanticCategory::ProcessSpawn; }
    bool handles(normalization::SemanticCategory) const override { return true; }
    normalization::FeatureMap extract(const normalization::UnifiedEvent&) override { return {{"seen", 1.0f}}; }
};

// Builds one collector event; the "simulation" source is checked later as the stored edge's
// source_backend.
VelmorEvent ev(EdgeType type, std::uint64_t t, std::uint32_t pid, const char* name, std::uint32_t target,
               const char* target_name) {
    VelmorEvent e;
    e.edge_type = type;
    e.timestamp_ns = t;
    e.pid = pid;
    e.process_name = name;
    e.target_pid = target;
    e.target_name = target_name;
    e.source = "simulation";
    return e;
}

// One bus event flattened for later checks: the fields from kind to edge_type are filled only for
// GraphStreamEvent, has_feature only for UnifiedEvent.
struct Seen {
    std::string type;
    std::uint8_t kind = 0;
    std::uint64_t edge_id = 0, src = 0, dst = 0, key = 0, ts = 0, end = 0;
    EdgeType edge_type = EdgeType::BLOCKS;
    bool has_feature = false;
};

// Members are built in declaration order, so the clock must come before the graph and
// corroborator, and the graph and log before the builder that keeps references to them.
struct BuilderRig : wal::testing_support::LogFixture {
    testing::ManualClock gclock{kT0};
    TemporalGraph graph{3600, 0.0f, gclock, 1ms};
    ThreadSafeQueue<VelmorEvent> queue;
    std::unique_ptr<wal::Wal> log = open(0);
    event_bus::EventBus bus;
    normalization::FeatureExtractorRegistry registry;
    AgentCorroborator corroborator{1500, gclock};
    GraphBuilder builder{graph, queue, *log, 256};
    std::vector<Seen> seen;
    std::size_t frames_at_first_event = 0;
    std::size_t edges_at_first_event = 0;
    std::unique_ptr<event_bus::Subscription> sub;

    BuilderRig() {
        graph.restoring = false;
        registry.register_extractor("a_throwing", std::make_unique<Throwing>());
        registry.register_extractor("b_counting", std::make_unique<Counting>());
        builder.set_event_bus(&bus);
        builder.set_extractor_registry(&registry);
        builder.corroborator = &corroborator;
        // On the first event only, counts the log's frames and the graph's edges; the shared lock
        // is needed because the builder's thread may still be writing the graph.
        sub = bus.subscribe_all(
            [this](const event_bus::Event& e) {
                if (seen.empty()) {
                    frames_at_first_event = wal::testing_support::frames_of(log_path()).size();
                    std::shared_lock lk(graph.mutex);
                    edges_at_first_event = graph.edges.size();
                }
                Seen s;
                s.type = e.get_type_name();
                if (auto* g = dynamic_cast<const GraphStreamEvent*>(&e)) {
                    s.kind = g->kind;
                    s.edge_id = g->edge_id;
                    s.src = g->src_id;
                    s.dst = g->dst_id;
                    s.key = g->metadata;
                    s.ts = g->timestamp_ns;
                    s.end = g->end_ts;
                    s.edge_type = g->edge_type;
                    EXPECT_EQ(g->priority, event_bus::EventPriority::HIGH);
                    EXPECT_EQ(g->source, "GraphBuilder");
                } else if (auto* u = dynamic_cast<const normalization::UnifiedEvent*>(&e)) {
                    s.has_feature = u->get_features().count("seen") != 0;
                }
                seen.push_back(s);
            },
            "recorder");
    }
    const std::string& log_path() const { return log->path(); }

    // Waits at most five seconds, then stops regardless, so a stalled builder fails the
    // events_processed check instead of hanging the test.
    void run_all(std::size_t n) {
        builder.start();
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (builder.events_processed.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        builder.stop();
    }
};

TEST(GraphBuilder, ScriptedBatchGivesGraphLogCorroboratorAndBusOutput) {
    BuilderRig r;
    const std::uint64_t t = kT0 + 1000;
    std::vector<VelmorEvent> script;
    script.push_back(ev(EdgeType::SPAWNS, t + 1, 10, "parent", 11, "child"));
    auto block = ev(EdgeType::BLOCKS, t + 2, 11, "child", 12, "holder");
    block.address = 0xABC;
    script.push_back(block);
    auto feed = ev(EdgeType::FEEDS, t + 3, 10, "parent", 12, "holder");
    feed.inode = 777;
    script.push_back(feed);
    auto contend = ev(EdgeType::CONTENDS, t + 4, 11, "child", 12, "holder");
    contend.dev_major = 8;
    contend.dev_minor = 1;
    script.push_back(contend);
    auto close_block = block;
    close_block.is_close = true;
    close_block.timestamp_ns = t + 5;
    script.push_back(close_block);
    auto close_feed = feed;  // the collector did not know the writer
    close_feed.is_close = true;
    close_feed.pid = 0;
    close_feed.timestamp_ns = t + 6;
    script.push_back(close_feed);
    // Pid 10 holds no open CONTENDS edge to 12, so this close changes no edge but still gives a
    // CLOSE record and a stream event.
    auto close_nothing = contend;  // nothing open from 10: logged all the same
    close_nothing.is_close = true;
    close_nothing.pid = 10;
    close_nothing.timestamp_ns = t + 7;
    script.push_back(close_nothing);
    auto exit = ev(EdgeType::BLOCKS, t + 8, 11, "child", 0, "pid_0");
    exit.is_exit = true;
    script.push_back(exit);
    // Source and target are the same process, so no edge is added: the graph ends with 4 edges
    // from 9 events.
    script.push_back(ev(EdgeType::BLOCKS, t + 9, 10, "parent", 10, "parent"));  // self-edge
    for (auto& e : script) r.queue.enqueue(e);

    ::testing::internal::CaptureStdout();
    r.run_all(script.size());
    std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logs.find("[GraphBuilder] Starting worker loop (batch_size=256)..."), std::string::npos) << logs;
    EXPECT_NE(logs.find("[GraphBuilder] Worker loop stopped."), std::string::npos);
    // The doubled backslash matches the two characters backslash and n, so the thrown message's
    // newline must reach the log escaped rather than as a line break.
    EXPECT_NE(logs.find("[FeatureExtraction] extractor threw: bad\\nline"), std::string::npos);
    EXPECT_EQ(r.builder.events_processed.load(), script.size());

    // Graph.
    auto& g = r.graph;
    ASSERT_EQ(g.edges.size(), 4u);
    const auto parent = g.find_by_pid(10)->id;
    const auto holder = g.find_by_pid(12)->id;
    EXPECT_FALSE(g.find_by_pid(11).has_value());  // exited
    // Edge ids run from 1 in script order: 1 spawn, 2 block, 3 feed, 4 contend.
    const CausalEdge& spawn_edge = g.edges.at(1);
    EXPECT_EQ(spawn_edge.type, EdgeType::SPAWNS);
    EXPECT_EQ(spawn_edge.end_ts, spawn_edge.start_ts);
    EXPECT_EQ(spawn_edge.src_id, parent);
    EXPECT_EQ(spawn_edge.source_backend, "simulation");
    EXPECT_EQ(g.edges.at(2).end_ts, t + 5);
    // The feed close came with pid 0, yet edge 3 is still closed at t+6.
    EXPECT_EQ(g.edges.at(3).end_ts, t + 6);
    EXPECT_EQ(g.edges.at(3).metadata, 777u);
    // The CONTENDS key packs major 8 into the high 32 bits and minor 1 into the low: 8<<32 + 1 =
    // 34359738369.
    EXPECT_EQ(g.edges.at(4).metadata, (8ULL << 32) + 1);
    EXPECT_EQ(g.edges.at(4).end_ts, 0u);
    const std::uint64_t child = g.edges.at(1).dst_id;
    EXPECT_EQ(g.entities.at(child).death_ts, t + 8);

    // Bus: per collector event its normalized event, then its stream event.
    std::vector<std::string> types;
    for (auto& s : r.seen) types.push_back(s.type);
    const std::string U = "UnifiedEvent", S = "GraphStreamEvent";
    // The first seven events each give a normalized event then a stream event; the exit and the
    // self-edge give only a normalized event, 7*2 + 2 = 16 in all.
    EXPECT_EQ(types, (std::vector<std::string>{U, S, U, S, U, S, U, S, U, S, U, S, U, S, U, U}));
    for (auto& s : r.seen) {
        if (s.type == U) {
            EXPECT_TRUE(s.has_feature);  // the extractor after the thrower still ran
        }
    }
    EXPECT_EQ(r.edges_at_first_event, 4u);             // published after the whole batch was applied
    // Index 1 is the stream event of the spawn; index 7 is that of the contend, and index 11 that
    // of the pid-0 close.
    const Seen& add_spawn = r.seen[1];
    EXPECT_EQ(add_spawn.kind, GraphStreamEvent::kEdgeAdd);
    EXPECT_EQ(add_spawn.edge_id, 1u);
    EXPECT_EQ(add_spawn.end, add_spawn.ts);
    EXPECT_EQ(add_spawn.src, parent);
    EXPECT_EQ(r.seen[7].key, (8ULL << 32) + 1);
    EXPECT_EQ(r.seen[7].end, 0u);
    const Seen& close_src0 = r.seen[11];
    EXPECT_EQ(close_src0.kind, GraphStreamEvent::kEdgeClose);
    // The stream event keeps the close as received: source 0 and no edge id, though edge 3 was in
    // fact closed.
    EXPECT_EQ(close_src0.edge_id, 0u);
    EXPECT_EQ(close_src0.src, 0u);
    EXPECT_EQ(close_src0.dst, holder);
    EXPECT_EQ(close_src0.ts, t + 6);
    EXPECT_EQ(close_src0.end, t + 6);
    EXPECT_EQ(r.seen[13].src, parent);  // the close that found nothing is still streamed

    // Log: four ADD and three CLOSE records, in graph order, all synced before
    // the first event was published.
    auto frames = wal::testing_support::frames_of(r.log_path());
    std::vector<std::string> payloads;
    for (auto& f : frames)
        if (f.kind == wal::kDataFrame) payloads.push_back(f.payload);
    ASSERT_EQ(payloads.size(), 7u);
    EXPECT_EQ(r.frames_at_first_event, frames.size());
    // Payloads hold the four ADD records (0 to 3) and then the closes of block, feed and the
    // unmatched contend (4 to 6), so index 5 is the pid-0 close.
    auto src0 = wal::parse_close_record(payloads[5]);
    ASSERT_TRUE(src0.has_value());
    EXPECT_EQ(src0->src, 0u);
    EXPECT_EQ(src0->dst, holder);
    auto add1 = wal::parse_add_record(payloads[0]);
    ASSERT_TRUE(add1.has_value());
    EXPECT_EQ(add1->src_name, "parent");
    EXPECT_EQ(add1->dst_name, "child");

    // Corroborator: one snapshot per new edge, with the stored edge's id.
    r.corroborator.claims_seen = true;
    // With claims seen and the clock ten seconds past the batch, every snapshot is old enough to
    // drain; only the four added edges took a snapshot, closes and the self-edge none.
    r.gclock.set_now_ns(t + 10'000'000'000ULL);
    EXPECT_EQ(r.corroborator.drain_unclaimed_events(), (std::vector<std::uint64_t>{1, 2, 3, 4}));

    // Replay rebuilds the same edges.
    TemporalGraph again(3600, 0.0f, r.gclock, 1ms);
    // The writer is released first so the same log can be opened again and replayed into a fresh
    // graph.
    r.log.reset();
    auto reopened = r.open(0);
    reopened->replay(again);
    ASSERT_EQ(again.edges.size(), g.edges.size());
    for (const auto& [id, e] : g.edges) {
        const CausalEdge& o = again.edges.at(id);
        EXPECT_EQ(o.src_id, e.src_id);
        EXPECT_EQ(o.dst_id, e.dst_id);
        EXPECT_EQ(o.type, e.type);
        EXPECT_EQ(o.start_ts, e.start_ts);
        EXPECT_EQ(o.end_ts, e.end_ts);
        EXPECT_EQ(o.metadata, e.metadata);
    }
}

// A builder over a log whose group syncs are counted (and can be held up).
struct CountingRig {
    wal::testing_support::LogFixture f;
    std::atomic<int> syncs{0};
    std::function<void(int)> on_sync;  // called with the sync's number, from 0
    std::unique_ptr<wal::Wal> log;
    testing::ManualClock clock{kT0};
    TemporalGraph graph{3600, 0.0f, clock, 1ms};
    ThreadSafeQueue<VelmorEvent> queue;
    event_bus::EventBus bus;
    normalization::FeatureExtractorRegistry registry;
    std::unique_ptr<GraphBuilder> builder;

    explicit CountingRig(std::uint64_t batch_size) {
        wal::WalOptions o;
        o.key_provider = f.keys();
        o.before_group_sync = [this] {
            // fetch_add returns the previous count, so the first sync gets 0.
            const int n = syncs.fetch_add(1);
            if (on_sync) on_sync(n);
        };
        log = std::make_unique<wal::Wal>(f.log, 0, std::move(o));
        graph.restoring = false;
        builder = std::make_unique<GraphBuilder>(graph, queue, *log, batch_size);
        builder->set_event_bus(&bus);
        builder->set_extractor_registry(&registry);
    }
    void enqueue_spawns(std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) queue.enqueue(ev(EdgeType::SPAWNS, kT0 + i, 1, "p", 100 + i, "c"));
    }
    std::size_t data_frames() {
        std::size_t n = 0;
        for (auto& fr : wal::testing_support::frames_of(f.log)) n += fr.kind == wal::kDataFrame;
        return n;
    }
};

TEST(GraphBuilder, GroupSyncRunsOutsideTheLockAndStopWaitsForIt) {
    // batch_size 4: one group holds up to 64 events, so 100 queued make more than one.
    CountingRig r(4);
    // 16 batches of 4 make one group of 64, so 100 queued events leave 36 for a later group.
    ASSERT_EQ(GraphBuilder::group_limit(4), 64u);
    std::promise<void> in_sync, release;
    std::shared_future<void> released = release.get_future().share();
    r.on_sync = [&](int n) {
        if (n == 0) {
            in_sync.set_value();
            released.wait();
        }
    };
    std::atomic<int> published{0};
    std::size_t frames_seen = 0;
    auto sub = r.bus.subscribe_all(
        [&](const event_bus::Event&) {
            // Records the data frames written by the time of the first publish; 64 means the whole
            // group was logged before anything reached the bus.
            if (published.fetch_add(1) == 0) frames_seen = r.data_frames();
        },
        "counter");
    r.enqueue_spawns(100);

    r.builder->start();
    ASSERT_EQ(in_sync.get_future().wait_for(5s), std::future_status::ready);
    // The group is applied and its frames are written; the sync is held up.
    {
        // Taking a shared lock while the sync is held up shows the builder does not hold the
        // graph's lock during the sync.
        std::shared_lock reader(r.graph.mutex, std::try_to_lock);
        EXPECT_TRUE(reader.owns_lock());
    }
    EXPECT_EQ(published.load(), 0);
    // stop() runs on another thread so the test can see it block: it must not return within 100 ms
    // while the sync is held.
    auto stopping = std::async(std::launch::async, [&] { r.builder->stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    stopping.get();
    EXPECT_EQ(published.load(), 128);  // 64 normalized and 64 stream events
    EXPECT_EQ(frames_seen, 64u);
    EXPECT_EQ(r.builder->events_processed.load(), 64u);
    EXPECT_EQ(r.syncs.load(), 1) << "no further group after stop()";
    std::vector<VelmorEvent> left;
    r.queue.drain(left, 1000);
    EXPECT_EQ(left.size(), 36u) << "the rest of the backlog stays queued";
}

TEST(GraphBuilder, ABacklogIsSyncedInFewLargeGroups) {
    struct Case {
        std::uint64_t batch_size;
        std::uint32_t queued;
        int groups;
    };
    // Up to 16 batches a group, at most 8192 events unless one batch is larger.
    const Case cases[] = {{1, 40, 3}, {64, 5000, 5}, {256, 5000, 2}, {10000, 5000, 1}};
    for (const Case& c : cases) {
        CountingRig r(c.batch_size);
        r.enqueue_spawns(c.queued);
        r.builder->start();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (r.builder->events_processed.load() < c.queued && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        r.builder->stop();
        EXPECT_EQ(r.builder->events_processed.load(), c.queued) << c.batch_size;
        EXPECT_EQ(r.syncs.load(), c.groups) << c.batch_size;
        EXPECT_EQ(r.data_frames(), c.queued) << c.batch_size << ": every event logged once";
        EXPECT_EQ(r.graph.edges.size(), c.queued) << c.batch_size;
    }
}

TEST(GraphBuilder, GroupLimitGrowsWithTheBatchAndStaysBounded) {
    struct Case {
        std::uint64_t batch_size;
        std::size_t limit;
    };
    // The limit is 16 batches capped at 8192, but never below one batch: 1000 gives min(16000,
    // 8192) = 8192, 10000 gives 10000, and 2^62, whose 16-fold would not fit in 64 bits, gives
    // 2^62 itself.
    const Case cases[] = {{1, 16},       {256, 4096},   {512, 8192},   {1000, 8192},
                          {8192, 8192},  {10000, 10000}, {std::uint64_t{1} << 62, std::size_t{1} << 62}};
    for (const Case& c : cases) EXPECT_EQ(GraphBuilder::group_limit(c.batch_size), c.limit) << c.batch_size;
}

TEST(GraphBuilder, ResourceKeys) {
    VelmorEvent e;
    e.address = 1;
    e.inode = 2;
    // A major of all ones checks that the high half of the CONTENDS key keeps all 32 bits:
    // (0xFFFFFFFF << 32) + 3.
    e.dev_major = 0xFFFFFFFF;
    e.dev_minor = 3;
    struct Case {
        EdgeType type;
        std::uint64_t key;
    } cases[] = {{EdgeType::BLOCKS, 1},
                 {EdgeType::FEEDS, 2},
                 {EdgeType::CONTENDS, (0xFFFFFFFFULL << 32) + 3},
                 {EdgeType::SPAWNS, 0},
                 {static_cast<EdgeType>(9), 0}};
    // BLOCKS takes the address, FEEDS the inode, CONTENDS the packed device; SPAWNS and an
    // out-of-range type give 0.
    for (const auto& c : cases) {
        e.edge_type = c.type;
        EXPECT_EQ(GraphBuilder::resource_key(e), c.key) << static_cast<int>(c.type);
    }
}

}  // namespace
}  // namespace velmor
