// The records the activity journal keeps: focus sessions, file edits and agent
// claims, as the queries hand them out and activity.json holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::activity {

struct AppSession {
    std::string id;  // "sess-" + start; the open session shows as "sess-active"
    std::string app_name;
    std::string bundle_id;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;  // 0 while open
    bool operator==(const AppSession&) const = default;
};

struct FileEdit {
    std::string id;  // "file-" + time of the first touch
    std::string path;  // redacted
    std::string basename;
    std::uint64_t touched_ms = 0;
    bool operator==(const FileEdit&) const = default;
};

struct AgentClaimRecord {
    std::string id;
    std::string agent_id;
    std::string agent_session_id;
    std::string claim_type;
    std::string path;
    std::string grade;    // "REPORTED", "CORROBORATED" or "CONTRADICTED"
    std::string outcome;  // "SUCCESS", "FAILURE" or "UNKNOWN"
    std::uint64_t reported_at_ms = 0;
    bool operator==(const AgentClaimRecord&) const = default;
};

struct ActivityInventory {
    std::uint64_t session_count = 0;  // closed sessions, plus the open one
    std::uint64_t file_edit_count = 0;
    std::uint64_t agent_claim_count = 0;
    bool active = false;
    std::string store_path;
    std::vector<std::string> files;
};

}  // namespace velmor::activity
