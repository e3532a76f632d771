// Activity journals written to disk the way the daemon would find them at
// start-up: the records as given, loaded by a real ActivityStore. One writer
// for tests, end-to-end runs and benchmarks, plus the benchmarks' week of a
// busy machine.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "util/clock.h"

namespace velmor::testing {

struct JournalRecords {
    std::vector<activity::AppSession> sessions;  // end_ms 0: the open session
    std::vector<activity::FileEdit> edits;
    std::vector<activity::AgentClaimRecord> claims;
};

// Writes activity.json at path in the journal's own format.
inline void write_journal_file(const std::string& path, const JournalRecords& records) {
    nlohmann::json doc = {{"app_sessions", nlohmann::json::array()},
                          {"file_edits", nlohmann::json::array()},
                          {"agent_claims", nlohmann::json::array()}};
    for (const auto& s : records.sessions) {
        doc["app_sessions"].push_back({{"id", s.id.empty() ? "sess-" + std::to_string(s.start_ms) : s.id},
                                       {"app_name", s.app_name},
                                       {"bundle_id", s.bundle_id},
                                       {"start_ms", s.start_ms},
                                       {"end_ms", s.end_ms}});
    }
    for (const auto& e : records.edits) {
        doc["file_edits"].push_back(
            {{"id", e.id}, {"path", e.path}, {"basename", e.basename}, {"touched_ms", e.touched_ms}});
    }
    for (const auto& c : records.claims) {
        doc["agent_claims"].push_back({{"id", c.id},
                                       {"agent_id", c.agent_id},
                                       {"agent_session_id", c.agent_session_id},
                                       {"claim_type", c.claim_type},
                                       {"path", c.path},
                                       {"grade", c.grade},
                                       {"outcome", c.outcome},
                                       {"reported_at_ms", c.reported_at_ms}});
    }
    std::ofstream(path, std::ios::trunc) << doc.dump();
}

// A store at path holding the records, read the way start-up reads it.
inline std::unique_ptr<activity::ActivityStore> load_journal(const std::string& path, const JournalRecords& records,
                                                             const util::Clock& clock) {
    write_journal_file(path, records);
    auto store = std::make_unique<activity::ActivityStore>(path, clock);
    store->load();
    return store;
}

// The sessions behind the day briefings' totals: seven applications in the UTC
// day that starts at yesterday_ms (Safari under two raw names, Zoom at 23:30)
// and one session just before that day, which no total of it may count.
inline std::vector<activity::AppSession> seven_app_sessions(std::uint64_t yesterday_ms) {
    constexpr std::uint64_t kMinuteMs = 60'000;
    constexpr std::uint64_t kHourMs = 60 * kMinuteMs;
    std::vector<activity::AppSession> sessions;
    std::uint64_t at = yesterday_ms + kHourMs;
    auto add = [&](const std::string& app, std::uint64_t length_ms) {
        sessions.push_back({"", app, "", at, at + length_ms});
        at += length_ms + kMinuteMs;
    };
    add("Safari", 2 * kHourMs);
    add("Cursor", 5 * kHourMs / 2);
    add("/Applications/Safari.app", kHourMs);
    add("Terminal", 2 * kHourMs);
    add("Mail", 3 * kHourMs / 2);
    add("Notes", kHourMs);
    add("Figma", kHourMs / 2);
    const std::uint64_t late = yesterday_ms + 23 * kHourMs + 30 * kMinuteMs;
    sessions.push_back({"", "Zoom", "", late, late + 12 * kMinuteMs});
    const std::uint64_t too_early = yesterday_ms - 30 * kMinuteMs;
    sessions.push_back({"", "Old", "", too_early, too_early + 10 * kMinuteMs});
    return sessions;
}

// A week of a busy machine ending at now_ms: `sessions` closed focus sessions
// spread evenly over 40 applications (Slack among them), 500 file edits and 500
// agent-claim records, all inside the journal's seven-day retention.
inline JournalRecords week_journal(std::uint64_t now_ms, std::size_t sessions = 8400) {
    static const char* const kApps[] = {"Slack", "Google Chrome", "Cursor", "Terminal", "Mail", "Notes", "Safari",
                                        "Figma", "Zoom", "Spotify", "Xcode", "iTerm", "Notion", "Discord",
                                        "Messages", "Preview", "Finder", "Calendar", "Music", "Photos"};
    constexpr std::uint64_t kWeekMs = 604'800'000;
    const std::uint64_t start = now_ms - kWeekMs + 60'000;
    const std::uint64_t step = (kWeekMs - 120'000) / (sessions == 0 ? 1 : sessions);
    JournalRecords r;
    r.sessions.reserve(sessions);
    for (std::size_t i = 0; i < sessions; ++i) {
        const std::size_t app = (i * 7) % 40;  // neighbours differ, so little merges
        std::string name = app < 20 ? kApps[app] : std::string(kApps[app - 20]) + " Beta";
        const std::uint64_t s = start + i * step;
        r.sessions.push_back({"sess-" + std::to_string(s), name, "com.example." + std::to_string(app), s,
                              s + step * 3 / 4});
    }
    const std::uint64_t edit_step = (kWeekMs - 120'000) / 500;
    for (std::size_t i = 0; i < 500; ++i) {
        const std::uint64_t t = start + i * edit_step;
        std::string base = "file" + std::to_string(i % 97) + (i % 3 == 0 ? ".cpp" : ".md");
        r.edits.push_back({"file-" + std::to_string(t), "/home/u/src/proj" + std::to_string(i % 5) + "/" + base, base, t});
        r.claims.push_back({"claim-" + std::to_string(t + 1), i % 2 ? "cursor-agent" : "claude-code",
                            "sess-" + std::to_string(i % 9), i % 4 ? "FILE_WRITE" : "COMMAND_EXEC",
                            "/home/u/src/proj" + std::to_string(i % 5) + "/" + base,
                            i % 5 == 0 ? "CORROBORATED" : "REPORTED", "SUCCESS", t + 1});
    }
    return r;
}

}  // namespace velmor::testing
