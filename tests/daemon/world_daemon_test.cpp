// The world model, the belief engine and the delta tracker in the real
// daemon under the simulation script: applications learnt once per name,
// one belief per graph-stream event in the data export, and a process started
// between two per-application samples on the temporal health door.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_fixture.h"
#include "support/wait_until.h"
#include "web_daemon.h"

extern char** environ;

namespace velmor::testing::daemon {
namespace world_test {

using nlohmann::json;
using velmor::testing::wait_until;

json get_json(const WebDaemon& daemon, const std::string& path) {
    return json::parse(command_output("HOME=" + daemon.scratch().path().string() +
                                      " curl -q -s --max-time 15 " + daemon.url(path)),
                       nullptr, false);
}

TEST(WorldDaemon, EveryGraphStreamEventBecomesOneBeliefAndEachApplicationOneEntity) {
    WebDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.output();
    json doc;
    std::uint64_t settled_before_ns = 0;
    // Enough closed edges that are well older than the export to be sure the
    // dispatcher has handed them on.
    ASSERT_TRUE(wait_until(
        [&] {
            doc = get_json(daemon, "/api/v1/data/export");
            if (!doc.is_object()) return false;
            settled_before_ns = (doc["meta"]["export_date_ms"].get<std::uint64_t>() - 2000) * 1'000'000;
            std::size_t settled = 0;
            for (const json& e : doc["graph"]["edges"]) {
                settled += e["end_ts"].get<std::uint64_t>() != 0 && e["end_ts"] < settled_before_ns;
            }
            return settled >= 4;
        },
        std::chrono::seconds(60)))
        << doc.dump(1);

    const json& summary = doc["summary"];
    EXPECT_EQ(summary["beliefs"], doc["beliefs"].size());
    EXPECT_EQ(summary["graph_edges"], doc["graph"]["edges"].size());
    EXPECT_EQ(summary["graph_entities"], doc["graph"]["entities"].size());

    std::map<std::uint64_t, std::vector<json>> by_edge;
    for (const json& b : doc["beliefs"]) {
        ASSERT_EQ(b["evidence_fact_ids"].size(), 1u) << b.dump();
        EXPECT_NEAR(b["uncertainty"].get<double>(), 1.0 - b["confidence"].get<double>(), 1e-6) << b.dump();
        by_edge[b["evidence_fact_ids"][0].get<std::uint64_t>()].push_back(b);
    }
    const std::map<std::string, std::string> predicate = {
        {"BLOCKS", "blocks"}, {"FEEDS", "feeds"}, {"SPAWNS", "spawned"}, {"CONTENDS", "contends"}};
    std::size_t checked = 0;
    for (const json& e : doc["graph"]["edges"]) {
        const std::uint64_t end = e["end_ts"];
        if (e["confidence"].get<double>() <= 0 || e["start_ts"] >= settled_before_ns) continue;
        const auto& beliefs = by_edge[e["id"].get<std::uint64_t>()];
        const bool closed_long_ago = end != 0 && end < settled_before_ns;
        if (end != 0 && !closed_long_ago) continue;  // its close may still be on the way
        // A spawn is born closed: one event. An edge closed later: two.
        const bool closed_later = closed_long_ago && end != e["start_ts"].get<std::uint64_t>();
        EXPECT_EQ(beliefs.size(), closed_later ? 2u : 1u) << e.dump();
        for (const json& b : beliefs) EXPECT_EQ(b["predicate"], predicate.at(e["type"])) << b.dump();
        ++checked;
    }
    EXPECT_GE(checked, 4u);

    const ChildResult& result = daemon.stop();
    EXPECT_EQ(result.status, 0) << result.out;
    std::map<std::string, int> created;
    const std::string mark = "[WorldModel] Created entity: ";
    for (std::size_t at = result.out.find(mark); at != std::string::npos; at = result.out.find(mark, at + 1)) {
        const std::size_t from = at + mark.size();
        ++created[result.out.substr(from, result.out.find('\n', from) - from)];
    }
    EXPECT_FALSE(created.empty()) << result.out;
    for (const auto& [line, count] : created) {
        EXPECT_TRUE(line.ends_with(" (Application)")) << line;
        EXPECT_EQ(count, 1) << line;
    }
}

// Two samples thirty ticks apart: the test waits about a minute.
TEST(WorldDaemon, AProcessStartedBetweenTwoSamplesShowsOnTheTemporalDoor) {
    WebDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.output();
    auto temporal = [&] { return get_json(daemon, "/api/v1/health/temporal")["temporal"]; };
    ASSERT_TRUE(wait_until([&] { return temporal().value("snapshots", 0) >= 1; }, std::chrono::seconds(120)));
    ASSERT_EQ(temporal().value("snapshots", 0), 1);

    // A process of a name no other has.
    const std::string probe = daemon.scratch().file("vmdeltaprobe");
    std::filesystem::copy_file("/bin/sleep", probe);
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    pid_t child = -1;
    const char* argv[] = {probe.c_str(), "120", nullptr};
    ASSERT_EQ(::posix_spawn(&child, probe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Until the child has replaced itself with the probe it goes by the test's
    // name; the snapshot compared must come after that.
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "vmdeltaprobe\n"; },
                           std::chrono::seconds(10)));
    const int seen = temporal().value("snapshots", 0);

    ASSERT_TRUE(wait_until([&] { return temporal().value("snapshots", 0) > seen; }, std::chrono::seconds(120)));
    const json t = temporal();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto& deltas = t["deltas"];
    auto found = std::find_if(deltas.begin(), deltas.end(), [](const json& d) {
        std::string name = d.value("name", "");
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        return name.find("vmdeltaprobe") != std::string::npos;
    });
    ASSERT_NE(found, deltas.end()) << t.dump(1);
    EXPECT_EQ((*found)["direction"], "up");
    EXPECT_EQ((*found)["metric"], "Presence");
    EXPECT_NE((*found)["delta_text"].get<std::string>().find("started"), std::string::npos) << found->dump();
    EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace world_test
}  // namespace velmor::testing::daemon
