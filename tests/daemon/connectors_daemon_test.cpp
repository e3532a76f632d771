// The connectors in the real daemon: which start, in which order and with
// which lines, nothing of them with the intelligence key off, and the git
// connector's commits reaching the journal file from a repository in the
// daemon's own home.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "connectors/git_fixture.h"
#include "daemon_fixture.h"
#include "support/wait_until.h"

namespace velmor::testing::daemon {
namespace connectors_test {

using nlohmann::json;
using velmor::testing::wait_until;

// Turns on the three connector switches. Cases append roots or the intelligence key to this text.
constexpr const char* kAll =
    "git_local_enabled=true\nmacos_app_focus_connector_enabled=true\ncalendar_connector_enabled=true\n";

// git_local starts only when darwin_fsevents_paths holds a non-empty root. "~/Projects,,~/Other"
// still starts it, while ",," does not. intelligence_enabled=false stops all three connectors,
// even with their switches on.
TEST(ConnectorsDaemon, EachConnectorStartsOnlyWithItsSwitchAndTheStackInTheFixedOrder) {
    const std::string git = "[Daemon] Connector git_local started";
    const std::string focus = "[Daemon] Connector macos.app_focus started";
    const std::string calendar = "[Daemon] Connector calendar started";
    struct Case {
        const char* name;
        std::string config;
        // The start lines expected, in the order they must appear.
        std::vector<std::string> started;
    } cases[] = {
        {"all three with a root", std::string(kAll) + "darwin_fsevents_paths=~/Projects\n", {git, focus, calendar}},
        {"two commas between two roots", std::string(kAll) + "darwin_fsevents_paths=~/Projects,,~/Other\n",
         {git, focus, calendar}},
        {"no root", kAll, {focus, calendar}},
        {"only commas", std::string(kAll) + "darwin_fsevents_paths=,,\n", {focus, calendar}},
        {"intelligence off", std::string(kAll) + "darwin_fsevents_paths=~/Projects\nintelligence_enabled=false\n", {}},
        {"switches off", "darwin_fsevents_paths=~/Projects\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh runner for each case, so no home folder or config carries over between cases.
        VelmordRunner runner;
        runner.cwd().write("velmor.conf", c.config);
        std::string at_start;
        auto result = runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            // Captured before SIGTERM, so the order is checked against startup output alone.
            at_start = runner.output_so_far();
            ::kill(pid, SIGTERM);
        });
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
        std::vector<std::string> expected = c.started;
        // Appended so that every expected start line must come before this one.
        expected.push_back("All services started");
        std::string missing;
        EXPECT_TRUE(in_order(at_start, expected, &missing)) << "missing " << missing << " in\n" << at_start;
        // Checked against the whole run's output, so a connector left out of started must not
        // start at any time, not even late.
        for (const std::string& line : {git, focus, calendar}) {
            const bool wanted = std::find(c.started.begin(), c.started.end(), line) != c.started.end();
            EXPECT_EQ(contains(result.out, line), wanted) << line;
        }
        EXPECT_FALSE(contains(result.out, "stopped; restarting")) << result.out;
    }
}

// Seven commits, the newest five read: an empty subject and one of a hundred
// characters among them.
TEST(ConnectorsDaemon, GitCommitsInTheHomeReachTheJournalFile) {
    VelmordRunner runner;
    const std::string repo = runner.home().file("Projects/app");
    const std::string long_subject(100, 'x');
    std::vector<std::pair<std::string, std::uint64_t>> commits;
    // Within the journal's retention: an hour ago, a minute apart.
    const auto now_s = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Commit i is dated now − 3600 + i·60 s, so commit 6 is the newest. Commit 5 has a
    // 100-character subject and commit 6 an empty one.
    for (int i = 0; i < 7; ++i) {
        std::string subject = "commit " + std::to_string(i);
        if (i == 5) subject = long_subject;
        if (i == 6) subject = "";
        commits.emplace_back(subject, now_s - 3600 + static_cast<std::uint64_t>(i) * 60);
    }
    make_repo(repo, commits);
    // hashes[0] belongs to commits[6], the last one made.
    const std::vector<std::string> hashes = commit_hashes(repo);  // newest first
    ASSERT_EQ(hashes.size(), 7u);
    // The root ~/Projects covers the repository created in the home folder above.
    runner.cwd().write("velmor.conf", "git_local_enabled=true\ndarwin_fsevents_paths=~/Projects\n");
    const std::string journal = runner.home().file(".velmor/activity.json");
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        // The world model announces the repository, by its id alone.
        EXPECT_TRUE(wait_until([&] { return contains(runner.output_so_far(), " (Repository)"); },
                               std::chrono::seconds(20)))
            << runner.output_so_far();
        ::kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    // The repository yields exactly one entity, and its path never reaches the output.
    EXPECT_EQ(count_of(result.out, "[WorldModel] Created entity "), 1u) << result.out;
    EXPECT_FALSE(contains(result.out, "Projects/app")) << result.out;
    const json doc = json::parse(read_file(journal), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << read_file(journal);
    std::map<std::string, std::uint64_t> edits;
    // Maps each path to its time. A path that appeared twice would collapse into one entry, so two
    // entries cannot share a path.
    for (const json& edit : doc["file_edits"]) edits[edit["path"].get<std::string>()] = edit["touched_ms"];
    std::map<std::string, std::uint64_t> expected;
    // newest=0 takes commits[6], whose empty subject leaves the path as the bare hash. newest=1
    // takes commits[5], whose subject is cut to 80 characters. Times go from seconds to
    // milliseconds. commits[0] and commits[1] must be absent.
    for (int newest = 0; newest < 5; ++newest) {
        const auto& [subject, time_s] = commits[6 - newest];
        std::string path = "~/Projects/app/.git/commits/" + hashes[newest];
        if (!subject.empty()) path += " " + subject.substr(0, 80);
        expected[path] = time_s * 1000;
    }
    EXPECT_EQ(edits, expected) << doc.dump(2);
}

// Today's events of a local calendar store as another program writes it:
// CRLF, folded lines, escaped commas, all-day, floating and UTC times, and
// events of yesterday and tomorrow that must not count.
std::string calendar_text(const std::string& yesterday, const std::string& today, const std::string& tomorrow) {
    // start carries its own ":" or ";VALUE=DATE:" prefix, so "DTSTART" + start completes the
    // property line. The UID joins the summary's first four characters with the start.
    auto event = [](const std::string& start, const std::string& summary) {
        return "BEGIN:VEVENT\r\nUID:" + summary.substr(0, 4) + start + "\r\nDTSTART" + start + "\r\nSUMMARY:" + summary +
               "\r\nEND:VEVENT\r\n";
    };
    // The folded summary unfolds by dropping CRLF and one space, which leaves "plan and ship". The
    // escaped "\\," becomes ",", giving "Review, plan and ship" as expected below.
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + event(":" + today + "T100000Z", "Team sync") +
           event(";VALUE=DATE:" + today, "Review\\, plan\r\n  and ship") + event(":" + today + "T150000", "Floating") +
           event(":" + yesterday + "T100000Z", "Gone") + event(";VALUE=DATE:" + tomorrow, "Later") + "END:VCALENDAR\r\n";
}

// Shifts now by whole days of 86400 s and formats the date in UTC as YYYYMMDD. The 8 characters
// and the terminator fit in 16 bytes.
std::string utc_date(int days_from_now) {
    const std::time_t t = std::time(nullptr) + days_from_now * 86400;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d", &tm);
    return out;
}

// Only the case with consent, the calendar switch on and standard mode records events. The other
// three must record nothing.
TEST(ConnectorsDaemon, CalendarEventsOfTodayOnlyWithConsentTheSwitchAndNoPause) {
    struct Case {
        const char* name;
        bool consent;
        bool calendar;
        int mode;  // 1 standard, 3 paused
        bool recorded;
    } cases[] = {
        {"allowed", true, true, 1, true},
        {"no consent", false, true, 1, false},
        {"calendar switch off", true, false, 1, false},
        {"paused", true, true, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmordRunner runner;
        // With UTC as the zone, the floating 15:00 event and the UTC dates above fall on the same
        // day for the daemon.
        runner.env["TZ"] = "UTC";
        // The calendar store is written under the data folder this variable names.
        runner.env["XDG_DATA_HOME"] = runner.home().file(".local/share");
        runner.home().write(".local/share/evolution/calendar/system/calendar.ics",
                            calendar_text(utc_date(-1), utc_date(0), utc_date(1)));
        // The consent flag, the mode and the calendar switch the daemon starts with. The check on
        // "Runtime mode" below confirms it used them.
        runner.home().write(".velmor/privacy.json",
                            json{{"consent_given", c.consent},
                                 {"mode", c.mode},
                                 {"connectors", {{"calendar", c.calendar}}}}
                                .dump());
        runner.cwd().write("velmor.conf", "calendar_connector_enabled=true\n");
        auto result = runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            // Recording cases wait for three meeting lines. The others wait a fixed 1.5 s before
            // stopping, and the checks for absence rely on that wait.
            if (c.recorded) {
                EXPECT_TRUE(wait_until(
                    [&] { return count_of(runner.output_so_far(), "(Meeting)") >= 3; }, std::chrono::seconds(20)))
                    << runner.output_so_far();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
            ::kill(pid, SIGTERM);
        });
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
        // The settings written above are the ones the daemon ran with.
        EXPECT_TRUE(contains(result.out, c.mode == 3 ? "Runtime mode: PAUSED" : "Runtime mode: STANDARD"));
        // The journal must be a JSON object even when nothing was recorded.
        const json doc = json::parse(read_file(runner.home().file(".velmor/activity.json")), nullptr, false);
        ASSERT_TRUE(doc.is_object());
        std::set<std::string> touched;
        std::set<std::uint64_t> times;
        for (const json& edit : doc["file_edits"]) {
            touched.insert(edit["path"].get<std::string>());
            times.insert(edit["touched_ms"].get<std::uint64_t>());
        }
        // The three events dated today. "Gone" from yesterday and "Later" from tomorrow must be
        // left out.
        const std::set<std::string> today = {"calendar://Team sync", "calendar://Review, plan and ship",
                                             "calendar://Floating"};
        EXPECT_EQ(touched, c.recorded ? today : std::set<std::string>{}) << doc.dump(1);
        if (c.recorded) {
            // All three events share one touched_ms.
            EXPECT_EQ(times.size(), 1u) << "one time for the whole fetch";
        }
        // One line per meeting, without its title.
        EXPECT_EQ(count_of(result.out, "(Meeting)"), c.recorded ? 3u : 0u) << result.out;
        // Event titles never appear in the log output.
        EXPECT_FALSE(contains(result.out, "Team sync")) << result.out;
    }
}

}  // namespace connectors_test
}  // namespace velmor::testing::daemon
