// Reading the JSON object of a claim file.
#include "claims/claim_json.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Checks parse_claim_json on JSON texts, first those it accepts and then those it refuses. Each
// accepted Case names itself for SCOPED_TRACE and pairs its text with an Expect, whose defaults
// (GENERIC, a 1500 ms window, UNKNOWN outcome, zero time, pid and port, empty inode) are what the
// cases expect when a member is absent or unusable. claim_with supplies a FILE_WRITE claim from
// agent-7, so most cases differ only in the member under test. Every test starts error as "stale"
// to show the parser overwrites it, clearing it on success and filling it on refusal.
struct Expect {
    Expect(ClaimType type = ClaimType::GENERIC, std::uint32_t window = 1500,
           ClaimedOutcome outcome = ClaimedOutcome::UNKNOWN, std::uint64_t reported_at = 0, std::uint32_t pid = 0,
           std::uint16_t port = 0, std::string inode = {})
        : type(type), window(window), outcome(outcome), reported_at(reported_at), pid(pid), port(port),
          inode(std::move(inode)) {}
    ClaimType type;
    std::uint32_t window;
    ClaimedOutcome outcome;
    std::uint64_t reported_at;
    std::uint32_t pid;
    std::uint16_t port;
    std::string inode;
};

struct Case {
    const char* name;
    std::string json;
    Expect expect;
};

// With no members no comma is added, so the text stays valid JSON: claim_with("") gives
// {"agent_id":"agent-7","claim_type":"FILE_WRITE"}.
std::string claim_with(const std::string& members) {
    return R"({"agent_id":"agent-7","claim_type":"FILE_WRITE")" + (members.empty() ? "" : "," + members) + "}";
}

TEST(ParseClaimJson, AcceptedClaims) {
    // Integers keep only their low bits: 4294967297 is 2^32 + 1, so pid 1, and 70000 - 65536 gives
    // port 4464, whether written as a number or a digit string. A time string is read from its
    // leading digits ("42ns" gives 42), but a float, a non-number, a negative or anything past 64
    // bits leaves 0.
    const Case cases[] = {
        {"types give their windows", R"({"agent_id":"a","claim_type":"PROCESS_SPAWN"})",
         {ClaimType::PROCESS_SPAWN, 3000}},
        {"command", R"({"agent_id":"a","claim_type":"COMMAND_EXEC"})", {ClaimType::COMMAND_EXEC, 3000}},
        {"network", R"({"agent_id":"a","claim_type":"NETWORK"})", {ClaimType::NETWORK, 2000}},
        {"file read", R"({"agent_id":"a","claim_type":"FILE_READ"})", {ClaimType::FILE_READ, 500}},
        {"lower-case type is GENERIC", R"({"agent_id":"a","claim_type":"file_write"})", {}},
        {"unknown type is GENERIC", R"({"agent_id":"a","claim_type":"MOUNT"})", {}},
        {"outcomes", claim_with(R"("claimed_outcome":"SUCCESS")"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::SUCCESS}},
        {"failure", claim_with(R"("claimed_outcome":"FAILURE")"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::FAILURE}},
        {"outcome in lower case", claim_with(R"("claimed_outcome":"success")"), {ClaimType::FILE_WRITE, 500}},
        {"outcome not a string", claim_with(R"("claimed_outcome":0)"), {ClaimType::FILE_WRITE, 500}},
        {"time as integer", claim_with(R"("reported_at_ns":1700000000123456789)"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::UNKNOWN, 1700000000123456789ULL}},
        {"time as digit string", claim_with(R"("reported_at_ns":"1700000000123456789")"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::UNKNOWN, 1700000000123456789ULL}},
        {"time as string with trailing text", claim_with(R"("reported_at_ns":"42ns")"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::UNKNOWN, 42}},
        {"time as float", claim_with(R"("reported_at_ns":1.7e18)"), {ClaimType::FILE_WRITE, 500}},
        {"time string not a number", claim_with(R"("reported_at_ns":"soon")"), {ClaimType::FILE_WRITE, 500}},
        {"time string beyond 64 bits", claim_with(R"("reported_at_ns":"99999999999999999999")"),
         {ClaimType::FILE_WRITE, 500}},
        {"time integer beyond 64 bits", claim_with(R"("reported_at_ns":99999999999999999999)"),
         {ClaimType::FILE_WRITE, 500}},
        {"negative time string", claim_with(R"("reported_at_ns":"-5")"), {ClaimType::FILE_WRITE, 500}},
        {"pid and port keep their low bits", claim_with(R"("claimed_action":{"pid":4294967297,"port":70000})"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::UNKNOWN, 0, 1, 4464}},
        {"pid and port as strings", claim_with(R"("claimed_action":{"pid":"4294967297","port":"70000"})"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::UNKNOWN, 0, 1, 4464}},
        {"pid as float", claim_with(R"("claimed_action":{"pid":12.5})"), {ClaimType::FILE_WRITE, 500}},
        {"inode as string kept as text", claim_with(R"("claimed_action":{"inode":"0123"})"),
         {ClaimType::FILE_WRITE, 500, ClaimedOutcome::UNKNOWN, 0, 0, 0, "0123"}},
        {"inode as number dropped", claim_with(R"("claimed_action":{"inode":123})"), {ClaimType::FILE_WRITE, 500}},
        {"action not an object", claim_with(R"("claimed_action":["x"])"), {ClaimType::FILE_WRITE, 500}},
        {"file's own claim_id ignored", claim_with(R"("claim_id":"mine")"), {ClaimType::FILE_WRITE, 500}},
    };
    // Each case is checked against every field the parser sets, so a member that leaks into the
    // wrong field shows up as a mismatch on its default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentClaim claim;
        std::string error = "stale";
        // ASSERT_TRUE returns from the whole test, so one refused case also skips every case after
        // it.
        ASSERT_TRUE(parse_claim_json(c.json, claim, error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(claim.claim_type, c.expect.type);
        EXPECT_EQ(claim.window_ms, c.expect.window);
        EXPECT_EQ(claim.claimed_outcome, c.expect.outcome);
        EXPECT_EQ(claim.reported_at_ns, c.expect.reported_at);
        EXPECT_EQ(claim.claimed_action.pid, c.expect.pid);
        EXPECT_EQ(claim.claimed_action.port, c.expect.port);
        EXPECT_EQ(claim.claimed_action.inode, c.expect.inode);
        // claim_id stays empty even when the file carries its own, and every accepted claim starts
        // as REPORTED.
        EXPECT_EQ(claim.claim_id, "");
        EXPECT_EQ(claim.status, ClaimStatus::REPORTED);
    }
}

// One claim with each text member of the action filled, including a path with a space, to show
// text is kept as written; port 443 fits 16 bits and comes through unchanged.
TEST(ParseClaimJson, ReadsEveryTextMember) {
    AgentClaim claim;
    std::string error;
    ASSERT_TRUE(parse_claim_json(R"({"agent_id":"codex","agent_session_id":"s-1","claim_type":"NETWORK",
        "claimed_action":{"path":"/tmp/a b","argv":"curl -s x","address":"10.0.0.1","port":443}})",
                                 claim, error));
    EXPECT_EQ(claim.agent_id, "codex");
    EXPECT_EQ(claim.agent_session_id, "s-1");
    EXPECT_EQ(claim.claimed_action.path, "/tmp/a b");
    EXPECT_EQ(claim.claimed_action.argv, "curl -s x");
    EXPECT_EQ(claim.claimed_action.address, "10.0.0.1");
    EXPECT_EQ(claim.claimed_action.port, 443);
}

// Refusals fall into three kinds: text that is not JSON, JSON that is not an object, and an object
// missing a usable claim_type or agent_id.
TEST(ParseClaimJson, RejectedFiles) {
    struct Reject {
        const char* name;
        std::string json;
        // An expected error ending in ": " is "invalid JSON: " with the JSON library's own reason
        // after it, so only the prefix is compared and some text must follow; any other value is
        // compared whole.
        std::string error_prefix;  // the whole error when not ending in ": "
    };
    // A missing, empty or non-string claim_type all give "missing claim_type", while the same
    // three faults in agent_id are refused with an empty error, which the else branch checks
    // exactly.
    const Reject cases[] = {
        {"empty file", "", "invalid JSON: "},
        {"truncated", R"({"agent_id":"a","claim_type":"FILE_)", "invalid JSON: "},
        {"comments not allowed", "/* c */ {\"agent_id\":\"a\",\"claim_type\":\"NETWORK\"}", "invalid JSON: "},
        {"array", R"([{"agent_id":"a","claim_type":"NETWORK"}])", "claim JSON must be an object"},
        {"string", R"("hello")", "claim JSON must be an object"},
        {"no claim_type", R"({"agent_id":"a"})", "missing claim_type"},
        {"empty claim_type", R"({"agent_id":"a","claim_type":""})", "missing claim_type"},
        {"claim_type not a string", R"({"agent_id":"a","claim_type":0})", "missing claim_type"},
        {"no agent_id", R"({"claim_type":"NETWORK"})", ""},
        {"empty agent_id", R"({"agent_id":"","claim_type":"NETWORK"})", ""},
        {"agent_id not a string", R"({"agent_id":7,"claim_type":"NETWORK"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentClaim claim;
        std::string error = "stale";
        // EXPECT_FALSE rather than ASSERT lets every refused case run and report even after one
        // fails.
        EXPECT_FALSE(parse_claim_json(c.json, claim, error));
        if (c.error_prefix.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
            EXPECT_GT(error.size(), c.error_prefix.size()) << "the library's reason must follow";
        } else {
            EXPECT_EQ(error, c.error_prefix);
        }
    }
}

}  // namespace
}  // namespace velmor
