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

// The temporal door's figures, or an empty object when a request got no
// answer (a loaded machine can keep one past curl's limit), so a wait asks again.
json temporal_of(const WebDaemon& daemon) {
    json doc = get_json(daemon, "/api/v1/health/temporal");
    if (!doc.is_object() || !doc.contains("temporal") || !doc["temporal"].is_object()) return json::object();
    return doc["temporal"];
}

// Each question starts a curl, itself a process in the next sample; asking a
// few times a second is enough for samples thirty seconds apart.
constexpr auto kAskStep = std::chrono::milliseconds(250);

// A process the test started, ended with the test however the test ends.
struct SpawnedChild {
    pid_t pid = -1;
    ~SpawnedChild() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// Samples thirty ticks apart: the test waits a minute or more.
TEST(WorldDaemon, AProcessStartedBetweenTwoSamplesShowsOnTheTemporalDoor) {
    WebDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.output();
    int snapshots = 0;
    ASSERT_TRUE(wait_until([&] { return (snapshots = temporal_of(daemon).value("snapshots", 0)) >= 1; },
                           std::chrono::seconds(120), kAskStep));
    // Within its first hour the door compares the newest sample with this first
    // one, which the probe below does not precede.
    ASSERT_EQ(snapshots, 1);

    // A sample covers every process on the machine, those of another run of
    // this very test included, so the probe's name carries the test's pid:
    // no other live process has it.
    const std::string name = "vmdelta" + std::to_string(::getpid());
    const std::string probe = daemon.scratch().file(name);
    std::filesystem::copy_file("/bin/sleep", probe);
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
    SpawnedChild child;
    // Outlives the longest wait below.
    const char* argv[] = {probe.c_str(), "600", nullptr};
    ASSERT_EQ(::posix_spawn(&child.pid, probe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Until the child has replaced itself with the probe it goes by the test's
    // name; the samples that count come after that.
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(child.pid) + "/comm") == name + "\n"; },
                           std::chrono::seconds(10)));

    // A sample that was already reading the process table when the probe
    // started does not list it, so the door is asked over later samples until
    // the newest one lists the probe.
    json t;
    json found;
    ASSERT_TRUE(wait_until(
        [&] {
            t = temporal_of(daemon);
            for (const json& d : t.value("deltas", json::array())) {
                if (d.is_object() && d.value("name", "") == name) {
                    found = d;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(180), kAskStep))
        << name << " never showed\n" << t.dump(1);
    EXPECT_EQ(found["direction"], "up") << found.dump();
    EXPECT_EQ(found["metric"], "Presence") << found.dump();
    EXPECT_NE(found.value("delta_text", "").find("started"), std::string::npos) << found.dump();
    EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace world_test
}  // namespace velmor::testing::daemon
