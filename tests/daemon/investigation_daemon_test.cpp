// Investigations and learning in the real daemon: the engines' start-up and
// shutdown lines in their places, background investigations started by strong
// beliefs, INVESTIGATE and ASK answered by a real investigation on the socket
// and over HTTP, FEEDBACK writing the learning file at once and a restart
// loading it, and none of it with the intelligence key off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace investigation_test {

using nlohmann::json;

constexpr const char* kLearning = ".velmor/learning.json";

std::string socket(const WebDaemon& daemon, const std::string& line) {
    return velmor::testing::round_trip(daemon.socket_path(), line + "\n");
}

json socket_json(const WebDaemon& daemon, const std::string& line) {
    return velmor::testing::parse_reply(socket(daemon, line));
}

// The arguments are the test's own constants; the address is quoted for the shell.
std::string curl(const WebDaemon& daemon, const std::string& path, const std::string& args = "") {
    return command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s --max-time 60 " + args + " '" +
                          daemon.url(path) + "'");
}

std::string learning_file(double w1, double w2, double w3, double lambda, int count) {
    auto num = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", v);
        return std::string(buf);
    };
    return "{\n  \"weights\": {\n    \"w1_temporal\": " + num(w1) + ",\n    \"w2_hold\": " + num(w2) +
           ",\n    \"w3_resource\": " + num(w3) + ",\n    \"lambda\": " + num(lambda) + "\n  },\n  \"feedback_count\": " +
           std::to_string(count) + "\n}\n";
}

TEST(InvestigationDaemon, EnginesStartBeforeTheServicesAndBeliefsStartBackgroundInvestigations) {
    WebDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.output();
    const std::string started = daemon.output();
    std::string missing;
    EXPECT_TRUE(in_order(started,
                         {"[BeliefDecaySystem] BeliefDecaySystem initialized", "[PatternEngine] PatternEngine initialized",
                          "[WeeklyPatternDetector] WeeklyPatternDetector initialized",
                          "Registered pattern detector: WeeklyPatternDetector", "BeliefModel initialized",
                          "Decay system connected to BeliefModel", "[ReasoningEngine] Started",
                          "[LearningEngine] No existing learning file, starting fresh", "[LearningEngine] Started",
                          "[InvestigationEngine] Starting...", "[InvestigationEngine] Started successfully",
                          "[PipelineOrchestrator] Starting pipeline orchestration", "All services started"},
                         &missing))
        << missing << "\n"
        << started;

    // The simulation's edges make strong beliefs; each starts one question on
    // a worker of its own, named in the log by its id.
    const std::regex trigger("Triggered investigation ([0-9]+) for a high-confidence belief\n");
    std::string out;
    std::smatch m;
    ASSERT_TRUE(poll_until([&] {
        out = daemon.output();
        return std::regex_search(out, m, trigger);
    })) << daemon.output();
    const std::string id = m[1].str();
    ASSERT_TRUE(poll_until([&] { return contains(daemon.output(), "Investigation " + id + " complete in "); }));
    EXPECT_TRUE(contains(daemon.output(), "[InvestigationEngine] Starting investigation " + id + " (question of "));

    const ChildResult& result = daemon.stop();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(in_order(result.out,
                         {"Stopping pipeline orchestration", "[InvestigationEngine] Stopping...",
                          "[InvestigationEngine] Stopped", "[LearningEngine] Stopped", "[ReasoningEngine] Stopped",
                          "Shutdown complete.", "BeliefModel shutting down. Total patterns integrated: 0",
                          "PatternEngine shutting down. Total observations: 0",
                          "BeliefDecaySystem shutting down. Total decays: 0"},
                         &missing))
        << missing << "\n"
        << result.out;
    // The clean stop saved the weights.
    EXPECT_EQ(read_file(daemon.home_file(kLearning)), learning_file(0.4, 0.35, 0.25, 0.1, 0));
}

TEST(InvestigationDaemon, WithTheIntelligenceKeyOffNoneOfItExists) {
    WebDaemon daemon("intelligence_enabled=false\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    EXPECT_EQ(socket_json(daemon, "INVESTIGATE why is chrome slow")["message"], "Investigation engine not available");
    EXPECT_EQ(socket_json(daemon, "FEEDBACK correct FOR dropbox")["message"], "Learning engine not available");
    const ChildResult& result = daemon.stop();
    for (const char* name : {"[ReasoningEngine]", "[LearningEngine]", "[InvestigationEngine]", "[PipelineOrchestrator]",
                             "[PatternEngine]", "[BeliefModel]", "[BeliefDecaySystem]"})
        EXPECT_FALSE(contains(result.out, name)) << name;
    EXPECT_FALSE(std::filesystem::exists(daemon.home_file(kLearning)));
}

TEST(InvestigationDaemon, InvestigateAndAskAreAnsweredByARealInvestigationOnBothDoors) {
    WebDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.output();

    // Asked in the first half minute: the delta tracker has one snapshot at most.
    const json ask = socket_json(daemon, R"({"cmd":"ASK","q":"what changed in the last hour"})");
    ASSERT_EQ(ask["chain_source"], "investigation") << ask.dump();
    const std::string result = ask["result"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result, m,
                                 std::regex("Still building up history — ask again in a few minutes\\.\n"
                                            "Currently tracking ([0-9]+) processes\\.\n")))
        << result;
    EXPECT_EQ(ask["evidence"], json::array({"Temporal history still warming up (need more snapshots)",
                                            m[1].str() + " processes currently tracked"}));

    const json investigate = socket_json(daemon, "INVESTIGATE why is chrome slow");
    ASSERT_EQ(investigate["status"], "ok") << investigate.dump();
    const std::string report = investigate["investigation_report"];
    for (const char* part : {"Query: why is chrome slow\n", "Missing Evidence:\n", "- More usage data over time\n"})
        EXPECT_TRUE(contains(report, part)) << part << "\n" << report;
    // The slowness sentence at full relevance; a browser test running beside
    // this one may start a process whose name holds "chrome".
    const std::regex slowness_line("- (chrome is not currently running\\.|[^\n]*chrome[^\n]* is using [^\n]*) "
                                   "\\(relevance: 100%",
                                   std::regex::icase);
    EXPECT_TRUE(std::regex_search(report, slowness_line)) << report;
    EXPECT_GT(investigate["reasoning_confidence"].get<double>(), 0.0);
    // Every hypothesis of one investigation names the same entities: the
    // count of the first agrees with the second's name and the others.
    std::smatch found;
    std::smatch checked;
    if (std::regex_search(report, found, std::regex("Found ([0-9]+) active process")) &&
        std::regex_search(report, checked, std::regex("Checked [^\n]*? and ([0-9]+) other process"))) {
        EXPECT_EQ(std::stoi(found[1].str()), std::stoi(checked[1].str()) + 1) << report;
    }
    EXPECT_TRUE(contains(daemon.output(), "[InvestigationEngine] Starting investigation ")) << daemon.output();
    EXPECT_FALSE(contains(daemon.output(), "chrome slow")) << daemon.output();

    const json memory = json::parse(curl(daemon, "/api/v1/ask",
                                         R"(-X POST -H 'Content-Type: application/json' )"
                                         R"(--data-binary '{"q":"is anything unusual with memory"}')"));
    const std::string overview = memory["result"];
    EXPECT_EQ(overview.rfind("Top memory consumers:\n", 0), 0u) << overview;
    EXPECT_TRUE(std::regex_search(overview, std::regex("[0-9]+ processes tracked\\.$"))) << overview;
    const json slow = json::parse(curl(daemon, "/api/v1/ask?q=why+is+chrome+slow"));
    const std::string slowness = slow["result"];
    EXPECT_TRUE(contains(slowness, "\nAlso heavy right now:\n")) << slowness;

    // Hostile questions are answered in valid JSON and reach no log line raw.
    const std::string marker = "qzxv";
    for (const std::string& line :
         {"INVESTIGATE " + marker + "\r[ERROR] [Daemon] forged", "INVESTIGATE " + marker + " \x01\x1b[2J \xff\xfe",
          "INVESTIGATE " + std::string(8000, 'a'), std::string("INVESTIGATE ")}) {
        const json reply = velmor::testing::parse_reply(socket(daemon, line));
        EXPECT_TRUE(reply.contains("status")) << line.substr(0, 40);
    }
    const std::string web = curl(daemon, "/api/v1/ask?q=" + marker + "%0A%FF%01+slow");
    EXPECT_TRUE(json::accept(web)) << web;
    const std::string out = daemon.output();
    EXPECT_FALSE(contains(out, "\r[ERROR] [Daemon] forged"));
    EXPECT_FALSE(contains(out, "\x1b[2J"));
    EXPECT_FALSE(contains(out, "\xff\xfe"));
}

TEST(InvestigationDaemon, FeedbackWritesTheLearningFileAtOnceAndARestartLoadsIt) {
    {
        WebDaemon daemon;
        ASSERT_TRUE(daemon.running()) << daemon.output();
        EXPECT_EQ(socket_json(daemon, "FEEDBACK correct FOR dropbox")["feedback_ack"], "feedback recorded");
        const std::string path = daemon.home_file(kLearning);
        EXPECT_EQ(read_file(path), learning_file(0.3999, 0.349975, 0.250125, 0.1, 1));
        EXPECT_EQ(mode_of(path), 0600u);
    }
    // Weights of 2, 1 and 1 as another run left them: normalised at the load,
    // pushed to the scorer and written so at the stop.
    WebDaemon daemon("", WebDaemon::Files{}, [](const TempDir& home) {
        home.write(kLearning, learning_file(2, 1, 1, 0.1, 3));
        std::filesystem::permissions(home.file(".velmor"), std::filesystem::perms::owner_all);
        std::filesystem::permissions(home.file(kLearning), std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
    });
    ASSERT_TRUE(daemon.running()) << daemon.output();
    EXPECT_TRUE(contains(daemon.output(), "[LearningEngine] Loaded weights from " + daemon.home_file(kLearning)));
    const ChildResult& result = daemon.stop();
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(daemon.home_file(kLearning)), learning_file(0.5, 0.25, 0.25, 0.1, 0));
}

}  // namespace investigation_test
}  // namespace velmor::testing::daemon
