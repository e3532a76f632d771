// The real daemon's log lines stay short whatever its files hold: a journal
// whose open session names an application of megabytes is loaded, the daemon
// serves, and no line on the console or in the log file quotes that name
// past a bounded cut.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::testing::daemon {
namespace log_line_length_test {

using nlohmann::json;

// The stamp and level before a line's text, with room to spare.
constexpr std::size_t kLineFrame = 64;

// The longest line of text, and how many lines it holds.
std::pair<std::size_t, std::size_t> longest_line(const std::string& text) {
    std::size_t longest = 0;
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - pos);
        pos = end + 1;
    }
    return {longest, lines};
}

TEST(LogLineLength, AHugeStoredNameIsCutInEveryLineAndTheDaemonServes) {
    VelmordRunner runner;
    const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    // Three MiB of one letter, a character of three bytes across the cut.
    const std::string name = std::string(util::kLogValueMaxBytes - 1, 'A') + "\xE2\x82\xAC" +
                             std::string(3 * 1024 * 1024, 'A');
    const json journal = {
        {"app_sessions", json::array({{{"id", "sess-1"},
                                       {"app_name", name},
                                       {"bundle_id", "b"},
                                       {"start_ms", now_ms - 60'000},
                                       {"end_ms", 0}}})},
        {"file_edits", json::array()},
        {"agent_claims", json::array()}};
    runner.home().write(".velmor/activity.json", journal.dump());
    runner.cwd().write("velmor.conf", "log_to_file=true\n");

    std::string health;
    const ChildResult result = runner.run({"-s"}, [&](pid_t pid) {
        if (wait_started(runner, pid)) {
            health = velmor::testing::round_trip(runner.home().file(".velmor/velmor.sock"), "{\"cmd\":\"HEALTH\"}\n");
        }
        ::kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out.substr(0, 4096);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(health, "uptime_seconds")) << health.substr(0, 4096);

    // The journal line quotes the name cut at its value bound, before the
    // character that would cross it.
    const std::string cut = "(active: " + std::string(util::kLogValueMaxBytes - 1, 'A') +
                            util::log_cut_mark(name.size()) + ")";
    EXPECT_TRUE(contains(result.out, cut)) << result.out.substr(0, 4096);

    const std::string log_file = read_file(runner.home().file(".velmor/var/log/velmor.log"));
    EXPECT_TRUE(contains(log_file, cut));
    for (const auto* output : {&result.out, &result.err, &log_file}) {
        const auto [longest, lines] = longest_line(*output);
        EXPECT_LE(longest, Logger::kMaxTextBytes + kLineFrame) << "of " << lines << " lines";
    }
}

}  // namespace log_line_length_test
}  // namespace velmor::testing::daemon
