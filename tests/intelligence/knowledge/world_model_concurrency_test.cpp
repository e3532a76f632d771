// The world model under its real callers at once: the bus dispatcher
// delivering graph-stream and connector events while the graph's writer
// changes edges, another thread creates and links entities the way the
// pipeline orchestrator does, and readers search and copy, with limits small
// enough that eviction runs all the time. Afterwards the model must be whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector_observation_event.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

// Marker event whose handler only sets the done flag; the main thread publishes it after the last
// stream and connector events and waits for that flag before stopping the other threads.
class DoneMarker : public event_bus::Event {
    VELMOR_EVENT_TYPE(DoneMarker)
public:
    DoneMarker() : event_bus::Event("Test", event_bus::EventPriority::HIGH) {}
};

TEST(WorldModelConcurrency, DispatcherWritersAndReadersTogether) {
    // The level is saved so it can be restored at the end; WARN keeps the INFO lines from
    // thousands of entity creations out of the output.
    const LogLevel saved = Logger::get_min_level();
    Logger::set_min_level(LogLevel::WARN);
    testing::ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.0f, clock};
    // 200 graph processes plus the orchestrator's keys far exceed 64 entities, and the
    // relationship keys exceed 128, so both evictions run throughout; each relationship keeps at
    // most 8 observation times.
    const WorldModelLimits limits{.max_entities = 64, .max_relationships = 128, .max_observation_times = 8};
    WorldModel model(bus, graph, clock, limits);

    std::vector<std::uint64_t> processes;
    std::vector<std::uint64_t> edges;
    {
        // Seeding holds the graph's mutex, the same one the writer thread takes.
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        for (std::uint32_t pid = 1; pid <= 200; ++pid) {
            // The pid doubles as birth time, so process 5 is created as (5, "proc5", 5); the
            // returned graph id is what stream events carry.
            processes.push_back(graph.get_or_create_entity(pid, "proc" + std::to_string(pid), pid).id);
        }
        for (std::size_t i = 0; i < 400; ++i) {
            CausalEdge edge;
            // Each edge joins processes[i % 200] to processes[(i * 7 + 3) % 200]; for i = 1 that
            // is processes[1] to processes[10]. Types cycle through the values 0 to 3.
            edge.src_id = processes[i % 200];
            edge.dst_id = processes[(i * 7 + 3) % 200];
            edge.type = static_cast<EdgeType>(i % 4);
            edge.metadata = i;
            edge.start_ts = clock.now_ns();
            graph.add_edge(edge);
            edges.push_back(edge.id);
        }
    }

    std::atomic<bool> done{false};
    auto marker = bus.subscribe<DoneMarker>([&](const DoneMarker&) { done.store(true); }, "marker");
    // start subscribes the model's handlers; once async processing starts, publish returns at once
    // and the dispatcher thread delivers, so handlers run alongside the threads below.
    model.start();
    bus.start_async_processing();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Flips edge confidence under the graph lock, so a handler reading an edge sometimes finds
    // confidence 0, which makes no relationship, and sometimes a strength.
    threads.emplace_back([&] {  // the graph's writer
        std::mt19937 rng(1);
        while (!stop.load()) {
            std::unique_lock<GraphMutex> lock(graph.get_mutex());
            auto it = graph.edges.find(edges[rng() % edges.size()]);
            // rng() % 3 is 0, 1 or 2, halved to 0.0, 0.5 or 1.0; an id no longer in the map is
            // skipped.
            if (it != graph.edges.end()) it->second.confidence = static_cast<float>(rng() % 3) / 2.0f;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Creates, touches and links entities directly: 100 repeating task keys often return existing
    // ids, and with eviction running a or b may already be gone when touched or linked.
    threads.emplace_back([&] {  // the orchestrator's own handler
        std::mt19937 rng(2);
        for (int i = 0; !stop.load(); ++i) {
            const std::string key = "orch" + std::to_string(rng() % 100);
            const std::uint64_t a = model.create_entity(EntityType::TASK, key, key);
            const std::uint64_t b = model.create_entity(EntityType::GOAL, "goal", "goal" + std::to_string(i % 7));
            model.update_entity_last_seen(a, clock.now_ns() + static_cast<std::uint64_t>(i));
            model.create_relationship(a, b, "serves", 0.5);
            std::this_thread::yield();
        }
    });
    for (int r = 0; r < 2; ++r) {
        // r = 0 searches with an empty string, which matches every entity, and r = 1 with "PROC1";
        // random ids below 300 hit both live and missing records.
        threads.emplace_back([&, r] {  // investigation workers
            std::mt19937 rng(10 + r);
            while (!stop.load()) {
                for (const WorldEntity& e : model.search_entities(r ? "PROC1" : "")) {
                    (void)model.get_relationships_from(e.id);
                }
                (void)model.get_entity(rng() % 300);
                (void)model.get_relationship(rng() % 300);
                (void)(model.get_entity_count() + model.get_relationship_count());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }

    std::mt19937 rng(3);
    for (int i = 0; i < 5000; ++i) {
        clock.advance_ns(1000);
        auto event = std::make_unique<graph_stream::GraphStreamEvent>();
        const std::size_t e = rng() % edges.size();
        // Every tenth event names no edge (id 0), so it makes entities but no relationship.
        event->edge_id = (i % 10 == 0) ? 0 : edges[e];
        event->src_id = processes[e % 200];
        // Every fiftieth event names a destination the graph does not know, which becomes an
        // entity keyed by that graph id.
        event->dst_id = (i % 50 == 0) ? 999'999 : processes[(e * 7 + 3) % 200];
        event->edge_type = static_cast<EdgeType>(e % 4);
        event->timestamp_ns = clock.now_ns();
        bus.publish(std::move(event));
        // Multiples of 25 give i % 75 of only 0, 25 or 50, so three meeting keys repeat, related
        // to p0, p1 and p2 in turn.
        if (i % 25 == 0) {
            auto obs = std::make_unique<ConnectorObservationEvent>();
            obs->connector_id = "calendar";
            obs->entity_name = "meeting";
            obs->entity_id = "m" + std::to_string(i % 75);
            obs->entity_type = "Meeting";
            obs->related_entity_id = "p" + std::to_string(i % 3);
            obs->relationship = "attended_by";
            obs->timestamp_ns = clock.now_ns();
            bus.publish(std::move(obs));
        }
    }
    bus.publish(std::make_unique<DoneMarker>());
    ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
    // Workers stop and are joined before the model unsubscribes and the bus stops, so no thread is
    // inside the model when the checks run.
    stop.store(true);
    for (auto& t : threads) t.join();
    model.stop();
    bus.stop_async_processing();
    Logger::set_min_level(saved);

    EXPECT_LE(model.get_entity_count(), limits.max_entities);
    EXPECT_LE(model.get_relationship_count(), limits.max_relationships);
    const auto all = model.search_entities("");
    // An empty search returns every entity, so its size must equal the count.
    EXPECT_EQ(all.size(), model.get_entity_count());
    std::size_t out_total = 0, in_total = 0;
    for (const WorldEntity& e : all) {
        // Every end named in a relation list must still be an entity: evicting an entity has to
        // take its relationships off both sides.
        for (const auto& [to, type] : e.relations_out) EXPECT_TRUE(model.get_entity(to)) << e.name << " -> " << to;
        for (const auto& [from, type] : e.relations_in) EXPECT_TRUE(model.get_entity(from)) << from << " -> " << e.name;
        for (const EntityRelationship& rel : model.get_relationships_from(e.id)) {
            EXPECT_LE(rel.observation_times.size(), limits.max_observation_times);
        }
        out_total += e.relations_out.size();
        in_total += e.relations_in.size();
    }
    // Each relationship sits once in its source's out list and once in its target's in list (a
    // self-loop in both lists of one entity), so both totals equal the count.
    EXPECT_EQ(out_total, model.get_relationship_count());
    EXPECT_EQ(in_total, model.get_relationship_count());
}

}  // namespace
}  // namespace velmor::intelligence
