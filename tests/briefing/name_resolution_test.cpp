// Application-name reduction and the resolution of typed WHY targets.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "briefing/journal_names.h"
#include "briefing/name_resolution.h"
#include "graph/graph_fixture.h"

namespace velmor::resolve {
namespace {

using velmor::testing::kT0;

// The "You were in" and "You are in" prefixes are cut only at the start, the name before ".app" is
// kept, and an input the cut would empty ("x/", ".app") is returned unchanged.
TEST(AbstractAppNameTest, Reductions) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Unknown"},
        {"You were in Cursor", "Cursor"},
        {"You are in Slack", "Slack"},
        {"/Applications/Safari.app", "Safari"},
        {"/Applications/Safari.app/Contents/MacOS/Safari", "Safari"},
        {"x/", "x/"},
        {".app", ".app"},
        {"Hi You were in X", "Hi You were in X"},
        {"com.apple.Safari", "com"},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(briefing::abstract_app_name(label), expected) << label;
}

// Resolves query text against the fixture graph under a shared lock.
class FindEntityTest : public ::testing::Test, public velmor::testing::GraphFixture {
protected:
    std::optional<Entity> find(const std::string& text) {
        std::shared_lock<GraphMutex> lock(g().mutex);  // as a WHY holds it
        return find_entity_for_query(g(), nullptr, text);
    }
    std::string name_of(const std::string& text) {
        auto e = find(text);
        return e ? e->name : "<none>";
    }
};

// The rows show the outcomes: "pid=" with a live pid finds that entity, a malformed, overflowing
// or unknown pid finds none, "code" resolves to Cursor rather than Code, a bare number is matched
// as a name, and partial text is scored.
TEST_F(FindEntityTest, ExactPidAliasAndFuzzy) {
    entity(10, "Google Chrome");
    entity(11, "Cursor");
    entity(12, "Code");
    entity(13, "Slack");
    entity(14, "123");
    std::uint64_t gone = entity(15, "Zed");
    // Giving Zed a death time keeps it from every match, even an exact one.
    g().entities.at(gone).death_ts = kT0 + 1;

    const std::pair<std::string, std::string> cases[] = {
        {"pid=13", "Slack"},
        {"pid=14", "123"},
        {"pid=abc", "<none>"},
        {"pid=99999999999", "<none>"},
        {"pid=99", "<none>"},
        {"Google Chrome", "Google Chrome"},
        {"chrome", "Google Chrome"},
        {"google", "Google Chrome"},
        {"code", "Cursor"},
        {"vscode", "Code"},
        {"vs code", "Code"},
        {"123", "123"},  // a bare number is a name
        {"slac", "Slack"},
        {"ack", "Slack"},
        {"SLACK", "Slack"},
        {"Zed", "<none>"},
        {"nothing-like-it", "<none>"},
        {"", "<none>"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(name_of(text), expected) << text;
    // A prefix scores 80 and an interior substring 60; an empty needle also scores 80, yet an
    // empty query resolves to nothing.
    EXPECT_EQ(score_match("Slack", "slac"), 80);
    EXPECT_EQ(score_match("Slack", "ack"), 60);
    EXPECT_EQ(score_match("Slack", ""), 80);
}

// The test holds a shared lock while a second thread waits for the exclusive lock, spinning until
// the mutex reports that writer.
TEST_F(FindEntityTest, FuzzyPassIsSkippedWhileAWriterWaits) {
    entity(13, "Slack");
    std::shared_lock<GraphMutex> held(g().mutex);
    std::thread writer([&] { std::unique_lock<GraphMutex> w(g().mutex); });
    while (g().mutex.waiting_writers() == 0) std::this_thread::yield();
    // With a writer waiting, the fuzzy pass is skipped and a partial name finds nothing.
    EXPECT_FALSE(find_entity_for_query(g(), nullptr, "slac").has_value());
    EXPECT_TRUE(find_entity_for_query(g(), nullptr, "slack").has_value());  // alias, no second lock
    // Releasing the shared lock lets the writer take and drop its lock so the join returns.
    held.unlock();
    writer.join();
}

}  // namespace
}  // namespace velmor::resolve
