// The world model: entity identity by natural key, touches and their
// frequency, relationship refreshes, search, the two bus handlers against a
// real graph and a real bus, the exact log lines, and the limits with their
// least-recently-seen eviction.
#include "intelligence/knowledge/world_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "connectors/connector_observation_event.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

using graph_stream::GraphStreamEvent;

// One hour in nanoseconds, the unit of every timestamp here.
constexpr std::uint64_t kHourNs = 3'600'000'000'000ULL;

// Counts occurrences that do not overlap: each search resumes after the previous match, so "aa" is
// found once in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Keeps log lines below WARN out of the way while a test makes thousands of entities.
class QuietLog {
public:
    // Saves the level on construction and restores it on destruction, so quiet logging lasts
    // exactly as long as the object.
    QuietLog() : saved_(Logger::get_min_level()) { Logger::set_min_level(LogLevel::WARN); }
    ~QuietLog() { Logger::set_min_level(saved_); }

private:
    LogLevel saved_;
};

class WorldModelTest : public ::testing::Test {
protected:
    // Each test starts with a model on the fixture's bus, graph and clock; empty limits give the
    // model's defaults, and tests needing others call rebuild or use the derived fixture.
    explicit WorldModelTest(WorldModelLimits limits = {})
        : model_(std::make_unique<WorldModel>(bus, graph, clock, limits)) {}

    WorldModel& model() { return *model_; }
    // Replaces the model, destroying the previous one; the bus, the clock and whatever the graph
    // holds carry over.
    void rebuild(WorldModelLimits limits) { model_ = std::make_unique<WorldModel>(bus, graph, clock, limits); }

    // A process the graph knows, as the builder would make it.
    const Entity& graph_process(std::uint32_t pid, const std::string& name, std::uint64_t birth_ts) {
        // The graph's lock is held only for the call; callers use the returned reference for its
        // id afterwards.
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        return graph.get_or_create_entity(pid, name, birth_ts);
    }
    // The edge starts at the clock's current time; add_edge fills in the id returned.
    std::uint64_t graph_edge(std::uint64_t src, std::uint64_t dst, EdgeType type, float confidence) {
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        CausalEdge edge;
        edge.src_id = src;
        edge.dst_id = dst;
        edge.type = type;
        edge.start_ts = clock.now_ns();
        edge.confidence = confidence;
        graph.add_edge(edge);
        return edge.id;
    }
    // A plain value: tests pass it straight to the handler or wrap it in a unique_ptr to publish.
    static GraphStreamEvent stream_event(std::uint64_t edge_id, std::uint64_t src, std::uint64_t dst,
                                         EdgeType type, std::uint64_t start_ns) {
        GraphStreamEvent event;
        event.edge_id = edge_id;
        event.src_id = src;
        event.dst_id = dst;
        event.edge_type = type;
        event.timestamp_ns = start_ns;
        return event;
    }

    testing::ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.0f, clock};

private:
    std::unique_ptr<WorldModel> model_;
};

// Types 0 to 10 map to these names and back; lookups by name are exact, so another case or a
// trailing space gives UNKNOWN, as does the name "Unknown" itself.
TEST(EntityTypeNames, BothWaysAndEverythingElseIsUnknown) {
    const char* names[] = {"Person", "Project", "Repository", "File", "Application", "Meeting",
                           "Task",   "AiAgent", "Document",   "Goal", "Habit"};
    for (std::uint32_t v = 0; v < 11; ++v) {
        EXPECT_STREQ(entity_type_to_string(static_cast<EntityType>(v)), names[v]);
        EXPECT_EQ(entity_type_from_string(names[v]), static_cast<EntityType>(v));
    }
    EXPECT_STREQ(entity_type_to_string(EntityType::UNKNOWN), "Unknown");
    // A value outside the enumeration still yields "Unknown".
    EXPECT_STREQ(entity_type_to_string(static_cast<EntityType>(4000)), "Unknown");
    for (const char* other : {"application", "Unknown", "", "Person ", "REPOSITORY"}) {
        EXPECT_EQ(entity_type_from_string(other), EntityType::UNKNOWN) << other;
    }
}

// Edge types 0 to 3 have their own names; any other number, 4 or 255 alike, becomes "interacts".
TEST(RelationshipTypes, NamedAfterTheEdgeType) {
    EXPECT_STREQ(WorldModel::relationship_type_for_edge(0), "blocks");
    EXPECT_STREQ(WorldModel::relationship_type_for_edge(1), "feeds");
    EXPECT_STREQ(WorldModel::relationship_type_for_edge(2), "spawned");
    EXPECT_STREQ(WorldModel::relationship_type_for_edge(3), "contends");
    EXPECT_STREQ(WorldModel::relationship_type_for_edge(4), "interacts");
    EXPECT_STREQ(WorldModel::relationship_type_for_edge(255), "interacts");
}

// A second create_entity with key k1 returns the first id and changes neither name, type nor
// last-seen time, though its name and type differ and the clock has moved on.
TEST_F(WorldModelTest, NaturalKeyIsIdentityAndCreationIsLoggedOnce) {
    const std::uint64_t t0 = clock.now_ns();
    ::testing::internal::CaptureStdout();
    const std::uint64_t a = model().create_entity(EntityType::APPLICATION, "Cursor", "k1");
    clock.advance_ns(1000);
    const std::uint64_t b = model().create_entity(EntityType::PERSON, "Other name", "k1");
    const std::uint64_t c = model().create_entity(EntityType::FILE, "Cursor", "k2");
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Entity ids start at 1 and rise by one per new key.
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, 2u);
    // The Application's name appears in its creation line; the File is shown by id and type only.
    EXPECT_EQ(count_of(out, "[WorldModel] Created entity: Cursor (Application)"), 1u) << out;
    // Only a process's name is shown: any other comes from the user's own data.
    EXPECT_EQ(count_of(out, "[WorldModel] Created entity 2 (File)"), 1u) << out;
    EXPECT_EQ(count_of(out, "Cursor"), 1u) << out;
    EXPECT_EQ(count_of(out, "Other name"), 0u);

    const auto e = model().get_entity(a);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "Cursor");
    EXPECT_EQ(e->type, EntityType::APPLICATION);
    EXPECT_EQ(e->natural_key, "k1");
    EXPECT_EQ(e->first_seen_ns, t0);
    EXPECT_EQ(e->last_seen_ns, t0);
    EXPECT_EQ(e->provenance.id, a);
    EXPECT_EQ(e->provenance.source, ProvenanceSource::OBSERVATION);
    EXPECT_EQ(e->provenance.timestamp_ns, t0);
    // A new entity has no observations yet: count, hourly frequency and last-active time start at
    // zero and are set only by touches.
    EXPECT_EQ(e->observation_count, 0u);
    EXPECT_EQ(e->frequency_per_hour, 0.0);
    EXPECT_EQ(e->last_active_ns, 0u);
    EXPECT_EQ(model().get_entity_count(), 2u);
    EXPECT_FALSE(model().get_entity(99));
}

// The newline in the name is written as a backslash followed by n, so the name cannot start a
// second log line; the only newline is the line's own end.
TEST_F(WorldModelTest, NamesReachTheLogEscaped) {
    ::testing::internal::CaptureStdout();
    model().create_entity(EntityType::APPLICATION, "evil\n2026-01-01 [ERROR] forged", "k");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Created entity: evil\\n2026-01-01 [ERROR] forged (Application)"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "\n"), 1u) << out;
}

// Each row creates an entity at clock_start and touches it once at clock_start + offset_ns; only a
// later time counts as an observation.
TEST_F(WorldModelTest, TouchAcceptsOnlyNewerTimes) {
    struct Case {
        const char* what;
        std::uint64_t clock_start;  // creation time
        std::int64_t offset_ns;     // touch time relative to creation
        std::uint64_t count;
        double per_hour;
        std::uint64_t last_active;  // as written: moves only within 10 s of its stored value
    };
    const std::uint64_t epoch = 1'700'000'000'000'000'000ULL;
    // Frequency is observations per hour since creation: one touch after two hours gives 0.5,
    // after half an hour 2.0; created at 1 s and touched at 5 s, 4 s have passed, so 3600 / 4 =
    // 900 per hour, and last-active moves to 5 s because that lies within 10 s of its stored 0.
    const Case cases[] = {
        {"equal time", epoch, 0, 0, 0.0, 0},
        {"earlier time", epoch, -5, 0, 0.0, 0},
        {"two hours later", epoch, static_cast<std::int64_t>(2 * kHourNs), 1, 0.5, 0},
        {"half an hour later", epoch, static_cast<std::int64_t>(kHourNs / 2), 1, 2.0, 0},
        {"near the epoch, within 10 s of 0", 1'000'000'000ULL, 4'000'000'000LL, 1, 900.0, 5'000'000'000ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set_now_ns(c.clock_start);
        // Rebuilt after setting the clock, so each row's entity is created at its own clock_start.
        rebuild({});
        const std::uint64_t id = model().create_entity(EntityType::TASK, "t", "t");
        const std::uint64_t t = c.clock_start + static_cast<std::uint64_t>(c.offset_ns);
        model().update_entity_last_seen(id, t);
        const auto e = model().get_entity(id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->observation_count, c.count);
        EXPECT_DOUBLE_EQ(e->frequency_per_hour, c.per_hour);
        // A rejected touch leaves the last-seen time at creation.
        EXPECT_EQ(e->last_seen_ns, c.count ? t : c.clock_start);
        EXPECT_EQ(e->last_active_ns, c.last_active);
    }
    // An unknown id is ignored; the one entity left is the last row's.
    model().update_entity_last_seen(12345, clock.now_ns() + kHourNs);  // unknown: nothing, no crash
    EXPECT_EQ(model().get_entity_count(), 1u);
}

TEST_F(WorldModelTest, PropertiesMergeLastValueWins) {
    const std::uint64_t id = model().create_entity(EntityType::PROJECT, "p", "p");
    // Keys merge: a new key is added and an existing one takes the newer value; the unknown id 999
    // changes nothing.
    model().update_entity_properties(id, {{"a", "1"}, {"b", "2"}});
    model().update_entity_properties(id, {{"b", "3"}});
    model().update_entity_properties(999, {{"x", "y"}});
    const auto e = model().get_entity(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->properties, (std::unordered_map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

TEST_F(WorldModelTest, RelationshipsCreateRefreshAndRefuse) {
    const std::uint64_t a = model().create_entity(EntityType::APPLICATION, "a", "a");
    const std::uint64_t b = model().create_entity(EntityType::APPLICATION, "b", "b");
    const std::uint64_t t0 = clock.now_ns();

    // An unknown end on either side, or a NaN or infinite strength, is refused with id 0 and
    // leaves nothing behind, not even a relation-list entry.
    EXPECT_EQ(model().create_relationship(a, 77, "blocks", 0.5), 0u);
    EXPECT_EQ(model().create_relationship(77, b, "blocks", 0.5), 0u);
    EXPECT_EQ(model().create_relationship(a, b, "blocks", std::nan("")), 0u);
    EXPECT_EQ(model().create_relationship(a, b, "blocks", std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(model().get_relationship_count(), 0u);
    EXPECT_TRUE(model().get_entity(a)->relations_out.empty());

    // The same (from, to, type) refreshes one relationship: same id, strength replaced by the
    // latest value, count and observation times growing. Another type, or the reverse direction,
    // makes a new one.
    const std::uint64_t r1 = model().create_relationship(a, b, "blocks", 0.5);
    clock.advance_ns(10);
    EXPECT_EQ(model().create_relationship(a, b, "blocks", 0.25), r1);
    const std::uint64_t r2 = model().create_relationship(a, b, "feeds", 0.9);
    const std::uint64_t r3 = model().create_relationship(b, a, "blocks", 0.9);
    EXPECT_EQ(r1, 1u);
    EXPECT_EQ(r2, 2u);
    EXPECT_EQ(r3, 3u);
    EXPECT_EQ(model().get_relationship_count(), 3u);

    const auto rel = model().get_relationship(r1);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->from_entity_id, a);
    EXPECT_EQ(rel->to_entity_id, b);
    EXPECT_EQ(rel->type, "blocks");
    EXPECT_EQ(rel->strength, 0.25);
    EXPECT_EQ(rel->observation_count, 2u);
    EXPECT_EQ(rel->observation_times, (std::vector<std::uint64_t>{t0, t0 + 10}));
    EXPECT_EQ(rel->first_observed_ns, t0);
    EXPECT_EQ(rel->last_observed_ns, t0 + 10);
    // Confidence is 1.0 whatever the strength; provenance keeps the first creation's id, source
    // and time.
    EXPECT_EQ(rel->confidence, 1.0);
    EXPECT_EQ(rel->provenance.id, r1);
    EXPECT_EQ(rel->provenance.source, ProvenanceSource::INFERENCE_ENGINE);
    EXPECT_EQ(rel->provenance.timestamp_ns, t0);

    const auto ea = model().get_entity(a);
    using Pairs = std::vector<std::pair<std::uint64_t, std::string>>;
    // Relation lists hold (other end, type) pairs in creation order; b's relationship to a shows
    // in a's in list.
    EXPECT_EQ(ea->relations_out, (Pairs{{b, "blocks"}, {b, "feeds"}}));
    EXPECT_EQ(ea->relations_in, (Pairs{{b, "blocks"}}));
    // Returned in creation order, by id.
    const auto from_a = model().get_relationships_from(a);
    ASSERT_EQ(from_a.size(), 2u);
    EXPECT_EQ(from_a[0].id, r1);
    EXPECT_EQ(from_a[1].id, r2);
    EXPECT_TRUE(model().get_relationships_from(99).empty());
    EXPECT_FALSE(model().get_relationship(99));
}

TEST_F(WorldModelTest, ObservationTimesKeepTheNewest64) {
    const std::uint64_t a = model().create_entity(EntityType::APPLICATION, "a", "a");
    const std::uint64_t b = model().create_entity(EntityType::APPLICATION, "b", "b");
    const std::uint64_t t0 = clock.now_ns();
    std::uint64_t r = 0;
    // 70 observations one nanosecond apart, at t0 to t0 + 69: the default keeps the newest 64, so
    // the list starts at t0 + 6, while the count and the first-observed time still cover all 70.
    for (int i = 0; i < 70; ++i) {
        r = model().create_relationship(a, b, "feeds", 1.0);
        clock.advance_ns(1);
    }
    const auto rel = model().get_relationship(r);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->observation_count, 70u);
    ASSERT_EQ(rel->observation_times.size(), 64u);
    EXPECT_EQ(rel->observation_times.front(), t0 + 6);
    EXPECT_EQ(rel->observation_times.back(), t0 + 69);
    EXPECT_EQ(rel->first_observed_ns, t0);
}

// Only ASCII letters fold: "a" matches the second name but not the third, whose first letter is a
// multibyte character; "ÄR" matches that name with Ä compared byte for byte and R folded.
TEST_F(WorldModelTest, SearchFoldsAsciiCase) {
    model().create_entity(EntityType::APPLICATION, "Cursor", "1");
    model().create_entity(EntityType::APPLICATION, "Safari", "2");
    model().create_entity(EntityType::APPLICATION, "Ärger", "3");
    EXPECT_EQ(model().search_entities("").size(), 3u);
    const auto cur = model().search_entities("CUR");
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0].name, "Cursor");
    EXPECT_EQ(model().search_entities("a").size(), 1u);  // "Safari"; Ä is not folded
    EXPECT_EQ(model().search_entities("ÄR").size(), 1u);
    EXPECT_TRUE(model().search_entities("zzz").empty());
}

TEST_F(WorldModelTest, GraphStreamEventsMakeApplicationsAndRelationships) {
    const Entity& p1 = graph_process(100, "Cursor", 11);
    const Entity& p2 = graph_process(200, "node", 22);
    const std::uint64_t g1 = p1.id, g2 = p2.id;
    clock.advance_ns(1000);
    // Events carry a time 500 ns after the model's entities are created, so each touch counts as
    // an observation.
    const std::uint64_t later = clock.now_ns() + 500;

    struct Case {
        const char* what;
        EdgeType type;
        float confidence;  // of the graph's edge
        bool edge_exists;
        const char* relationship;  // nullptr: none expected
    };
    // A relationship needs the edge to exist with a confidence above zero and not NaN; its type
    // comes from the edge type and its strength from the confidence. Both ends become entities in
    // every row.
    const Case cases[] = {
        {"blocks", EdgeType::BLOCKS, 0.8f, true, "blocks"},
        {"feeds", EdgeType::FEEDS, 0.5f, true, "feeds"},
        {"spawns", EdgeType::SPAWNS, 1.0f, true, "spawned"},
        {"contends", EdgeType::CONTENDS, 0.3f, true, "contends"},
        {"other edge type", static_cast<EdgeType>(9), 0.3f, true, "interacts"},
        {"confidence 0", EdgeType::BLOCKS, 0.0f, true, nullptr},
        {"NaN confidence", EdgeType::BLOCKS, std::nanf(""), true, nullptr},
        {"edge gone (a close names none)", EdgeType::BLOCKS, 0.9f, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild({});
        // An absent edge is sent as id 0.
        const std::uint64_t edge_id = c.edge_exists ? graph_edge(g1, g2, c.type, c.confidence) : 0;
        // Called directly, without the bus, so the effects are visible at once.
        model().on_graph_stream_event(stream_event(edge_id, g1, g2, c.type, later));

        ASSERT_EQ(model().get_entity_count(), 2u);
        const auto src = model().search_entities("cursor");
        ASSERT_EQ(src.size(), 1u);
        EXPECT_EQ(src[0].type, EntityType::APPLICATION);
        // A process's key is process_<pid>_<birth time>: pid 100 born at 11.
        EXPECT_EQ(src[0].natural_key, "process_100_11");
        EXPECT_EQ(src[0].last_seen_ns, later);
        // One observation, because the event's time is later than creation.
        EXPECT_EQ(src[0].observation_count, 1u);
        const auto dst = model().search_entities("node");
        ASSERT_EQ(dst.size(), 1u);
        EXPECT_EQ(dst[0].natural_key, "process_200_22");
        EXPECT_EQ(dst[0].observation_count, 1u);

        if (c.relationship == nullptr) {
            EXPECT_EQ(model().get_relationship_count(), 0u);
            continue;
        }
        const auto rels = model().get_relationships_from(src[0].id);
        ASSERT_EQ(rels.size(), 1u);
        EXPECT_EQ(rels[0].to_entity_id, dst[0].id);
        EXPECT_EQ(rels[0].type, c.relationship);
        // The float confidence is widened to double, so 0.3f compares as its own double value, not
        // as 0.3.
        EXPECT_DOUBLE_EQ(rels[0].strength, static_cast<double>(c.confidence));
    }
}

TEST_F(WorldModelTest, GraphStreamUnknownEndsAndEarlyEdges) {
    // An end the graph does not know is named and keyed by its graph id; once
    // the graph knows the process it is a second entity under its process key.
    model().on_graph_stream_event(stream_event(0, 4242, 4343, EdgeType::FEEDS, clock.now_ns() + 1));
    // The graph does not know 4242, so that end gets key and name entity_4242; 4343 likewise makes
    // a second entity.
    auto unknown = model().search_entities("entity_4242");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].natural_key, "entity_4242");

    const Entity& p = graph_process(7, "worker", 5);
    const std::uint64_t edge = graph_edge(p.id, p.id, EdgeType::CONTENDS, 0.7f);
    // The edge started before the entities exist: created, but not observed.
    model().on_graph_stream_event(stream_event(edge, p.id, p.id, EdgeType::CONTENDS, clock.now_ns() - 1));
    // entity_4242, entity_4343 and the worker.
    EXPECT_EQ(model().get_entity_count(), 3u);
    const auto worker = model().search_entities("worker");
    ASSERT_EQ(worker.size(), 1u);
    EXPECT_EQ(worker[0].natural_key, "process_7_5");
    EXPECT_EQ(worker[0].observation_count, 0u);
    // A self-loop is one relationship, listed on both sides.
    EXPECT_EQ(worker[0].relations_out.size(), 1u);
    EXPECT_EQ(worker[0].relations_in.size(), 1u);
}

TEST_F(WorldModelTest, ConnectorObservations) {
    // Builds a repository observation stamped with ts, its commits property carrying ts.
    auto repo = [&](std::uint64_t ts) {
        ConnectorObservationEvent event;
        event.connector_id = "git_local";
        event.entity_name = "app";
        event.entity_id = "/home/u/Projects/app";
        event.entity_type = "Repository";
        event.properties = {{"branch", "main"}, {"commits", std::to_string(ts)}};
        event.timestamp_ns = ts;
        return event;
    };
    const std::uint64_t t0 = clock.now_ns();
    ::testing::internal::CaptureStdout();
    // The middle observation has time 0: its properties still merge, but it is not counted and
    // last-seen stays; only the first and third count.
    model().on_connector_observation(repo(t0 + 10));
    model().on_connector_observation(repo(0));  // 0: the last-seen time stays
    model().on_connector_observation(repo(t0 + 20));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // At INFO: the creation once, and neither the repository's name nor a
    // line per observation.
    EXPECT_EQ(count_of(out, "[WorldModel] Created entity 1 (Repository)"), 1u) << out;
    EXPECT_EQ(count_of(out, "\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "app"), 0u) << out;

    ASSERT_EQ(model().get_entity_count(), 1u);
    const auto e = model().get_entity(1);
    EXPECT_EQ(e->type, EntityType::REPOSITORY);
    EXPECT_EQ(e->natural_key, "/home/u/Projects/app");
    EXPECT_EQ(e->last_seen_ns, t0 + 20);
    EXPECT_EQ(e->observation_count, 2u);
    EXPECT_EQ(e->properties.at("commits"), std::to_string(t0 + 20));

    struct Case {
        const char* what;
        const char* related_id;
        const char* relationship;
        bool related;
    };
    // A relationship needs both a related id and a relationship name; with either empty only the
    // main entity is made.
    const Case cases[] = {
        {"relationship without related id", "", "attends", false},
        {"related id without relationship", "r1", "", false},
        {"both", "r1", "attends", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rebuild({});
        ConnectorObservationEvent event;
        event.connector_id = "calendar";
        event.entity_name = "Team sync";
        event.entity_id = "calendar://Team sync";
        event.entity_type = "Meeting";
        event.related_entity_name = "Alice";
        event.related_entity_id = c.related_id;
        event.relationship = c.relationship;
        event.confidence = 0.6;
        model().on_connector_observation(event);
        EXPECT_EQ(model().get_entity_count(), c.related ? 2u : 1u);
        EXPECT_EQ(model().get_relationship_count(), c.related ? 1u : 0u);
        if (!c.related) continue;
        const auto alice = model().search_entities("Alice");
        ASSERT_EQ(alice.size(), 1u);
        // The related end is keyed by its id, named by its name and typed UNKNOWN; the
        // relationship's strength is the event's confidence.
        EXPECT_EQ(alice[0].type, EntityType::UNKNOWN);
        EXPECT_EQ(alice[0].natural_key, "r1");
        const auto rel = model().get_relationship(1);
        EXPECT_EQ(rel->to_entity_id, alice[0].id);
        EXPECT_EQ(rel->type, "attends");
        EXPECT_EQ(rel->strength, 0.6);
    }
}

TEST_F(WorldModelTest, ConnectorTextReachesTheLogEscaped) {
    ConnectorObservationEvent event;
    // Carriage return, newline and tab each reach the log as a backslash sequence.
    event.connector_id = "git\r_local";
    event.entity_name = "line\nfeed";
    event.entity_id = "x";
    event.entity_type = "Repo\tsitory";
    // The connector's text is shown at DEBUG only.
    const LogLevel before = Logger::get_min_level();
    Logger::set_min_level(LogLevel::DEBUG);
    ::testing::internal::CaptureStdout();
    model().on_connector_observation(event);
    const std::string out = ::testing::internal::GetCapturedStdout();
    Logger::set_min_level(before);
    // The type text matches no name, so the entity is Unknown.
    EXPECT_NE(out.find("[INFO] [WorldModel] Created entity 1 (Unknown)"), std::string::npos) << out;
    EXPECT_NE(out.find("[DEBUG] [WorldModel] Updated entity from connector git\\r_local: line\\nfeed (Repo\\tsitory)"),
              std::string::npos)
        << out;
    EXPECT_LT(out.find("Created entity"), out.find("Updated entity"));
    EXPECT_EQ(count_of(out, "\n"), 3u) << out;  // the received line, the creation and the update
}

TEST_F(WorldModelTest, HandlersThroughARealBus) {
    // Two graph processes and one FEEDS edge of confidence 0.9, sent again and again as the same
    // edge.
    const Entity& p1 = graph_process(1, "a", 1);
    const Entity& p2 = graph_process(2, "b", 2);
    const std::uint64_t edge = graph_edge(p1.id, p2.id, EdgeType::FEEDS, 0.9f);
    auto publish_edge = [&] {
        auto e = std::make_unique<GraphStreamEvent>(stream_event(edge, p1.id, p2.id, EdgeType::FEEDS, clock.now_ns()));
        bus.publish(std::move(e));
    };
    auto publish_obs = [&](const std::string& key) {
        auto e = std::make_unique<ConnectorObservationEvent>();
        e->connector_id = "git_local";
        e->entity_name = key;
        e->entity_id = key;
        e->entity_type = "Repository";
        bus.publish(std::move(e));
    };

    // Before start nothing is subscribed; without async processing publish delivers on the calling
    // thread, so counts can be checked right after.
    publish_edge();  // before start: not subscribed
    EXPECT_EQ(model().get_entity_count(), 0u);

    model().start();
    // A second start replaces the subscriptions, leaving two subscribers.
    model().start();  // replaces, so each event is handled once
    EXPECT_EQ(bus.get_subscriber_count(), 2u);
    publish_edge();
    publish_obs("r1");
    // The two processes and repository r1.
    EXPECT_EQ(model().get_entity_count(), 3u);
    // Only the event published after start counted.
    EXPECT_EQ(model().get_relationship(1)->observation_count, 1u);

    bus.start_async_processing();
    for (int i = 0; i < 50; ++i) {
        clock.advance_ns(1);
        publish_edge();
    }
    publish_obs("r2");
    // r2 is the fourth entity, published after all 50 edge events.
    ASSERT_TRUE(testing::wait_until([&] { return model().get_entity_count() == 4; }));
    // Delivered in order on one thread: the edges came before the observation.
    EXPECT_EQ(model().get_relationship(1)->observation_count, 51u);

    // stop removes both subscriptions, so r3 is never handled; the count is checked after the bus
    // stops.
    model().stop();
    EXPECT_EQ(bus.get_subscriber_count(), 0u);
    publish_obs("r3");
    bus.stop_async_processing();
    EXPECT_EQ(model().get_entity_count(), 4u);
}

// ---- Limits ----

class WorldModelLimitsTest : public WorldModelTest {
protected:
    // Four entities and three relationships at most.
    WorldModelLimitsTest() : WorldModelTest({.max_entities = 4, .max_relationships = 3, .max_observation_times = 64}) {}
    std::uint64_t make(const std::string& key) { return model().create_entity(EntityType::APPLICATION, key, key); }
    // Names equal keys here, so a search finds the entity while it lives.
    bool alive(const std::string& key) { return !model().search_entities(key).empty(); }
};

TEST_F(WorldModelLimitsTest, LeastRecentlySeenEntityLeavesWithItsRelationships) {
    // Made in order a, b, c, d; relationships 1 (a to b), 2 (c to b) and 3 (b to d).
    const std::uint64_t a = make("a"), b = make("b"), c = make("c"), d = make("d");
    ASSERT_NE(model().create_relationship(a, b, "feeds", 1.0), 0u);
    ASSERT_NE(model().create_relationship(c, b, "feeds", 1.0), 0u);
    ASSERT_NE(model().create_relationship(b, d, "feeds", 1.0), 0u);
    // Seen again: a by its key, b by a touch (even one that is not newer).
    EXPECT_EQ(make("a"), a);
    // Time 0 is older than last-seen, so the touch is rejected, yet it still counts as seeing b
    // for eviction.
    model().update_entity_last_seen(b, 0);
    model().update_entity_last_seen(d, clock.now_ns() + 1);

    ::testing::internal::CaptureStdout();
    // Recency now runs c, a, b, d from oldest, so e evicts c with its relationship 2.
    make("e");  // c is now the least recently seen
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Entity limit of 4 reached"), std::string::npos) << out;
    EXPECT_EQ(model().get_entity_count(), 4u);
    EXPECT_FALSE(model().get_entity(c));
    EXPECT_FALSE(model().get_relationship(2));
    EXPECT_EQ(model().get_relationship_count(), 2u);
    using Pairs = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(model().get_entity(b)->relations_in, (Pairs{{a, "feeds"}}));
    EXPECT_TRUE(alive("a") && alive("b") && alive("d") && alive("e"));

    // Its key is free again: the same name comes back as a new entity.
    ::testing::internal::CaptureStdout();
    // Recency now runs a, b, d, e, so a leaves with relationship 1 and b's in list empties; c gets
    // a fresh id above d's, since ids are never reused.
    const std::uint64_t c2 = make("c");  // evicts a (least recently seen now)
    const std::string again = ::testing::internal::GetCapturedStdout();
    EXPECT_GT(c2, d);
    EXPECT_EQ(count_of(again, "Created entity: c (Application)"), 1u);
    // The limit message is logged once per model.
    EXPECT_EQ(count_of(again, "Entity limit"), 0u);  // said once
    EXPECT_FALSE(model().get_entity(a));
    EXPECT_TRUE(model().get_entity(b)->relations_in.empty());
    EXPECT_TRUE(model().get_relationships_from(b).size() == 1u);
    // a's id was evicted, so the relationship is refused.
    EXPECT_EQ(model().create_relationship(a, b, "feeds", 1.0), 0u);  // stale id
}

TEST_F(WorldModelLimitsTest, LeastRecentlyObservedRelationshipLeaves) {
    const std::uint64_t a = make("a"), b = make("b");
    const std::uint64_t r1 = model().create_relationship(a, b, "t1", 1.0);
    const std::uint64_t r2 = model().create_relationship(a, b, "t2", 1.0);
    const std::uint64_t r3 = model().create_relationship(a, b, "t3", 1.0);
    // Refreshing r1 makes it newer than r2 and r3, so r4, the fourth, evicts r2.
    EXPECT_EQ(model().create_relationship(a, b, "t1", 0.5), r1);  // refreshed: r2 is now oldest
    const std::uint64_t r4 = model().create_relationship(b, a, "t4", 1.0);
    EXPECT_EQ(model().get_relationship_count(), 3u);
    EXPECT_FALSE(model().get_relationship(r2));
    EXPECT_TRUE(model().get_relationship(r1) && model().get_relationship(r3) && model().get_relationship(r4));
    using Pairs = std::vector<std::pair<std::uint64_t, std::string>>;
    // r2's pair leaves a's out list; the others keep their order.
    EXPECT_EQ(model().get_entity(a)->relations_out, (Pairs{{b, "t1"}, {b, "t3"}}));
    // The (from, to, type) slot is free again: a new relationship, a new id.
    EXPECT_GT(model().create_relationship(a, b, "t2", 1.0), r4);
}

TEST_F(WorldModelTest, HubKeepsOnlyLiveRelationsAsPeersLeave) {
    QuietLog quiet;
    // 50 entities but room for 1,000 relationships, so only entity eviction removes relationships.
    rebuild({.max_entities = 50, .max_relationships = 1000, .max_observation_times = 64});
    const std::uint64_t hub = model().create_entity(EntityType::APPLICATION, "hub", "hub");
    for (int i = 0; i < 500; ++i) {
        const std::string key = "peer" + std::to_string(i);
        const std::uint64_t peer = model().create_entity(EntityType::APPLICATION, key, key);
        // Each touch is newer than the last, keeping the hub more recently seen than every peer
        // made before it; the oldest peer leaves as each new one arrives.
        model().update_entity_last_seen(hub, clock.now_ns() + static_cast<std::uint64_t>(i) + 1);
        ASSERT_NE(model().create_relationship(hub, peer, "feeds", 1.0), 0u);
        ASSERT_NE(model().create_relationship(peer, hub, "blocks", 1.0), 0u);
    }
    // The hub and the last 49 peers, 451 to 499, each with two relationships to the hub: 98.
    EXPECT_EQ(model().get_entity_count(), 50u);
    const auto h = model().get_entity(hub);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->relations_out.size(), 49u);
    EXPECT_EQ(h->relations_in.size(), 49u);
    EXPECT_EQ(model().get_relationship_count(), 98u);
    // Newest peers, in creation order.
    EXPECT_EQ(model().get_entity(h->relations_out.back().first)->name, "peer499");
    EXPECT_EQ(model().get_entity(h->relations_out.front().first)->name, "peer451");
    EXPECT_EQ(model().get_relationships_from(hub).size(), 49u);

    // Seen no more, the hub, far older than every other entity, leaves.
    for (int i = 0; i < 50; ++i) {
        const std::string key = "late" + std::to_string(i);
        model().create_entity(EntityType::APPLICATION, key, key);
    }
    EXPECT_FALSE(model().get_entity(hub));
    EXPECT_EQ(model().get_entity_count(), 50u);
    EXPECT_EQ(model().get_relationship_count(), 0u);
    EXPECT_EQ(model().search_entities("late").size(), 50u);
}

// The relationship limit, not the entities, empties a hub's lists from the
// front while new relationships join at the back (a loop on the hub among
// them); the lists then compact and the hub still leaves cleanly.
TEST_F(WorldModelTest, HubListsFollowTheRelationshipLimitAndTheHubLeavesCleanly) {
    QuietLog quiet;
    // 40 entities but only 10 relationships, so the relationship limit evicts first.
    rebuild({.max_entities = 40, .max_relationships = 10, .max_observation_times = 64});
    const std::uint64_t hub = model().create_entity(EntityType::APPLICATION, "hub", "hub");
    // The loop is the oldest relationship, so it leaves first and the in list empties with it.
    ASSERT_NE(model().create_relationship(hub, hub, "loop", 1.0), 0u);
    std::vector<std::uint64_t> peers;
    for (int i = 0; i < 30; ++i) {
        const std::string key = "peer" + std::to_string(i);
        peers.push_back(model().create_entity(EntityType::APPLICATION, key, key));
        ASSERT_NE(model().create_relationship(hub, peers.back(), "feeds", 1.0), 0u);
    }
    const auto h = model().get_entity(hub);
    ASSERT_TRUE(h);
    using Pairs = std::vector<std::pair<std::uint64_t, std::string>>;
    Pairs newest;
    // Of 31 relationships only the 10 newest remain: hub to peers 20 to 29.
    for (int i = 20; i < 30; ++i) newest.emplace_back(peers[static_cast<std::size_t>(i)], "feeds");
    EXPECT_EQ(h->relations_out, newest);
    EXPECT_TRUE(h->relations_in.empty());
    EXPECT_EQ(model().get_relationships_from(hub).size(), 10u);

    // New entities push the hub (least recently seen) out with its relationships.
    for (int i = 0; i < 40; ++i) model().create_entity(EntityType::APPLICATION, "x" + std::to_string(i), "x" + std::to_string(i));
    EXPECT_FALSE(model().get_entity(hub));
    EXPECT_EQ(model().get_relationship_count(), 0u);
    EXPECT_EQ(model().get_entity_count(), 40u);
}

// The records of evicted entities and relationships are filled again by the
// next ones: nothing of the earlier occupant may show through.
TEST_F(WorldModelLimitsTest, NewcomersCarryNothingOfWhatLeftBeforeThem) {
    const std::uint64_t a = make("a"), b = make("b");
    model().update_entity_properties(a, {{"branch", "main"}});
    model().update_entity_last_seen(a, clock.now_ns() + kHourNs);
    // a carries properties and a last-seen an hour ahead, and r1 is refreshed three times with a
    // new strength and more times, so its record holds plenty to leak.
    const std::uint64_t r1 = model().create_relationship(a, b, "feeds", 0.25);
    for (int i = 0; i < 3; ++i) {
        clock.advance_ns(1000);
        ASSERT_EQ(model().create_relationship(a, b, "feeds", 0.5), r1);
    }
    model().create_relationship(b, a, "blocks", 1.0);
    model().create_relationship(b, b, "loop", 1.0);
    clock.advance_ns(1000);
    const std::uint64_t c = make("c");
    // At the limit of three, r1 was last observed before b to a and b to b were made, so it is
    // evicted; the new relationship must start with its own single time and strength.
    const std::uint64_t fresh = model().create_relationship(b, c, "spawned", 0.75);  // r1 leaves
    ASSERT_FALSE(model().get_relationship(r1));
    const auto rel = model().get_relationship(fresh);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->from_entity_id, b);
    EXPECT_EQ(rel->to_entity_id, c);
    EXPECT_EQ(rel->type, "spawned");
    EXPECT_EQ(rel->strength, 0.75);
    EXPECT_EQ(rel->observation_count, 1u);
    EXPECT_EQ(rel->observation_times, (std::vector<std::uint64_t>{clock.now_ns()}));
    EXPECT_EQ(rel->first_observed_ns, clock.now_ns());
    EXPECT_EQ(rel->provenance.id, fresh);

    make("d");
    // Touches at time 0 are rejected but still count as sight for b, c and d; a's last-seen lies
    // an hour ahead, yet it was seen before them, so e evicts a.
    model().update_entity_last_seen(b, 0);
    model().update_entity_last_seen(c, 0);
    model().update_entity_last_seen(make("d"), 0);
    const std::uint64_t e = make("e");  // a leaves, with its relationships
    ASSERT_FALSE(model().get_entity(a));
    const auto entity = model().get_entity(e);
    ASSERT_TRUE(entity);
    EXPECT_EQ(entity->name, "e");
    EXPECT_EQ(entity->natural_key, "e");
    // e must hold none of a's properties, relations or counts.
    EXPECT_TRUE(entity->properties.empty());
    EXPECT_TRUE(entity->relations_out.empty());
    EXPECT_TRUE(entity->relations_in.empty());
    EXPECT_EQ(entity->observation_count, 0u);
    EXPECT_EQ(entity->first_seen_ns, clock.now_ns());
    EXPECT_EQ(entity->last_seen_ns, clock.now_ns());
    EXPECT_EQ(entity->frequency_per_hour, 0.0);
    // e's relationship list starts empty and then holds only this one.
    const std::uint64_t later = model().create_relationship(e, c, "feeds", 1.0);
    EXPECT_EQ(model().get_relationships_from(e).size(), 1u);
    EXPECT_EQ(model().get_relationships_from(e).front().id, later);
}

// A relationship refreshed all along stays while many newer ones come and
// go, far beyond the limit's count of ids; it is found by id the whole time
// and leaves cleanly once the refreshes stop.
TEST_F(WorldModelLimitsTest, ARefreshedRelationshipOutlivesManyNewerIds) {
    const std::uint64_t a = make("a"), b = make("b");
    // kept gets id 1; the others get 2 to 201.
    const std::uint64_t kept = model().create_relationship(a, b, "kept", 1.0);
    std::vector<std::uint64_t> others;
    for (int i = 0; i < 200; ++i) {
        others.push_back(model().create_relationship(a, b, "t" + std::to_string(i), 1.0));
        // Each refresh makes kept the newest, so each new relationship evicts the oldest of the
        // others instead.
        ASSERT_EQ(model().create_relationship(a, b, "kept", 0.5), kept);
        ASSERT_TRUE(model().get_relationship(kept)) << i;
    }
    const auto rel = model().get_relationship(kept);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->observation_count, 201u);
    EXPECT_EQ(rel->type, "kept");
    for (std::size_t i = 0; i < others.size(); ++i) {
        // At the limit of three, only the last two others remain beside kept.
        EXPECT_EQ(model().get_relationship(others[i]).has_value(), i >= 198) << i;
    }
    EXPECT_FALSE(model().get_relationship(others.back() + 1));
    using Pairs = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(model().get_entity(a)->relations_out, (Pairs{{b, "kept"}, {b, "t198"}, {b, "t199"}}));

    // Three newer ones push out t198, t199 and then the one no longer refreshed.
    for (const char* type : {"n1", "n2", "n3"}) ASSERT_NE(model().create_relationship(b, a, type, 1.0), 0u);
    EXPECT_FALSE(model().get_relationship(kept));
    EXPECT_EQ(model().get_relationship_count(), 3u);
    EXPECT_TRUE(model().get_entity(a)->relations_out.empty());
    EXPECT_EQ(model().get_entity(a)->relations_in, (Pairs{{b, "n1"}, {b, "n2"}, {b, "n3"}}));
    // The next id after n3's, others.back() + 4.
    EXPECT_EQ(model().create_relationship(a, b, "kept", 1.0), others.back() + 4);
}

// A source's relationships are found by a search of its list while it has
// few and through the key index once it has many; a refresh finds the same
// relationship, never a second, while its source fans out and back in.
TEST_F(WorldModelTest, RefreshFindsTheSameRelationshipAsASourceFansOutAndBackIn) {
    QuietLog quiet;
    rebuild({.max_entities = 60, .max_relationships = 16, .max_observation_times = 64});
    auto make = [&](const std::string& key) { return model().create_entity(EntityType::APPLICATION, key, key); };
    const std::uint64_t a = make("a"), b = make("b");
    std::vector<std::uint64_t> targets, rels;
    auto add = [&](int i) {
        targets.push_back(make("t" + std::to_string(i)));
        rels.push_back(model().create_relationship(a, targets.back(), "feeds", 1.0));
        ASSERT_NE(rels.back(), 0u);
        // Every earlier one, refreshed, is itself; another type is another.
        for (std::size_t j = 0; j < rels.size(); ++j) {
            ASSERT_EQ(model().create_relationship(a, targets[j], "feeds", 0.5), rels[j]) << i << " " << j;
        }
    };
    for (int i = 0; i < 16; ++i) add(i);
    EXPECT_EQ(model().get_relationship_count(), 16u);

    // b's relationships push a's out, least recently observed first.
    for (int i = 0; i < 12; ++i) ASSERT_NE(model().create_relationship(b, targets[static_cast<std::size_t>(i)], "blocks", 1.0), 0u);
    targets.erase(targets.begin(), targets.begin() + 12);
    rels.erase(rels.begin(), rels.begin() + 12);
    ASSERT_EQ(model().get_relationships_from(a).size(), 4u);
    for (std::size_t j = 0; j < rels.size(); ++j) {
        EXPECT_EQ(model().create_relationship(a, targets[j], "feeds", 0.5), rels[j]) << j;
    }

    // Out again: a's refreshed relationships stay, b's leave.
    for (int i = 16; i < 24; ++i) add(i);
    const auto from_a = model().get_relationships_from(a);
    ASSERT_EQ(from_a.size(), 12u);
    for (std::size_t j = 0; j < rels.size(); ++j) {
        EXPECT_EQ(from_a[j].id, rels[j]);
        EXPECT_EQ(from_a[j].to_entity_id, targets[j]);
    }
    EXPECT_EQ(model().get_relationships_from(b).size(), 4u);
    // Another type to the same target is a new relationship with a new id.
    EXPECT_GT(model().create_relationship(a, targets[0], "spawned", 1.0), rels.back());
    EXPECT_EQ(model().get_relationship_count(), 16u);
}
// A source remembers which keys its relationships may have, to skip the search
// for a new one: with more keys than it has room to tell apart, after its
// relationships left and after they all left and others came, a refresh still
// finds the one relationship it names.
TEST_F(WorldModelTest, RefreshFindsItsRelationshipWhateverTheSourceHeldBefore) {
    QuietLog quiet;
    // 302 entities and at most 150 relationships.
    rebuild({.max_entities = 400, .max_relationships = 150, .max_observation_times = 64});
    auto make = [&](const std::string& key) { return model().create_entity(EntityType::APPLICATION, key, key); };
    const std::uint64_t a = make("a"), b = make("b");
    std::vector<std::uint64_t> targets;
    for (int i = 0; i < 300; ++i) targets.push_back(make("t" + std::to_string(i)));
    auto relate_all = [&](std::uint64_t from, std::size_t first, std::size_t count, const std::string& type) {
        std::vector<std::uint64_t> ids;
        for (std::size_t i = first; i < first + count; ++i) {
            ids.push_back(model().create_relationship(from, targets[i], type, 1.0));
        }
        return ids;
    };
    auto refreshed_are = [&](std::uint64_t from, std::size_t first, const std::vector<std::uint64_t>& ids,
                             const std::string& type) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(model().create_relationship(from, targets[first + i], type, 0.5), ids[i]) << type << " " << i;
        }
    };

    // 150 keys from one source: every bit it has stands for several.
    const auto many = relate_all(a, 0, 150, "feeds");
    refreshed_are(a, 0, many, "feeds");
    EXPECT_EQ(model().get_relationship_count(), 150u);

    // b's relationships push all but ten of a's out, then all of them.
    const auto from_b = relate_all(b, 150, 140, "blocks");
    ASSERT_EQ(model().get_relationships_from(a).size(), 10u);
    refreshed_are(a, 140, {many.end() - 10, many.end()}, "feeds");
    refreshed_are(b, 150, from_b, "blocks");
    // With a's last ten and all of b's refreshed in that order, b's ten more evict a's ten.
    relate_all(b, 0, 10, "blocks");
    ASSERT_TRUE(model().get_relationships_from(a).empty());

    // a relates anew, to targets it had and had not, of another type too.
    const auto again = relate_all(a, 140, 20, "spawned");
    refreshed_are(a, 140, again, "spawned");
    EXPECT_EQ(model().get_relationships_from(a).size(), 20u);
}


// Keys of every length name their entity, whether the record holds them in
// place or aside, also in a record that held a key of the other kind before.
TEST_F(WorldModelLimitsTest, KeysOfAnyLengthNameOneEntity) {
    // The keys straddle 48 bytes: the two 49-byte keys share their first 48 bytes and differ only
    // in the last.
    const std::string prefix(48, 'k');
    struct Case {
        const char* what;
        std::string key;
    };
    const Case cases[] = {
        {"empty", ""},
        {"48 bytes", prefix},
        {"49 bytes, the first 48 shared", prefix + "x"},
        {"49 bytes, the last one differs", prefix + "y"},
        {"long", std::string(300, 'q')},
        {"process key", "process_4194304_1765800000123456789"},
        {"embedded NUL", std::string("a\0b", 3)},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Limit 4: fillers push the first round's entities out, and the
        // second round refills their records in the other order, so long and
        // short keys trade records.
        if (round == 1) {
            // Four fillers evict the survivors of round 0.
            for (const char* filler : {"f0", "f1", "f2", "f3"}) model().create_entity(EntityType::FILE, filler, filler);
        }
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < 7; ++i) {
            // Round 1 walks the cases in reverse.
            const Case& c = cases[round == 0 ? i : 6 - i];
            ids.push_back(model().create_entity(EntityType::FILE, c.what, c.key));
            // The same key with another name returns the same id and keeps the first name.
            EXPECT_EQ(model().create_entity(EntityType::FILE, "again", c.key), ids.back()) << c.what;
            const auto e = model().get_entity(ids.back());
            ASSERT_TRUE(e) << c.what;
            EXPECT_EQ(e->natural_key, c.key) << c.what;
            EXPECT_EQ(e->name, c.what);
        }
        // Seven made at a limit of four: only the last four remain.
        EXPECT_EQ(model().get_entity_count(), 4u);
        for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
        // The three oldest left, so their keys make new entities.
        const Case& gone = cases[round == 0 ? 0 : 6];
        // The first of the round (the empty key in round 0, the embedded NUL in round 1) was
        // evicted, so its key makes a new, higher id.
        EXPECT_GT(model().create_entity(EntityType::FILE, "back", gone.key), ids.back()) << gone.what;
    }
}

TEST_F(WorldModelLimitsTest, ClearForgetsEverythingAndIdsKeepRising) {
    const std::uint64_t a = make("a"), b = make("b");
    const std::uint64_t r = model().create_relationship(a, b, "feeds", 1.0);
    // clear removes every entity and relationship, but the id counters carry on.
    model().clear();
    EXPECT_EQ(model().get_entity_count(), 0u);
    EXPECT_EQ(model().get_relationship_count(), 0u);
    EXPECT_FALSE(model().get_entity(a));
    EXPECT_FALSE(model().get_relationship(r));
    EXPECT_TRUE(model().search_entities("").empty());
    // a and b no longer exist, so the relationship is refused.
    EXPECT_EQ(model().create_relationship(a, b, "feeds", 1.0), 0u);

    // Filled past its limits again: keys, recency and eviction all start afresh.
    std::vector<std::uint64_t> ids;
    // Five at a limit of four: ids[0], the first made, leaves.
    for (const char* key : {"a", "b", "c", "d", "e"}) ids.push_back(make(key));
    EXPECT_GT(ids[0], b);
    EXPECT_EQ(model().get_entity_count(), 4u);
    EXPECT_FALSE(model().get_entity(ids[0]));
    EXPECT_GT(model().create_relationship(ids[1], ids[2], "feeds", 1.0), r);
    EXPECT_EQ(model().get_entity(ids[2])->relations_in.size(), 1u);
}

TEST_F(WorldModelTest, DefaultLimitsHold) {
    QuietLog quiet;
    // 20,005 processes: the first five leave.
    std::vector<std::uint64_t> ids;
    // The default limit is 20,000 entities, so the first five made leave.
    for (int i = 0; i < 20'005; ++i) {
        const std::string key = "p" + std::to_string(i);
        ids.push_back(model().create_entity(EntityType::APPLICATION, key, key));
    }
    EXPECT_EQ(model().get_entity_count(), 20'000u);
    EXPECT_FALSE(model().get_entity(ids[4]));
    EXPECT_TRUE(model().get_entity(ids[5]));
    // 100,005 distinct relationships among the survivors: the five oldest leave.
    std::uint64_t first = 0, n = 0;
    // Pairs (ids[i], ids[i + k]) for growing gaps k; i starts at 5 to skip the evicted ids and
    // every pair is distinct, so each call makes a new relationship. Gap 1 alone gives 19,999.
    for (std::size_t k = 1; n < 100'005; ++k) {
        for (std::size_t i = 5; i + k < ids.size() && n < 100'005; i += 1, ++n) {
            const std::uint64_t r = model().create_relationship(ids[i], ids[i + k], "feeds", 1.0);
            ASSERT_NE(r, 0u);
            if (first == 0) first = r;
        }
    }
    EXPECT_EQ(model().get_relationship_count(), 100'000u);
    // Ids are consecutive, so first + 4 is the fifth made, the last evicted under the 100,000
    // limit.
    EXPECT_FALSE(model().get_relationship(first + 4));
    EXPECT_TRUE(model().get_relationship(first + 5));
}

}  // namespace
}  // namespace velmor::intelligence
