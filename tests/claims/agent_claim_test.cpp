// Claim record names, windows, ids and the log-safe form of claim texts.
#include "claims/agent_claim.h"

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "claims/uuid.h"

namespace velmor {
namespace {

// Each byte is cast to every enum in turn. Values past the named ones fall back to GENERIC, a 1500
// ms window, UNKNOWN, REPORTED and NONE. File claims get 500 ms, spawns and commands 3000 ms, and
// network 2000 ms.
TEST(ClaimNames, EveryValueAndOutOfRangeBytes) {
    struct Case {
        std::uint8_t value;
        const char* type;
        std::uint32_t window;
        const char* outcome;
        const char* status;
        const char* conflict;
    };
    const Case cases[] = {
        {0, "FILE_WRITE", 500, "SUCCESS", "REPORTED", "NONE"},
        {1, "FILE_READ", 500, "FAILURE", "CORROBORATED", "SYSCALL_FAILED"},
        {2, "FILE_DELETE", 500, "UNKNOWN", "CONTRADICTED", "WRONG_PID"},
        {3, "PROCESS_SPAWN", 3000, "UNKNOWN", "REPORTED", "WRONG_INODE"},
        {4, "COMMAND_EXEC", 3000, "UNKNOWN", "REPORTED", "SYSCALL_ABSENT"},
        {5, "NETWORK", 2000, "UNKNOWN", "REPORTED", "NONE"},
        {6, "GENERIC", 1500, "UNKNOWN", "REPORTED", "NONE"},
        {7, "GENERIC", 1500, "UNKNOWN", "REPORTED", "NONE"},
        {9, "GENERIC", 1500, "UNKNOWN", "REPORTED", "NONE"},
        {255, "GENERIC", 1500, "UNKNOWN", "REPORTED", "NONE"},
    };
    for (const auto& c : cases) {
        // The cast makes a uint8_t trace print as a number instead of a character.
        SCOPED_TRACE(int(c.value));
        // static_cast lets bytes outside the named values reach the name functions.
        EXPECT_STREQ(claim_type_str(static_cast<ClaimType>(c.value)), c.type);
        EXPECT_EQ(claim_type_window_ms(static_cast<ClaimType>(c.value)), c.window);
        EXPECT_STREQ(claimed_outcome_str(static_cast<ClaimedOutcome>(c.value)), c.outcome);
        EXPECT_STREQ(claim_status_str(static_cast<ClaimStatus>(c.value)), c.status);
        EXPECT_STREQ(conflict_type_str(static_cast<ConflictType>(c.value)), c.conflict);
    }
}

TEST(ClaimNames, FromTextIsExactAndCaseSensitive) {
    // Every named type except GENERIC must survive a round trip through its text.
    for (auto type : {ClaimType::FILE_WRITE, ClaimType::FILE_READ, ClaimType::FILE_DELETE,
                      ClaimType::PROCESS_SPAWN, ClaimType::COMMAND_EXEC, ClaimType::NETWORK}) {
        EXPECT_EQ(claim_type_from_str(claim_type_str(type)), type);
    }
    // Any text that is not an exact, case-matching name reads as GENERIC, including padded or
    // partial names.
    for (const char* text : {"", "GENERIC", "file_write", "FILE_WRITE ", " NETWORK", "FILE"}) {
        EXPECT_EQ(claim_type_from_str(text), ClaimType::GENERIC) << '"' << text << '"';
    }
    EXPECT_EQ(claimed_outcome_from_str("SUCCESS"), ClaimedOutcome::SUCCESS);
    EXPECT_EQ(claimed_outcome_from_str("FAILURE"), ClaimedOutcome::FAILURE);
    // "UNKNOWN" and every unrecognised text land on the same default.
    for (const char* text : {"", "success", "UNKNOWN", "FAILED"}) {
        EXPECT_EQ(claimed_outcome_from_str(text), ClaimedOutcome::UNKNOWN) << text;
    }
}

TEST(AgentClaimRecord, FreshClaimDefaultsAndMoveEmptiesTexts) {
    AgentClaim claim;
    EXPECT_EQ(claim.claim_type, ClaimType::GENERIC);
    EXPECT_EQ(claim.claimed_outcome, ClaimedOutcome::UNKNOWN);
    EXPECT_EQ(claim.window_ms, 1500u);
    EXPECT_EQ(claim.status, ClaimStatus::REPORTED);
    EXPECT_EQ(claim.conflict_type, ConflictType::NONE);

    // The claim queue moves claims; a long text must be taken over, not shared.
    claim.agent_id = std::string(100, 'a');
    // At 100 characters the texts exceed common small-string storage, so they sit on the heap and
    // the move must hand that storage over.
    claim.claimed_action.path = std::string(100, 'p');
    AgentClaim moved = std::move(claim);
    EXPECT_EQ(moved.agent_id, std::string(100, 'a'));
    EXPECT_EQ(moved.claimed_action.path, std::string(100, 'p'));
    // The moved-from claim's texts are required to be empty, not merely valid.
    EXPECT_TRUE(claim.agent_id.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(claim.claimed_action.path.empty());
}

TEST(ClaimIds, VersionFourLowerCaseAndDistinct) {
    // 8-4-4-4-12 lower-case hex, version nibble 4, variant bits 10.
    const auto well_formed = [](const std::string& id) {
        if (id.size() != 36) return false;
        for (std::size_t i = 0; i < id.size(); ++i) {
            // Positions 8, 13, 18 and 23 must be dashes; every other position must be a lower-case
            // hex digit.
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = id[i];
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        // Index 14 holds the version. Index 19 holds the variant, whose top bits 10 allow only 8,
        // 9, a or b.
        return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
    };
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = generate_uuid_v4();
        EXPECT_TRUE(well_formed(id)) << id;
        seen.insert(id);
    }
    // 64 entries in the set means no id repeated.
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velmor
