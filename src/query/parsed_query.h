// One parsed line of the query language: the command and the few values it
// carries. Made by VqlParser::parse, executed by QueryEngine::execute.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::query {

enum class QueryKind : std::uint32_t {
    WHY = 0,
    TRACE = 1,
    SHOW_BLOCKERS = 2,
    SHOW_INFO = 3,
    REPLAY = 4,
    SNAPSHOT = 5,
    // 6 is produced by no command; it is named like REPLAY.
    PATTERNS = 7,
    FEEDBACK = 8,
    FEEDBACK_RECOMMENDATION = 9,
    AGENT_ACTIVITY = 10,
    SET_MODE = 11,
    INVESTIGATE = 12,
    ASK = 13,
};

// The name the result carries and the metrics count ("SHOW_BLOCKERS", ...).
const char* query_kind_name(QueryKind kind);

struct ParsedQuery {
    QueryKind kind = QueryKind::WHY;
    std::string target;
    std::string question;
    std::uint32_t pid = 0;           // 0: look the target up by name
    // A graph entity named by its id; no query text sets it (a bare number is a
    // process name), only callers that already hold an entity id.
    std::uint64_t entity_id = 0;
    std::uint64_t window_secs = 0;   // 0: unbounded
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    std::string start_text;
    std::string end_text;
    std::string pattern_arg;
    std::string verdict;
    std::string action_id;
    std::string action_verdict;
    std::string session_filter;
    std::uint64_t since_ns = 0;
    std::string mode;
};

}  // namespace velmor::query
