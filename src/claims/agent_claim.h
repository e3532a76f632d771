// What an AI agent says it did, and the grade the daemon gives it. Plain records
// shared by the claim files, the corroborator, the ingestion service, the
// write-ahead log and the query answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph/edge_type.h"

namespace velmor {

// Values 0..2 are the file claims. Stored and logged as the byte.
enum class ClaimType : std::uint8_t {
    FILE_WRITE = 0,
    FILE_READ = 1,
    FILE_DELETE = 2,
    PROCESS_SPAWN = 3,
    COMMAND_EXEC = 4,
    NETWORK = 5,
    GENERIC = 6,
};

enum class ClaimedOutcome : std::uint8_t { SUCCESS = 0, FAILURE = 1, UNKNOWN = 2 };

enum class ClaimStatus : std::uint8_t { REPORTED = 0, CORROBORATED = 1, CONTRADICTED = 2 };

enum class ConflictType : std::uint8_t {
    NONE = 0,
    SYSCALL_FAILED = 1,
    WRONG_PID = 2,
    WRONG_INODE = 3,
    SYSCALL_ABSENT = 4,
};

struct ClaimedAction {
    std::string path;
    std::string inode;  // decimal text, compared as text with observed resource keys
    std::uint32_t pid = 0;
    std::string argv;
    std::string address;
    std::uint16_t port = 0;
};

// Copies copy every text; a moved-from claim is left with empty texts.
struct AgentClaim {
    std::string claim_id;
    std::string agent_id;
    std::string agent_session_id;
    ClaimType claim_type = ClaimType::GENERIC;
    ClaimedAction claimed_action;
    ClaimedOutcome claimed_outcome = ClaimedOutcome::UNKNOWN;
    std::uint64_t reported_at_ns = 0;  // 0: not given
    std::uint32_t window_ms = 1500;
    ClaimStatus status = ClaimStatus::REPORTED;
    float match_confidence = 0.0f;
    std::uint64_t corroborating_event_id = 0;
    ConflictType conflict_type = ConflictType::NONE;
    std::uint64_t possible_match_id = 0;
};

// Who sent a claim over the IPC socket.
struct AgentPeerIdentity {
    std::uint32_t uid = 0xFFFFFFFFu;  // all bits set: unknown
    std::int32_t pid = 0;             // 0: unknown
    std::string exe_path;             // empty: unresolved
};

// What the corroborator keeps of each new graph edge.
struct KernelEventSnapshot {
    std::uint64_t edge_id = 0;
    std::uint64_t timestamp_ns = 0;
    std::uint32_t src_pid = 0;
    std::uint32_t dst_pid = 0;
    std::uint64_t resource_key = 0;
    bool failed = false;
    EdgeType edge_type = EdgeType::BLOCKS;
    std::string attributed_claim_id;  // empty until a claim is corroborated by it
};

// Names: values outside the enumeration fall back to the name the reply protocol
// expects ("GENERIC", "UNKNOWN", "REPORTED", "NONE").
const char* claim_type_str(ClaimType type);
ClaimType claim_type_from_str(std::string_view text);  // exact, case-sensitive; else GENERIC
const char* claimed_outcome_str(ClaimedOutcome outcome);
ClaimedOutcome claimed_outcome_from_str(std::string_view text);  // exact; else UNKNOWN
const char* claim_status_str(ClaimStatus status);
const char* conflict_type_str(ConflictType conflict);

// Match window of a claim type in ms; values above NETWORK count as GENERIC.
std::uint32_t claim_type_window_ms(ClaimType type);

bool is_file_claim(ClaimType type);

}  // namespace velmor
