// Text names and match windows of the claim enumerations.
// The names are part of the reply protocol and the status filter of queries.
#include "claims/agent_claim.h"

#include "util/json_escape.h"

namespace velmor {

// The GENERIC case breaks to the shared fallback, so a byte outside the enumeration also reads
// "GENERIC".
const char* claim_type_str(ClaimType type) {
    switch (type) {
        case ClaimType::FILE_WRITE: return "FILE_WRITE";
        case ClaimType::FILE_READ: return "FILE_READ";
        case ClaimType::FILE_DELETE: return "FILE_DELETE";
        case ClaimType::PROCESS_SPAWN: return "PROCESS_SPAWN";
        case ClaimType::COMMAND_EXEC: return "COMMAND_EXEC";
        case ClaimType::NETWORK: return "NETWORK";
        case ClaimType::GENERIC: break;
    }
    return "GENERIC";
}

// Exact and case-sensitive: "file_write" or an empty text gives GENERIC. Every name claim_type_str
// writes maps back to its value.
ClaimType claim_type_from_str(std::string_view text) {
    if (text == "FILE_WRITE") return ClaimType::FILE_WRITE;
    if (text == "FILE_READ") return ClaimType::FILE_READ;
    if (text == "FILE_DELETE") return ClaimType::FILE_DELETE;
    if (text == "PROCESS_SPAWN") return ClaimType::PROCESS_SPAWN;
    if (text == "COMMAND_EXEC") return ClaimType::COMMAND_EXEC;
    if (text == "NETWORK") return ClaimType::NETWORK;
    return ClaimType::GENERIC;
}

const char* claimed_outcome_str(ClaimedOutcome outcome) {
    switch (outcome) {
        case ClaimedOutcome::SUCCESS: return "SUCCESS";
        case ClaimedOutcome::FAILURE: return "FAILURE";
        case ClaimedOutcome::UNKNOWN: break;
    }
    return "UNKNOWN";
}

// Anything but the two exact names, lower case included, reads as UNKNOWN.
ClaimedOutcome claimed_outcome_from_str(std::string_view text) {
    if (text == "SUCCESS") return ClaimedOutcome::SUCCESS;
    if (text == "FAILURE") return ClaimedOutcome::FAILURE;
    return ClaimedOutcome::UNKNOWN;
}

const char* claim_status_str(ClaimStatus status) {
    switch (status) {
        case ClaimStatus::CORROBORATED: return "CORROBORATED";
        case ClaimStatus::CONTRADICTED: return "CONTRADICTED";
        case ClaimStatus::REPORTED: break;
    }
    return "REPORTED";
}

const char* conflict_type_str(ConflictType conflict) {
    switch (conflict) {
        case ConflictType::SYSCALL_FAILED: return "SYSCALL_FAILED";
        case ConflictType::WRONG_PID: return "WRONG_PID";
        case ConflictType::WRONG_INODE: return "WRONG_INODE";
        case ConflictType::SYSCALL_ABSENT: return "SYSCALL_ABSENT";
        case ConflictType::NONE: break;
    }
    return "NONE";
}

// Each type gets its own window: file claims 500, process and command 3000, network 2000, others
// 1500. The 1500 matches AgentClaim's default window_ms.
std::uint32_t claim_type_window_ms(ClaimType type) {
    switch (type) {
        case ClaimType::FILE_WRITE:
        case ClaimType::FILE_READ:
        case ClaimType::FILE_DELETE: return 500;
        case ClaimType::PROCESS_SPAWN:
        case ClaimType::COMMAND_EXEC: return 3000;
        case ClaimType::NETWORK: return 2000;
        case ClaimType::GENERIC: break;
    }
    return 1500;
}

// The file claims are the values 0..2, the only ones that earn the inode share when scored.
bool is_file_claim(ClaimType type) {
    return type == ClaimType::FILE_WRITE || type == ClaimType::FILE_READ || type == ClaimType::FILE_DELETE;
}

}  // namespace velmor
