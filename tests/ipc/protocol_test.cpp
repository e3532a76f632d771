// Golden reply lines of the reply protocol, one per command body and per
// formatting rule that a client depends on.

#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <nlohmann/json.hpp>

using velmor::Protocol;
using velmor::query::ChainNode;
using velmor::query::QueryResult;

namespace {

// Builds a successful result with only the command set, so every other field keeps its default;
// several goldens depend on those defaults, such as TRACE printing an empty root cause as name "",
// pid 0 and confidence 0.
QueryResult ok(const char* command) {
    QueryResult r;
    r.success = true;
    r.command = command;
    return r;
}

// The edge is a raw byte. The goldens expect kNoEdge to print as null, 2 as "SPAWNS" and 9 as
// "CONTENDS".
ChainNode node(const char* name, std::uint32_t pid, std::uint8_t edge, float confidence) {
    ChainNode n;
    n.entity.name = name;
    n.entity.pid = pid;
    n.edge_type = edge;
    n.confidence = confidence;
    return n;
}

// Fills every claim field, including argv and port, but the expected claim body has no such keys,
// so the serializer must leave them out. The session id holds a quote to check escaping. The
// status CORROBORATED is expected under the key "evidence_grade".
velmor::AgentClaim claim(velmor::ConflictType conflict) {
    velmor::AgentClaim c;
    c.claim_id = "c-1";
    c.agent_id = "codex";
    c.agent_session_id = "s\"1";
    c.claim_type = velmor::ClaimType::FILE_WRITE;
    c.claimed_action.path = "/a b";
    c.claimed_action.inode = "42";
    c.claimed_action.pid = 4242;
    c.claimed_action.argv = "never shown";
    c.claimed_action.port = 80;
    c.claimed_outcome = velmor::ClaimedOutcome::SUCCESS;
    c.reported_at_ns = 1700000000000000000ULL;
    c.status = velmor::ClaimStatus::CORROBORATED;
    c.match_confidence = 0.85f;
    c.corroborating_event_id = 7;
    c.conflict_type = conflict;
    c.possible_match_id = 9;
    return c;
}

// One case: a name reported on failure, the result to serialize and the exact reply line it must
// produce.
struct Golden {
    const char* name;
    QueryResult result;
    std::string want;
};

// Each expected line fixes key order, which fields a command prints, and float formatting to six
// significant digits: 0.85f prints 0.85, 1/3 prints 0.333333 and 0.00001f prints 1e-05.
std::vector<Golden> goldens() {
    std::vector<Golden> g;

    // chain_source is never set here, yet the line shows "scorer"; the empty first edge of both
    // chains prints null.
    QueryResult why = ok("WHY");
    why.root_cause.name = "make";
    why.root_cause.pid = 10;
    why.root_cause_confidence = 0.85f;
    why.chain = {node("cc", 11, velmor::query::kNoEdge, 1.0f), node("make", 10, 2, 1.0f / 3.0f)};
    why.reasoning_chain = {node("cc", 11, velmor::query::kNoEdge, 1.0f)};
    why.reasoning_confidence = 0.00001f;
    g.push_back({"why: null first edge, floats", why,
                 R"({"status":"ok","cmd":"WHY","root_cause":{"name":"make","pid":10,"confidence":0.85},)"
                 R"("chain_source":"scorer","reasoning_confidence":1e-05,)"
                 R"("reasoning_chain":[{"entity":"cc","pid":11,"edge":null,"confidence":1}],)"
                 R"("chain":[{"entity":"cc","pid":11,"edge":null,"confidence":1},)"
                 R"({"entity":"make","pid":10,"edge":"SPAWNS","confidence":0.333333}]})"});

    // An unknown edge value prints "CONTENDS", and integrity_warning comes last with its trailing
    // blank kept.
    QueryResult trace = ok("TRACE");
    trace.chain = {node("a", 1, 9, 0.5f)};
    trace.integrity_warning = "WAL integrity breaks in queried range: [seq=3 kind=truncation detail=x] ";
    g.push_back({"trace: unknown edge, warning last", trace,
                 R"({"status":"ok","cmd":"TRACE","root_cause":{"name":"","pid":0,"confidence":0},)"
                 R"("chain_source":"scorer","reasoning_confidence":0,"reasoning_chain":[],)"
                 R"("chain":[{"entity":"a","pid":1,"edge":"CONTENDS","confidence":0.5}],)"
                 R"("integrity_warning":"WAL integrity breaks in queried range: [seq=3 kind=truncation detail=x] "})"});

    // With evidence items present, evidence_notes are not printed. The quotes in the answer and
    // the newline in the explanation come out as \" and \n.
    QueryResult ask_items = ok("ASK");
    ask_items.answer = "You were in \"Xcode\"";
    ask_items.confidence = 0.85;
    ask_items.chain_source = "activity";
    ask_items.explanation = "line1\nline2";
    ask_items.evidence = {{"Xcode", "app", "Xcode", 1000, 2000}};
    ask_items.evidence_notes = {"ignored while items exist"};
    ask_items.alternatives = {{"other", 1.0 / 3.0}};
    g.push_back({"ask: evidence items", ask_items,
                 R"({"status":"ok","cmd":"ASK","result":"You were in \"Xcode\"","confidence":0.85,)"
                 R"("chain_source":"activity","explanation":"line1\nline2",)"
                 R"("evidence":[{"label":"Xcode","kind":"app","app":"Xcode","start_ms":1000,"end_ms":2000}],)"
                 R"("alternatives":[{"description":"other","confidence":0.333333}]})"});

    // With no items, the notes become a plain string array under "evidence". An explicitly empty
    // chain_source is expected to print as "investigation", while the untouched default in the
    // next case prints "scorer".
    QueryResult ask_notes = ok("ASK");
    ask_notes.chain_source = "";
    ask_notes.evidence_notes = {"note one", "note two"};
    g.push_back({"ask: notes, empty source", ask_notes,
                 R"({"status":"ok","cmd":"ASK","result":"","confidence":0,"chain_source":"investigation",)"
                 R"("explanation":"","evidence":["note one","note two"],"alternatives":[]})"});

    QueryResult ask_empty = ok("ASK");
    g.push_back({"ask: no evidence", ask_empty,
                 R"({"status":"ok","cmd":"ASK","result":"","confidence":0,"chain_source":"scorer",)"
                 R"("explanation":"","evidence":[],"alternatives":[]})"});

    // Both maps print with their keys sorted (battery_percent, mode, status). daemon_status values
    // stay strings even when numeric, like "-1", and graph_stats prints the largest uint64 in
    // full.
    QueryResult info = ok("SHOW_INFO");
    info.daemon_status = {{"status", "running"}, {"mode", "simulation"}, {"battery_percent", "-1"}};
    info.graph_stats = {{"entity_count", 100}, {"active_edges", 3}, {"edge_count", 18446744073709551615ULL}};
    g.push_back({"show info: sorted keys", info,
                 R"({"status":"ok","cmd":"SHOW_INFO","daemon_status":{"battery_percent":"-1","mode":"simulation",)"
                 R"("status":"running"},"graph_stats":{"active_edges":3,"edge_count":18446744073709551615,)"
                 R"("entity_count":100}})"});

    // Tuple fields follow the printed order: names, pids, edge, duration, grade, backend. Edge 0
    // prints "BLOCKS", grade 7 prints "L3" and grade 4 prints "L4".
    QueryResult blockers = ok("SHOW_BLOCKERS");
    blockers.blockers = {{"a", 1, "b", 2, 0, 1500, 7, "darwin"}, {"c", 3, "d", 4, 9, 0, 4, ""}};
    g.push_back({"blockers: grade 7, edge 9", blockers,
                 R"({"status":"ok","cmd":"SHOW_BLOCKERS","blockers":[)"
                 R"({"src_name":"a","src_pid":1,"dst_name":"b","dst_pid":2,"edge":"BLOCKS","duration_ms":1500,)"
                 R"("evidence_grade":"L3","source_backend":"darwin"},)"
                 R"({"src_name":"c","src_pid":3,"dst_name":"d","dst_pid":4,"edge":"CONTENDS","duration_ms":0,)"
                 R"("evidence_grade":"L4","source_backend":""}]})"});

    // Even with no blockers, REPLAY prints an empty array and partial false.
    g.push_back({"replay: empty", ok("REPLAY"), R"({"status":"ok","cmd":"REPLAY","blockers":[],"partial":false})"});

    QueryResult snapshot = ok("SNAPSHOT");
    snapshot.snapshot_path = "/home/u/.velmor/graph.snap";
    g.push_back({"snapshot", snapshot,
                 R"({"status":"ok","cmd":"SNAPSHOT","snapshot_path":"/home/u/.velmor/graph.snap"})"});

    QueryResult feedback = ok("FEEDBACK_RECOMMENDATION");
    feedback.feedback_ack = "feedback recorded";
    g.push_back({"feedback", feedback,
                 R"({"status":"ok","cmd":"FEEDBACK_RECOMMENDATION","feedback_ack":"feedback recorded"})"});

    QueryResult patterns = ok("PATTERNS");
    patterns.patterns = {"git \u2192 make", "tab\there"};
    g.push_back({"patterns", patterns,
                 R"({"status":"ok","cmd":"PATTERNS","patterns":["git )" "\u2192" R"( make","tab\there"]})"});

    g.push_back({"agent activity: none", ok("AGENT_ACTIVITY"),
                 R"({"status":"ok","cmd":"AGENT_ACTIVITY","agent_claims":[]})"});

    QueryResult claims = ok("AGENT_ACTIVITY");
    // The two claims differ only in conflict type, so their shared body is written once and
    // spliced into both objects.
    claims.agent_claims = {claim(velmor::ConflictType::NONE), claim(velmor::ConflictType::WRONG_PID)};
    const std::string claim_body =
        R"("claim_id":"c-1","agent_id":"codex","agent_session_id":"s\"1","claim_type":"FILE_WRITE",)"
        R"("claimed_action":{"path":"/a b","inode":"42","pid":4242},"claimed_outcome":"SUCCESS",)"
        R"("reported_at_ns":1700000000000000000,"evidence_grade":"CORROBORATED","match_confidence":0.85,)"
        R"("corroborating_event_id":7,)";
    g.push_back({"agent activity: claims", claims,
                 R"({"status":"ok","cmd":"AGENT_ACTIVITY","agent_claims":[{)" + claim_body +
                     R"("conflict_type":"NONE","possible_match_id":9},{)" + claim_body +
                     R"("conflict_type":"WRONG_PID","possible_match_id":9}]})"});

    QueryResult mode = ok("SET_MODE");
    mode.daemon_status = {{"mode", "quiet"}, {"mode_override", "true"}};
    g.push_back({"set mode", mode,
                 R"({"status":"ok","cmd":"SET_MODE","daemon_status":{"mode":"quiet","mode_override":"true"}})"});

    QueryResult investigate = ok("INVESTIGATE");
    investigate.investigation_report = "Report:\n1. disk";
    investigate.reasoning_confidence = 0.5f;
    g.push_back({"investigate", investigate,
                 R"({"status":"ok","cmd":"INVESTIGATE","investigation_report":"Report:\n1. disk",)"
                 R"("reasoning_confidence":0.5})"});

    // A command with no dedicated body prints only an empty blockers array, and its patterns are
    // dropped.
    QueryResult other = ok("SOMETHING_ELSE");
    other.patterns = {"not printed"};
    g.push_back({"other command", other, R"({"status":"ok","cmd":"SOMETHING_ELSE","blockers":[]})"});

    // A NaN confidence prints 0 so the line stays valid JSON; the unset report prints as an empty
    // string.
    QueryResult nan = ok("INVESTIGATE");
    nan.reasoning_confidence = std::numeric_limits<float>::quiet_NaN();
    g.push_back({"nan prints 0", nan,
                 R"({"status":"ok","cmd":"INVESTIGATE","investigation_report":"","reasoning_confidence":0})"});
    return g;
}

}  // namespace

// Besides the exact match, accept() also checks that each golden itself parses as JSON, so a wrong
// expectation cannot pass unnoticed.
TEST(Protocol, SerializeResultGoldenLines) {
    for (const auto& c : goldens()) {
        std::string line = Protocol::serialize_result(c.result);
        EXPECT_EQ(line, c.want) << c.name;
        EXPECT_TRUE(nlohmann::json::accept(line)) << c.name;
    }
}

// Tries two decimal-comma locales. If neither is installed, set stays null and the test runs under
// the current locale.
TEST(Protocol, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma must not leak into replies.
    const char* set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (!set) set = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    QueryResult r = ok("INVESTIGATE");
    r.reasoning_confidence = 0.85f;
    std::string line = Protocol::serialize_result(r);
    // The locale is reset to "C" before the check so later tests never run under a decimal comma.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_NE(line.find("\"reasoning_confidence\":0.85}"), std::string::npos) << line;
}

// Quotes and newlines are escaped as in the other lines.
TEST(Protocol, ErrorEscapesItsMessage) {
    EXPECT_EQ(Protocol::serialize_error("bad \"x\"\nnext"), R"({"status":"error","message":"bad \"x\"\nnext"})");
    EXPECT_EQ(Protocol::serialize_error(""), R"({"status":"error","message":""})");
    EXPECT_EQ(Protocol::serialize_error(std::string("nul\0\x01\xff", 6)),
              "{\"status\":\"error\",\"message\":\"nul\\u0000\\u0001\xef\xbf\xbd\"}");
}
