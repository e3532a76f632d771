// The JSON commands of the IPC socket: BRIEFING, HEALTH, TIMELINE,
// TIMELINE_SEARCH, ASK and AGENT_CLAIM.

#include <cctype>
#include <optional>

#include "claims/agent_claim.h"
#include "ipc/health_reply.h"
#include "ipc/ipc_server.h"
#include "ipc/json_cmd_scan.h"
#include "ipc/protocol.h"
#include "util/json_escape.h"
#include "util/peer.h"
#include "util/process_path.h"

namespace velmor {

namespace {

std::string error(std::string_view message) { return Protocol::serialize_error(message); }

}  // namespace

std::string IpcServer::handle_json_cmd(const std::string& line, int fd) {
    std::string cmd = json_cmd_field(line, "cmd");
    // An absent or empty "cmd" field is refused before any context is built.
    if (cmd.empty()) return error("missing cmd field");
    // The command is upper-cased so that "health" and "HEALTH" match. The unsigned char cast keeps
    // std::toupper defined for bytes above 127.
    for (char& c : cmd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The briefing context is filled for every command, even ones that never read it.
    briefing::BriefingContext context;
    context.graph = graph_;
    context.attention = attention_engine_;
    context.memory = memory_engine_;
    context.activity = journal_;
    context.collector_mode = queries_->collector_mode();
    context.collector_capabilities = queries_->collector_capabilities();
    context.clock = document_clock_;

    // Only the briefing and timeline commands get the agent ingestion pointer in their context.
    if (cmd == "BRIEFING" || cmd == "TIMELINE" || cmd == "TIMELINE_SEARCH") {
        context.agents = agent_ingestion_;
        if (cmd == "BRIEFING") return briefing_->build_briefing_json(context);
        if (cmd == "TIMELINE") {
            const int limit = json_cmd_int(line, "limit", 50);
            const std::uint64_t before = json_cmd_u64(line, "before_ms");
            // A nonzero before_ms wins over since_ms. For example, before_ms absent and since_ms
            // 1000 gives a cursor of 1000, and both absent gives 0.
            const std::uint64_t cursor = before != 0 ? before : json_cmd_u64(line, "since_ms");
            return briefing_->build_timeline_json(context, limit, cursor, false);
        }
        // A search takes its text from "q" and defaults to 20 results, against 50 for TIMELINE.
        return briefing_->build_timeline_search_json(context, json_cmd_field(line, "q"),
                                                     json_cmd_int(line, "limit", 20));
    }
    if (cmd == "HEALTH") return health_json();
    if (cmd == "ASK") {
        std::string question = json_cmd_field(line, "q");
        // "question" is accepted when "q" is empty or absent.
        if (question.empty()) question = json_cmd_field(line, "question");
        if (question.empty()) return error("missing q field");
        return queries_->ask(question);
    }
    if (cmd == "AGENT_CLAIM") return claim_json(line, fd);
    // The upper-cased name is echoed back, not the text as sent.
    return error("unknown cmd: " + cmd);
}

std::string IpcServer::health_json() {
    intelligence::SystemMetrics metrics;
    // Without a metrics reader, metrics stay default-constructed and the fallback below decides
    // whether to measure.
    if (metrics_reader_) metrics = metrics_reader_->last_system_metrics();
    // The orchestrator has not measured yet: measure now rather than print zeros.
    if (!(metrics.memory_total_gb > 0.0) && metrics.uptime_seconds == 0) metrics = metrics_collector_.collect();

    ipc::PowerReading power;
    // Without a power source, a default PowerReading is reported.
    if (power_) power = power_->current();
    std::optional<ipc::SignalsReading> signals;
    // These stay nullopt when their source is absent, and build_health_json handles that per
    // member.
    if (signals_) signals = signals_->collect();
    std::optional<ipc::LogReading> log;
    if (log_health_) log = log_health_();
    return ipc::build_health_json(metrics, power, signals, log);
}

std::string IpcServer::claim_json(const std::string& line, int fd) {
    // The claim is refused before any field is parsed when no intake is set.
    if (!claim_intake_) return error("agent ingestion not available");

    AgentClaim claim;
    claim.agent_id = json_cmd_field(line, "agent_id");
    claim.agent_session_id = json_cmd_field(line, "agent_session_id");
    // The raw text is kept because only it shows whether claim_type was given. The converted enum
    // cannot tell that apart.
    const std::string type_text = json_cmd_field(line, "claim_type");
    claim.claim_type = claim_type_from_str(type_text);
    claim.claimed_outcome = claimed_outcome_from_str(json_cmd_field(line, "claimed_outcome"));
    claim.reported_at_ns = json_cmd_u64(line, "reported_at_ns");
    claim.claimed_action.path = json_cmd_field(line, "path");
    // Nested fields are searched only from the "claimed_action" key onward. A top-level "path"
    // found earlier still takes precedence.
    if (std::size_t at = line.find("\"claimed_action\""); at != std::string::npos) {
        std::string_view action = std::string_view(line).substr(at);
        if (claim.claimed_action.path.empty()) claim.claimed_action.path = json_cmd_field(action, "path");
        claim.claimed_action.inode = json_cmd_field(action, "inode");
        claim.claimed_action.argv = json_cmd_field(action, "argv");
        claim.claimed_action.address = json_cmd_field(action, "address");
        claim.claimed_action.pid = static_cast<std::uint32_t>(json_cmd_u64(action, "pid"));
        claim.claimed_action.port = static_cast<std::uint16_t>(json_cmd_u64(action, "port"));
    }
    // The window is the claim type's, whatever the request says.
    claim.window_ms = claim_type_window_ms(claim.claim_type);
    // The check runs after parsing, and empty strings count as missing.
    if (claim.agent_id.empty() || type_text.empty()) return error("missing required agent claim fields");

    AgentPeerIdentity peer;
    // An unreadable peer uid becomes 0xFFFFFFFF and an unreadable pid becomes 0. With pid 0 no
    // executable path is looked up.
    peer.uid = util::peer_uid(fd).value_or(0xFFFFFFFFu);
    peer.pid = util::peer_pid(fd).value_or(0);
    if (peer.pid > 0) peer.exe_path = util::process_exe_path(peer.pid).value_or("");

    std::string rejection;
    // submit_claim returns an empty id on refusal and may leave a reason in rejection. A generic
    // message covers an empty reason.
    std::string id = claim_intake_->submit_claim(std::move(claim), peer, rejection);
    if (id.empty()) return error(rejection.empty() ? "claim rejected" : rejection);
    // The id is escaped because it is placed inside a JSON string.
    return R"({"status":"ok","claim_id":")" + util::json_escape(id) + "\"}";
}

}  // namespace velmor
