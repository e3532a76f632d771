// A journal with three closed Slack sessions of 42, 30 and 21 minutes in the
// last five hours, and the exact reply an ASK about Slack gets from it on every
// door (socket JSON, socket text query, HTTP GET and POST).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/journal_fixture.h"

namespace velmor::testing {

struct SlackSession {
    std::uint64_t start_ms;
    std::uint64_t end_ms;
    const char* minutes;
};

// Oldest first.
inline std::vector<SlackSession> slack_sessions(std::uint64_t now_ms) {
    constexpr std::uint64_t kMin = 60'000;
    return {{now_ms - 300 * kMin, now_ms - 258 * kMin, "42"},
            {now_ms - 180 * kMin, now_ms - 150 * kMin, "30"},
            {now_ms - 60 * kMin, now_ms - 39 * kMin, "21"}};
}

inline JournalRecords slack_journal(std::uint64_t now_ms) {
    JournalRecords r;
    for (const SlackSession& s : slack_sessions(now_ms))
        r.sessions.push_back({"", "Slack", "com.tinyspeck.slack", s.start_ms, s.end_ms});
    return r;
}

// Evidence comes newest first: every session scores the same.
inline std::string slack_answer(std::uint64_t now_ms) {
    const std::string text = "You spent 1h 33m in Slack recently (3 sessions).";
    std::string out = R"({"status":"ok","cmd":"ASK","result":")" + text + R"(","confidence":0.9,)" +
                      R"("chain_source":"activity","explanation":")" + text + R"(","evidence":[)";
    const auto sessions = slack_sessions(now_ms);
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        if (it != sessions.rbegin()) out += ',';
        out += "{\"label\":\"Slack \u2014 ";  // an em dash
        out += std::string(it->minutes) + R"( min","kind":"app_session","app":"Slack","start_ms":)" +
               std::to_string(it->start_ms) + R"(,"end_ms":)" + std::to_string(it->end_ms) + "}";
    }
    return out + R"(],"alternatives":[]})";
}

}  // namespace velmor::testing
