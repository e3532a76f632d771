// Where replay hands the agent claims it reads back from the log. Agent
// ingestion implements it; replay needs nothing else of that service.
#pragma once

#include "claims/agent_claim.h"

namespace velmor::wal {

class ClaimSink {
public:
    virtual ~ClaimSink() = default;
    // Keeps a logged claim without grading or logging it again.
    virtual void restore_claim(const AgentClaim& claim) = 0;
};

}  // namespace velmor::wal
