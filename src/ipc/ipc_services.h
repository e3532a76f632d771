// What the socket server reaches of other subsystems, each through one narrow
// interface the daemon may leave unset: the query path, claim intake, the
// briefing and timeline builders, power, system signals and the orchestrator's
// last metrics. Tests hand the server small fakes of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "briefing/briefing_context.h"
#include "claims/agent_claim.h"
#include "intelligence/orchestration/system_metrics.h"

namespace velmor {
class TemporalGraph;
class AgentIngestionService;
}  // namespace velmor
namespace velmor::activity {
class ActivityStore;
}
namespace velmor::memory {
class MemoryEngine;
}
namespace velmor::attention {
class AttentionEngine;
}


namespace velmor::ipc {

// The text-query path and the JSON ASK command.
class QueryService {
public:
    virtual ~QueryService() = default;
    // Parses one query line on the pool worker; throws an exception carrying
    // the parser's message. The returned job runs on the query's own runner
    // thread and gives the reply object (a result or an error, no newline); it
    // may throw, and its text then becomes the error reply.
    virtual std::function<std::string()> prepare(const std::string& text) = 0;
    // Runs an ASK for the question on the caller's thread and gives the reply object.
    virtual std::string ask(const std::string& question) = 0;
    // The collector's mode and capability texts, for the briefing context.
    virtual std::string collector_mode() const = 0;
    virtual std::string collector_capabilities() const = 0;
};

// The socket door of agent ingestion: returns the new claim id, or an empty
// text with `error` set.
class ClaimIntake {
public:
    virtual ~ClaimIntake() = default;
    virtual std::string submit_claim(AgentClaim claim, const AgentPeerIdentity& peer, std::string& error) = 0;
};

// The briefing, timeline and timeline-search JSON documents. The server serves
// the real builders (BriefingDocuments) unless a test hands it another reader.
class BriefingReader {
public:
    virtual ~BriefingReader() = default;
    virtual std::string build_briefing_json(const briefing::BriefingContext& context) = 0;
    virtual std::string build_timeline_json(const briefing::BriefingContext& context, std::int32_t limit,
                                            std::uint64_t before_ms, bool with_moments) = 0;
    virtual std::string build_timeline_search_json(const briefing::BriefingContext& context,
                                                   const std::string& query, std::int32_t limit) = 0;
};

// The log's trouble since start: frames that could not be written (lost) and
// integrity breaks found in the files read at start-up.
struct LogReading {
    std::uint64_t frames_dropped = 0;
    std::uint64_t integrity_breaks = 0;
};

struct PowerReading {
    int battery_percent = -1;  // -1: unknown
    bool on_ac = true;
};

class PowerReader {
public:
    virtual ~PowerReader() = default;
    // Reads the power sources now, on the caller's thread.
    virtual PowerReading current() = 0;
};

struct SignalsReading {
    int thermal_level = -1;  // 0..4, -1 unknown
    std::uint64_t storage_total_bytes = 0;
    std::uint64_t storage_free_bytes = 0;
    std::size_t recent_crash_count = 0;  // crash records of the last hour
};

class SignalsReader {
public:
    virtual ~SignalsReader() = default;
    // Samples now, on the caller's thread.
    virtual SignalsReading collect() = 0;
};

// The orchestrator's reading of its last cycle; total memory and uptime 0
// before its first one.
class MetricsReader {
public:
    virtual ~MetricsReader() = default;
    virtual intelligence::SystemMetrics last_system_metrics() = 0;
};

}  // namespace velmor::ipc
