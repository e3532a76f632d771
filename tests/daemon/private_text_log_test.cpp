// Private text and the real daemon's log: a marker sent through every door that
// takes a question, in an agent's claim and in the titles of today's meetings
// is answered or recorded, yet never reaches the log at the default level,
// neither on standard output nor in the log file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "support/calendar_flood.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace private_text_test {

using nlohmann::json;

// Letters no line of the daemon holds by itself.
const std::string kMarker = "zqPrivMark" + std::to_string(::getpid());

// Two meetings of today (one all-day, one at a floating noon) whose titles hold the marker.
std::string calendar_today() {
    const std::string today = local_date_today();
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
           "BEGIN:VEVENT\r\nUID:a1\r\nDTSTART;VALUE=DATE:" + today + "\r\nSUMMARY:Standup " + kMarker +
           "\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:b2\r\nDTSTART:" + today + "T120000\r\nSUMMARY:" + kMarker +
           " review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The calendar store reads $XDG_DATA_HOME when it is set, so the daemon is
// started with it pointing into its own home; the test's own is put back after.
class DataHomeFor {
public:
    DataHomeFor() {
        if (const char* was = std::getenv("XDG_DATA_HOME")) before_ = was;
    }
    ~DataHomeFor() {
        if (before_) ::setenv("XDG_DATA_HOME", before_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    void point_into(const TempDir& home) { ::setenv("XDG_DATA_HOME", home.file(".local/share").c_str(), 1); }

private:
    std::optional<std::string> before_;
};

json socket_json(const WebDaemon& daemon, const std::string& line) {
    return velmor::testing::parse_reply(velmor::testing::round_trip(daemon.socket_path(), line + "\n"));
}

// The arguments are the test's own constants; the address is quoted for the shell.
json curl_json(const WebDaemon& daemon, const std::string& path, const std::string& args = "") {
    return json::parse(command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s --max-time 60 " +
                                      args + " '" + daemon.url(path) + "'"),
                       nullptr, false);
}

TEST(PrivateTextLog, NoQuestionClaimOrMeetingTitleReachesTheLogAtTheDefaultLevel) {
    DataHomeFor data_home;
    // Socket claims are taken only from listed programs: this one connects.
    const std::string allow = "agent_allowlist=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n";
    WebDaemon daemon("calendar_connector_enabled=true\nlog_to_file=true\n" + allow, {}, [&](const TempDir& home) {
        home.write(".local/share/evolution/calendar/system/calendar.ics", calendar_today());
        home.write(".velmor/privacy.json",
                   json{{"consent_given", true}, {"mode", 1}, {"connectors", {{"calendar", true}}}}.dump());
        data_home.point_into(home);
    });
    ASSERT_TRUE(daemon.running()) << daemon.output();

    // The meetings are taken in: the world model names each by its id alone.
    ASSERT_TRUE(poll_until([&] { return count_of(daemon.output(), " (Meeting)") >= 2; })) << daemon.output();

    const std::string why = "why is " + kMarker + " slow";
    // Every socket door, in the query language and in JSON.
    const json investigate = socket_json(daemon, "INVESTIGATE " + why);
    EXPECT_EQ(investigate["status"], "ok") << investigate.dump();
    EXPECT_NE(investigate.value("investigation_report", "").find("Query: " + why), std::string::npos);
    const json ask_text = socket_json(daemon, "ASK " + why);
    EXPECT_EQ(ask_text["status"], "ok") << ask_text.dump();
    for (const std::string& line :
         {R"({"cmd":"ASK","q":")" + why + R"("})",
          R"({"cmd":"ASK","question":"what did I do with )" + kMarker + R"( today"})",
          R"({"cmd":"ASK","q":"is anything unusual with memory )" + kMarker + R"("})"}) {
        const json ask = socket_json(daemon, line);
        EXPECT_EQ(ask["status"], "ok") << line << "\n" << ask.dump();
        EXPECT_TRUE(ask.contains("result")) << ask.dump();
    }
    const json search = socket_json(daemon, R"({"cmd":"TIMELINE_SEARCH","q":")" + kMarker + R"("})");
    EXPECT_FALSE(search.contains("error")) << search.dump();
    const json claim = socket_json(
        daemon, R"({"cmd":"AGENT_CLAIM","agent_id":"codex","agent_session_id":")" + kMarker +
                    R"(","claim_type":"FILE_WRITE","claimed_outcome":"SUCCESS","claimed_action":{"path":"/tmp/)" +
                    kMarker + R"(/plan.md","argv":"make )" + kMarker + R"("}})");
    EXPECT_EQ(claim["status"], "ok") << claim.dump();

    // Every HTTP door.
    const json get_ask = curl_json(daemon, "/api/v1/ask?q=why+is+" + kMarker + "+slow");
    EXPECT_EQ(get_ask["chain_source"], "investigation") << get_ask.dump();
    const json post_ask =
        curl_json(daemon, "/api/v1/ask",
                  "-X POST -H 'Content-Type: application/json' --data-binary '{\"q\":\"" + why + "\"}'");
    EXPECT_EQ(post_ask["chain_source"], "investigation") << post_ask.dump();
    const json post_query =
        curl_json(daemon, "/api/v1/query",
                  "-X POST -H 'Content-Type: application/json' --data-binary '{\"cmd\":\"ASK\",\"target\":\"" + why +
                      "\"}'");
    EXPECT_EQ(post_query["status"], "ok") << post_query.dump();
    for (const std::string& path : {"/api/v1/timeline/search?q=" + kMarker, "/api/v1/knowledge/search?q=" + kMarker}) {
        const json reply = curl_json(daemon, path);
        EXPECT_FALSE(reply.is_discarded()) << path;
        EXPECT_FALSE(reply.contains("error")) << path << "\n" << reply.dump();
    }

    const ChildResult& result = daemon.stop();
    EXPECT_EQ(result.status, 0) << result.out;
    // The facts are logged: each investigation by its id and the size of its question.
    EXPECT_GE(count_of(result.out, "[InvestigationEngine] Starting investigation "), 4u) << result.out;
    const std::string log_file = read_file(daemon.home_file(".velmor/var/log/velmor.log"));
    EXPECT_TRUE(contains(log_file, "All services started")) << log_file;
    EXPECT_FALSE(contains(result.out, kMarker)) << result.out;
    EXPECT_FALSE(contains(log_file, kMarker)) << log_file;
    // The meetings and the claim were recorded all the same.
    const std::string journal = read_file(daemon.home_file(".velmor/activity.json"));
    EXPECT_TRUE(contains(journal, "calendar://Standup " + kMarker)) << journal;
    EXPECT_TRUE(contains(journal, "calendar://" + kMarker + " review")) << journal;
    EXPECT_TRUE(contains(journal, "/tmp/" + kMarker + "/plan.md")) << journal;
}

}  // namespace private_text_test
}  // namespace velmor::testing::daemon
