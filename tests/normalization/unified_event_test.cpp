// The unified bus event: its fresh state, ids, actors and features, and the
// four ready-made builders.

#include "normalization/unified_event.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "normalization/event_builders.h"

namespace velmor::normalization {
namespace {

// Same as the helper in the normalizer test: a missing key throws, and a non-string value gives a
// marker that fails any comparison.
std::string text_of(const UnifiedEvent& e, const std::string& key) {
    const auto* s = std::any_cast<std::string>(&e.metadata.at(key));
    return s ? *s : "<not a string>";
}

// A new event starts as category 7, Generic. Both actors are of type 7 and empty, there is no
// operation, no related ids and no features, and confidence is 1 with a zero update time.
TEST(UnifiedEventTest, AFreshEventHasNoCategoryNoActorsAndFullConfidence) {
    UnifiedEvent e("tester", event_bus::EventPriority::HIGH);
    EXPECT_EQ(e.source, "tester");
    EXPECT_EQ(e.priority, event_bus::EventPriority::HIGH);
    EXPECT_EQ(static_cast<int>(e.get_category()), 7);
    EXPECT_STREQ(semantic_category_to_string(e.get_category()), "Generic");
    for (const Actor* a : {&e.get_source_actor(), &e.get_target_actor()}) {
        EXPECT_EQ(a->type, 7);
        EXPECT_TRUE(a->id.empty() && a->name.empty() && a->attributes.empty());
    }
    EXPECT_TRUE(e.get_operation().empty());
    EXPECT_TRUE(e.get_related_event_ids().empty());
    EXPECT_TRUE(e.get_features().empty());
    EXPECT_FLOAT_EQ(e.confidence, 1.0f);
    EXPECT_EQ(e.confidence_updated_ns, 0u);
    EXPECT_STREQ(e.get_type_name(), "UnifiedEvent");
    EXPECT_EQ(e.get_type_id(), UnifiedEvent::get_static_type_id());
}

TEST(UnifiedEventTest, CategoryNames) {
    const char* names[] = {"ProcessSpawn", "ProcessExit",         "Synchronization", "DataFlow",
                           "ResourceAccess", "ConfigurationChange", "UnusualActivity", "Generic",
                           "Generic"};
    // 200 lies outside the named values and still maps to "Generic".
    int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 200};
    for (int i = 0; i < 9; ++i) {
        EXPECT_STREQ(semantic_category_to_string(static_cast<SemanticCategory>(values[i])), names[i]);
    }
}

// Splits "evt_<ns>_<n>" into its two numbers; false when the id has another shape.
bool split_id(const std::string& id, std::string& ns, std::string& n) {
    // An empty part is rejected, so "evt__1" and "evt_5_" both fail.
    auto digits = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    // rfind from position 0 can only match at the start, so this acts as a prefix test.
    if (id.rfind("evt_", 0) != 0) return false;
    // The search starts at 4, past "evt_", so it finds the separator between the two numbers:
    // "evt_123_4" splits into "123" and "4".
    auto sep = id.find('_', 4);
    if (sep == std::string::npos) return false;
    ns = id.substr(4, sep - 4);
    n = id.substr(sep + 1);
    return digits(ns) && digits(n);
}

TEST(UnifiedEventTest, IdsCarryTheTimeAndAProcessWideCounter) {
    UnifiedEvent a("t", event_bus::EventPriority::LOW);
    UnifiedEvent b("t", event_bus::EventPriority::LOW);
    std::string ns_a, n_a, ns_b, n_b;
    ASSERT_TRUE(split_id(a.get_event_id(), ns_a, n_a)) << a.get_event_id();
    ASSERT_TRUE(split_id(b.get_event_id(), ns_b, n_b)) << b.get_event_id();
    EXPECT_TRUE(ns_a.ends_with("000")) << "microsecond clock in nanoseconds";
    // Within a few seconds of the event's own time stamp.
    EXPECT_NEAR(static_cast<double>(std::stoull(ns_a)), static_cast<double>(a.timestamp), 5e9);
    // Two events made back to back on one thread get consecutive counters.
    EXPECT_EQ(std::stoull(n_b), std::stoull(n_a) + 1);
}

TEST(UnifiedEventTest, IdsAreUniqueAcrossThreads) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own vector, and the outer vector is sized before any
        // thread starts, so the threads share no container they grow.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(UnifiedEvent::generate_event_id());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    for (const auto& v : ids) seen.insert(v.begin(), v.end());
    // 4 × 2000 = 8000 ids, and a set of 8000 means none repeated.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(UnifiedEventTest, FeaturesOverwriteAndAbsentIsEmptyNotZero) {
    UnifiedEvent e("t", event_bus::EventPriority::LOW);
    e.add_feature("x", 1.5f);
    e.add_feature("x", 2.5f);
    e.add_feature("zero", 0.0f);
    // get_feature returns an optional, so a stored 0 is told apart from a missing name.
    EXPECT_EQ(e.get_feature("x"), 2.5f);
    EXPECT_EQ(e.get_feature("zero"), 0.0f);
    EXPECT_FALSE(e.get_feature("missing").has_value());
    EXPECT_EQ(e.get_features().size(), 2u);
}

TEST(UnifiedEventTest, ActorsAndRelatedIdsAreCopiedIn) {
    UnifiedEvent e("t", event_bus::EventPriority::LOW);
    // Fields in order: type, id, name, attributes.
    Actor actor{0, "pid:5", "five", {{"inode", "12"}}};
    e.set_source_actor(actor);
    actor.attributes["inode"] = "99";  // the event keeps its own copy
    EXPECT_EQ(e.get_source_actor().attributes.at("inode"), "12");

    // Passing the event's own actor back in must leave every field intact.
    e.set_source_actor(e.get_source_actor());  // assigning itself changes nothing
    EXPECT_EQ(e.get_source_actor().id, "pid:5");
    EXPECT_EQ(e.get_source_actor().name, "five");
    EXPECT_EQ(e.get_source_actor().attributes.size(), 1u);

    e.add_related_event_id("b");
    e.add_related_event_id("a");
    e.add_related_event_id("b");
    // Related ids keep their insertion order and their duplicates.
    EXPECT_EQ(e.get_related_event_ids(), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(UnifiedEventTest, CopiesAreIndependentAndEitherBaseCanDestroy) {
    auto original = std::make_unique<UnifiedEvent>("t", event_bus::EventPriority::NORMAL);
    original->add_feature("f", 1.0f);
    original->set_metadata("k", std::string("v"));
    UnifiedEvent copy = *original;
    copy.add_feature("f", 2.0f);
    // A copy keeps the original's event id, but its features are separate.
    EXPECT_EQ(copy.get_event_id(), original->get_event_id());
    EXPECT_EQ(original->get_feature("f"), 1.0f);
    EXPECT_EQ(text_of(copy, "k"), "v");

    // Each object is deleted through a different base pointer, first Event and then
    // ConfidenceAware. That is defined only if both bases have virtual destructors.
    std::unique_ptr<event_bus::Event> as_event = std::move(original);
    as_event.reset();
    std::unique_ptr<core::ConfidenceAware> as_confidence = std::make_unique<UnifiedEvent>(copy);
    as_confidence.reset();
}

TEST(EventBuildersTest, FillCategoryOperationActorsAndMetadata) {
    struct Case {
        const char* what;
        UnifiedEvent event;
        SemanticCategory category;
        const char* operation;
        std::string source_id, source_name, target_id, target_name;
        std::vector<std::pair<std::string, std::string>> metadata;
    };
    std::vector<Case> cases;
    cases.push_back({"spawn", create_process_spawn_event(10, "a", 20, "b", 1), SemanticCategory::ProcessSpawn,
                     "spawn", "pid:10", "a", "pid:20", "b", {}});
    // The block builder's first process is the one waited on: it becomes the target.
    cases.push_back({"block", create_block_event(10, "a", 20, "b", 4096, 1), SemanticCategory::Synchronization,
                     "block", "pid:20", "b", "pid:10", "a", {{"lock_addr", "4096"}}});
    // The largest 64-bit inode, and below it the largest 32-bit minor number, come out as full
    // unsigned decimal text.
    cases.push_back({"feed", create_feed_event(10, "a", 20, "b", 18446744073709551615ULL, 1),
                     SemanticCategory::DataFlow, "feed", "pid:10", "a", "pid:20", "b",
                     {{"inode", "18446744073709551615"}}});
    cases.push_back({"contend", create_contend_event(10, "a", 20, "b", 8, 4294967295u, 1),
                     SemanticCategory::Synchronization, "contend", "pid:10", "a", "pid:20", "b",
                     {{"dev_major", "8"}, {"dev_minor", "4294967295"}}});
    for (const auto& c : cases) {
        const UnifiedEvent& e = c.event;
        EXPECT_EQ(e.source, "eBPF") << c.what;
        EXPECT_EQ(e.priority, event_bus::EventPriority::NORMAL) << c.what;
        EXPECT_EQ(e.get_category(), c.category) << c.what;
        EXPECT_EQ(e.get_operation(), c.operation) << c.what;
        // Every builder fills both actors as processes (type 0).
        EXPECT_EQ(e.get_source_actor().type, 0) << c.what;
        EXPECT_EQ(e.get_target_actor().type, 0) << c.what;
        EXPECT_EQ(e.get_source_actor().id, c.source_id) << c.what;
        EXPECT_EQ(e.get_source_actor().name, c.source_name) << c.what;
        EXPECT_EQ(e.get_target_actor().id, c.target_id) << c.what;
        EXPECT_EQ(e.get_target_actor().name, c.target_name) << c.what;
        EXPECT_EQ(e.metadata.size(), c.metadata.size()) << c.what;
        for (const auto& [key, value] : c.metadata) EXPECT_EQ(text_of(e, key), value) << c.what << " " << key;
        // Builders leave confidence at the fresh value of 1.
        EXPECT_FLOAT_EQ(e.confidence, 1.0f) << c.what;
    }
}

}  // namespace
}  // namespace velmor::normalization
