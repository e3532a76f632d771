// The application-focus connector: how a focus sample becomes a normalized
// event (the actor table), and its manifest.

#include "connectors/macos_app_focus_connector.h"

#include <gtest/gtest.h>

#include <any>

#include "normalization/unified_event.h"

namespace velmor::connectors {
namespace {

using normalization::UnifiedEvent;

TEST(MacosAppFocusConnectorTest, EachSampleBecomesOneFocusEventWhoseActorFollowsThePid) {
    event_bus::EventBus bus;
    std::vector<UnifiedEvent> seen;
    // The subscription stays held in sub, so events keep arriving for the whole test.
    auto sub = bus.subscribe<UnifiedEvent>([&](const UnifiedEvent& e) { seen.push_back(e); }, "test");
    MacosAppFocusConnector connector(bus, 2000);

    struct Case {
        const char* name;
        int pid;
        std::string bundle;
        std::string actor_id;
        std::unordered_map<std::string, std::string> attributes;
    };
    // The actor id is "pid:N" only when the pid is positive, then the bundle id, then the app name
    // when both are missing. The pid attribute appears only with a positive pid, while bundle_id
    // is always present, even when empty.
    const std::vector<Case> cases = {
        {"pid", 512, "org.editor", "pid:512", {{"bundle_id", "org.editor"}, {"pid", "512"}}},
        {"pid 1", 1, "", "pid:1", {{"bundle_id", ""}, {"pid", "1"}}},
        {"no pid: bundle id", 0, "org.editor", "org.editor", {{"bundle_id", "org.editor"}}},
        {"no pid, no bundle: name", 0, "", "Editor", {{"bundle_id", ""}}},
        {"negative pid", -4, "org.editor", "org.editor", {{"bundle_id", "org.editor"}}},
    };
    for (const auto& c : cases) {
        // Cleared on every case, so each sample must yield exactly one event by itself.
        seen.clear();
        connector.on_sample("Editor", c.bundle, c.pid, 1'700'000'000'123ULL);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        const UnifiedEvent& e = seen[0];
        EXPECT_EQ(e.source, "macos.app_focus") << c.name;
        EXPECT_EQ(e.priority, event_bus::EventPriority::LOW) << c.name;
        EXPECT_EQ(e.get_category(), normalization::SemanticCategory::ConfigurationChange) << c.name;
        EXPECT_EQ(e.get_operation(), "app_focus") << c.name;
        EXPECT_EQ(e.get_source_actor().id, c.actor_id) << c.name;
        EXPECT_EQ(e.get_source_actor().name, "Editor") << c.name;
        EXPECT_EQ(e.get_source_actor().attributes, c.attributes) << c.name;
        EXPECT_TRUE(e.get_target_actor().id.empty()) << c.name;
        EXPECT_TRUE(e.get_features().empty() && e.get_related_event_ids().empty()) << c.name;
        // any_cast needs the exact stored types, std::string and std::uint64_t; any other stored
        // type would throw std::bad_any_cast.
        EXPECT_EQ(std::any_cast<std::string>(e.get_metadata("app_name")), "Editor") << c.name;
        EXPECT_EQ(std::any_cast<std::string>(e.get_metadata("bundle_id")), c.bundle) << c.name;
        EXPECT_EQ(std::any_cast<std::uint64_t>(e.get_metadata("ts_ms")), 1'700'000'000'123ULL) << c.name;
    }
}

TEST(MacosAppFocusConnectorTest, Manifest) {
    event_bus::EventBus bus;
    // The manifest is read from a temporary connector, with no subscription or sample needed.
    const auto m = MacosAppFocusConnector(bus, 2000).manifest();
    EXPECT_EQ(m.id, "macos.app_focus");
    EXPECT_EQ(m.display_name, "macOS App Focus");
    EXPECT_EQ(m.required_permissions, std::vector<std::string>{"Accessibility"});
    EXPECT_EQ(m.ordinal, 10);
}

}  // namespace
}  // namespace velmor::connectors
