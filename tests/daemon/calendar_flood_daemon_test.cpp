// A flooding calendar store in the real daemon: ten calendars of 4 MiB, each
// with 67,646 events today. A poll takes no more than its limits, says so in
// one WARN, and a SIGTERM right after it ends the daemon cleanly and promptly
// instead of after the backlog (or the shutdown bound).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_fixture.h"
#include "support/calendar_flood.h"
#include "support/wait_until.h"

namespace velmor::testing::daemon {
namespace {

using nlohmann::json;

TEST(CalendarFloodDaemon, APollIsCutToItsLimitsAndAStopRightAfterItIsPrompt) {
    VelmordRunner runner;
    runner.env["TZ"] = "UTC";
    runner.env["XDG_DATA_HOME"] = runner.home().file(".local/share");
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char today[16];
    std::strftime(today, sizeof today, "%Y%m%d", &tm);
    write_calendars(runner.home().file(".local/share"), 10, flooding_calendar(today));
    runner.home().write(".velmor/privacy.json",
                        json{{"consent_given", true}, {"mode", 1}, {"connectors", {{"calendar", true}}}}.dump());
    runner.cwd().write("velmor.conf", "calendar_connector_enabled=true\n");
    const std::string warning = "[WARN] [CalendarConnector] Calendar poll held to its limits";
    // Well inside the 30 s shutdown bound, which the backlog used to run into.
    runner.exit_wait = std::chrono::seconds(15);
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        EXPECT_TRUE(wait_until([&] { return contains(runner.output_so_far(), warning); }, std::chrono::seconds(30)))
            << runner.output_so_far().substr(0, 20000);
        ::kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out.substr(result.out.size() > 20000 ? result.out.size() - 20000 : 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(contains(result.out, "Shutdown did not finish"));
    EXPECT_EQ(count_of(result.out, warning), 1u);
    EXPECT_TRUE(contains(result.out, "took 200 events from 2 calendars, left out 135092 more of today's events and 8 "
                                     "unread store entries"))
        << result.out.substr(0, 20000);

    const json doc = json::parse(read_file(runner.home().file(".velmor/activity.json")), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    std::size_t meetings = 0;
    for (const json& edit : doc["file_edits"]) meetings += edit["path"].get<std::string>().rfind("calendar://", 0) == 0;
    // The calendars share their titles, and the stop may have ended the fetch early.
    EXPECT_LE(meetings, 100u);
}

}  // namespace
}  // namespace velmor::testing::daemon
