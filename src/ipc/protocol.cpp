// Reply objects of the query transports.

#include "ipc/protocol.h"

#include "claims/agent_claim.h"
#include "ipc/json_numbers.h"
#include "util/json_escape.h"

namespace velmor {

namespace {

using query::ChainNode;
using query::QueryResult;

// Appends member by member, putting the commas in.
class ObjectWriter {
public:
    // Opens the object at once; nothing closes it on destruction, so every writer needs a matching
    // end() before the enclosing writer adds its next member.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void end() { out_ += '}'; }

    // Writes a comma unless this is the object's first member, then the escaped name and colon,
    // and hands back the buffer so the caller appends the value. A nested ObjectWriter or array
    // must be written right after this call to become the value. For example, a second key "pid"
    // appends `,"pid":`.
    std::string& key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += util::json_escape(name);
        out_ += "\":";
        return out_;
    }
    void string(std::string_view name, std::string_view value) {
        key(name) += '"';
        out_ += util::json_escape(value);
        out_ += '"';
    }
    // Six significant digits through format_general, so 1.0/3 appears as 0.333333, and a NaN or
    // infinity appears as 0.
    void number(std::string_view name, double value) { key(name) += ipc::format_general(value); }
    // Written in full with std::to_string, so ids and nanosecond times are not rounded the way the
    // double path would round them.
    void unsigned_number(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
    void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

private:
    std::string& out_;
    bool first_ = true;
};

// Arrays: elements written by `each`, separated by commas.
template <typename List, typename Each>
void array(std::string& out, const List& list, Each each) {
    // An empty list gives "[]". The callback writes each element straight into `out`, and this
    // loop supplies only the brackets and commas.
    out += '[';
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += ',';
        first = false;
        each(item);
    }
    out += ']';
}

// Maps the numeric edge type to its name. Types 0 to 2 have their own names, and every other value
// reads CONTENDS.
const char* edge_name(unsigned type) {
    switch (type) {
        case 0: return "BLOCKS";
        case 1: return "FEEDS";
        case 2: return "SPAWNS";
        default: return "CONTENDS";
    }
}

// There is no case for 3: grade 3 and any grade outside 0 to 4 fall to the default, L3.
const char* grade_name(unsigned grade) {
    switch (grade) {
        case 0: return "L0";
        case 1: return "L1";
        case 2: return "L2";
        case 4: return "L4";
        default: return "L3";
    }
}

void write_chain(std::string& out, const std::vector<ChainNode>& nodes) {
    array(out, nodes, [&](const ChainNode& node) {
        ObjectWriter o(out);
        o.string("entity", node.entity.name);
        o.unsigned_number("pid", node.entity.pid);
        // A node without an incoming edge gets JSON null rather than a quoted name, so clients can
        // tell "no edge" from an edge type.
        if (node.edge_type == query::kNoEdge) {
            o.key("edge") += "null";
        } else {
            o.key("edge") += '"';
            out += edge_name(node.edge_type);
            out += '"';
        }
        o.number("confidence", node.confidence);
        o.end();
    });
}

// body.key() writes only `"blockers":`; the array that follows in the same buffer becomes its
// value.
void write_blockers(ObjectWriter& body, std::string& out, const std::vector<QueryResult::BlockerInfo>& blockers) {
    body.key("blockers");
    array(out, blockers, [&](const QueryResult::BlockerInfo& b) {
        ObjectWriter o(out);
        o.string("src_name", b.src_name);
        o.unsigned_number("src_pid", b.src_pid);
        o.string("dst_name", b.dst_name);
        o.unsigned_number("dst_pid", b.dst_pid);
        o.string("edge", edge_name(b.edge_type));
        o.unsigned_number("duration_ms", b.duration_ms);
        o.string("evidence_grade", grade_name(b.evidence_grade));
        o.string("source_backend", b.source_backend);
        o.end();
    });
}

void write_claims(ObjectWriter& body, std::string& out, const std::vector<AgentClaim>& claims) {
    body.key("agent_claims");
    array(out, claims, [&](const AgentClaim& c) {
        ObjectWriter o(out);
        o.string("claim_id", c.claim_id);
        o.string("agent_id", c.agent_id);
        o.string("agent_session_id", c.agent_session_id);
        o.string("claim_type", claim_type_str(c.claim_type));
        // The nested claimed_action object is written right after its key. Its end() has to run
        // before o's next member, or "claimed_outcome" would land inside the nested object.
        o.key("claimed_action");
        ObjectWriter action(out);
        action.string("path", c.claimed_action.path);
        action.string("inode", c.claimed_action.inode);
        action.unsigned_number("pid", c.claimed_action.pid);
        action.end();
        o.string("claimed_outcome", claimed_outcome_str(c.claimed_outcome));
        o.unsigned_number("reported_at_ns", c.reported_at_ns);
        o.string("evidence_grade", claim_status_str(c.status));
        o.number("match_confidence", c.match_confidence);
        o.unsigned_number("corroborating_event_id", c.corroborating_event_id);
        o.string("conflict_type", conflict_type_str(c.conflict_type));
        o.unsigned_number("possible_match_id", c.possible_match_id);
        o.end();
    });
}

// Writes the status map as an object of string members under "daemon_status"; SHOW_INFO and
// SET_MODE share it.
void write_daemon_status(ObjectWriter& body, std::string& out, const std::map<std::string, std::string>& status) {
    body.key("daemon_status");
    ObjectWriter o(out);
    for (const auto& [k, v] : status) o.string(k, v);  // the map's order: sorted keys
    o.end();
}

void write_ask(ObjectWriter& body, std::string& out, const QueryResult& r) {
    body.string("result", r.answer);
    body.number("confidence", r.confidence);
    // An empty chain source is reported as "investigation", so an ASK reply never carries an empty
    // chain_source.
    body.string("chain_source", r.chain_source.empty() ? std::string_view("investigation") : r.chain_source);
    body.string("explanation", r.explanation);
    body.key("evidence");
    // "evidence" takes exactly one form: objects for the structured items when there are any,
    // otherwise plain strings from evidence_notes. With both lists empty it is [].
    if (!r.evidence.empty()) {
        array(out, r.evidence, [&](const QueryResult::AskEvidenceItem& e) {
            ObjectWriter o(out);
            o.string("label", e.label);
            o.string("kind", e.kind);
            o.string("app", e.app);
            o.unsigned_number("start_ms", e.start_ms);
            o.unsigned_number("end_ms", e.end_ms);
            o.end();
        });
    } else {
        array(out, r.evidence_notes, [&](const std::string& note) {
            out += '"';
            out += util::json_escape(note);
            out += '"';
        });
    }
    body.key("alternatives");
    array(out, r.alternatives, [&](const std::pair<std::string, double>& alt) {
        ObjectWriter o(out);
        o.string("description", alt.first);
        o.number("confidence", alt.second);
        o.end();
    });
}

}  // namespace

// Always starts with "status":"ok" and the command name. The command then picks which members
// follow, so clients reading a reply must branch on "cmd". The order of members within each branch
// is fixed by the order of the calls.
std::string Protocol::serialize_result(const QueryResult& r) {
    std::string out;
    out.reserve(256);
    ObjectWriter body(out);
    body.string("status", "ok");
    body.string("cmd", r.command);
    const std::string& cmd = r.command;
    // WHY and TRACE carry a root-cause object plus two chains: the reasoning chain first, then the
    // plain chain. Both use the same node layout.
    if (cmd == "WHY" || cmd == "TRACE") {
        body.key("root_cause");
        ObjectWriter root(out);
        root.string("name", r.root_cause.name);
        root.unsigned_number("pid", r.root_cause.pid);
        root.number("confidence", r.root_cause_confidence);
        root.end();
        body.string("chain_source", r.chain_source);
        body.number("reasoning_confidence", r.reasoning_confidence);
        body.key("reasoning_chain");
        write_chain(out, r.reasoning_chain);
        body.key("chain");
        write_chain(out, r.chain);
    } else if (cmd == "ASK") {
        write_ask(body, out, r);
    } else if (cmd == "SHOW_INFO") {
        write_daemon_status(body, out, r.daemon_status);
        body.key("graph_stats");
        ObjectWriter stats(out);
        // Every graph statistic is written as an unsigned integer member of "graph_stats".
        for (const auto& [k, v] : r.graph_stats) stats.unsigned_number(k, v);
        stats.end();
    } else if (cmd == "SET_MODE") {
        write_daemon_status(body, out, r.daemon_status);
    } else if (cmd == "INVESTIGATE") {
        body.string("investigation_report", r.investigation_report);
        body.number("reasoning_confidence", r.reasoning_confidence);
    } else if (cmd == "SHOW_BLOCKERS") {
        write_blockers(body, out, r.blockers);
    } else if (cmd == "REPLAY") {
        write_blockers(body, out, r.blockers);
        body.boolean("partial", r.partial);
    } else if (cmd == "SNAPSHOT") {
        body.string("snapshot_path", r.snapshot_path);
    } else if (cmd == "FEEDBACK" || cmd == "FEEDBACK_RECOMMENDATION") {
        body.string("feedback_ack", r.feedback_ack);
    } else if (cmd == "PATTERNS") {
        body.key("patterns");
        array(out, r.patterns, [&](const std::string& p) {
            out += '"';
            out += util::json_escape(p);
            out += '"';
        });
    } else if (cmd == "AGENT_ACTIVITY") {
        write_claims(body, out, r.agent_claims);
    } else {
        // Any command not named above gets only an empty "blockers" array after status and cmd.
        body.key("blockers") += "[]";
    }
    // Added only when non-empty. It always comes last, after the command's own members.
    if (!r.integrity_warning.empty()) body.string("integrity_warning", r.integrity_warning);
    body.end();
    return out;
}

// The message goes through the same escaping as member texts, so a quote or backslash in a parser
// message cannot end the string early. The result is assembled by hand rather than with
// ObjectWriter.
std::string Protocol::serialize_error(std::string_view message) {
    std::string out = R"({"status":"error","message":")";
    out += util::json_escape(message);
    out += "\"}";
    return out;
}

}  // namespace velmor
