// Reader of the JSON object in a claim file dropped by an agent.
// Lenient about optional members (a wrong type counts as missing), strict about
// the two that identify a claim: "agent_id" and "claim_type".
#pragma once

#include <string>
#include <string_view>

#include "claims/agent_claim.h"

namespace velmor {

// Fills `claim` (fresh from the caller) from a claim file's text. On false,
// `error` holds the reason; it is empty when only "agent_id" was missing.
// Members read before a failure stay set; callers discard the claim then.
// Any "claim_id" in the text is ignored: the id comes from the file itself.
bool parse_claim_json(std::string_view text, AgentClaim& claim, std::string& error);

}  // namespace velmor
