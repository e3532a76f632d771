// The socket over the real parser, query engine and agent ingestion service, on a
// small graph: socat and the OpenBSD netcat as child processes, and agent claims
// from this process checked against its own identity.

#include <cctype>

#include "claims/ingestion_fixture.h"
#include "graph/graph_fixture.h"
#include "ipc/ipc_fixture.h"
#include "query/query_engine.h"
#include "util/process_path.h"

using namespace velmor::testing;

namespace {

// Runs the server over the real query engine, the rig's graph and journal, and its agent ingestion
// service, with the process graph built in SetUp.
class EndToEnd : public IpcServerTest {
protected:
    void SetUp() override {
        IpcServerTest::SetUp();
        // The rig gets this process's executable path, or a path that cannot exist when none is
        // found. The claim test relies on requests from this process being accepted.
        rig_ = std::make_unique<IngestionRig>(
            std::vector<std::string>{velmor::util::process_exe_path(getpid()).value_or("/nonexistent")});
        rig_->service->start();
        // Ten chains of ten processes, each parent spawning the next.
        for (std::uint32_t chain = 0; chain < 10; ++chain) {
            std::uint64_t parent = 0;
            for (std::uint32_t i = 0; i < 10; ++i) {
                // Pids run from 1000 to 1099 as 1000 plus chain times ten plus position: chain 3,
                // position 4 is 1034. The first of each chain has no parent, so the graph holds
                // 100 entities and 90 SPAWNS edges, the counts the SHOW INFO test expects.
                std::uint32_t pid = 1000 + chain * 10 + i;
                auto id = rig_->graph.get_or_create_entity(pid, "proc_" + std::to_string(pid), kT0).id;
                if (parent) {
                    auto e = make_edge(parent, id, velmor::EdgeType::SPAWNS, 0, kT0 + i);
                    rig_->graph.add_edge(e);
                }
                parent = id;
            }
        }
        // The engine works on rig_'s graph; engine_ is declared after rig_ and so is destroyed
        // first.
        engine_ = std::make_unique<velmor::query::QueryEngine>(rig_->graph);
        limits_.request_deadline_ms = 60000;  // a client left waiting would show up as a killed child
        server_ = std::make_unique<velmor::IpcServer>(*engine_, socket_path_, 4, &rig_->graph, &rig_->journal,
                                                      nullptr, nullptr);
        server_->set_limits(limits_);
        server_->set_agent_ingestion(rig_->service.get());
        server_->start();
        ASSERT_TRUE(server_->is_running());
    }
    // The server goes first, so no request can still hand a claim to the ingestion service after
    // it has stopped.
    void TearDown() override {
        server_.reset();
        rig_->service->stop();
    }

    std::unique_ptr<IngestionRig> rig_;
    std::unique_ptr<velmor::query::QueryEngine> engine_;
};

}  // namespace

TEST_F(EndToEnd, SocatAndNetcatEachPrintOneReplyLineAndEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
    };
    const Case cases[] = {
        {"socat", {"socat", "-", "UNIX-CONNECT:" + socket_path_}, "SHOW INFO\n"},
        {"nc", {"nc", "-U", socket_path_}, "SHOW INFO\n"},
        // No newline: closing the write side (-N) ends the request at once.
        {"nc -N without newline", {"nc", "-N", "-U", socket_path_}, "SHOW INFO"},
    };
    for (const auto& c : cases) {
        // A zero exit shows the client ended by itself after the reply; a client that run_client
        // had to kill reports exited as false.
        ClientRun run = run_client(c.argv, c.input);
        EXPECT_TRUE(run.exited) << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
        auto reply = parse_reply(run.out);
        EXPECT_EQ(reply["status"], "ok") << c.name;
        EXPECT_EQ(reply["cmd"], "SHOW_INFO") << c.name;
        EXPECT_EQ(reply["graph_stats"]["entity_count"], 100) << c.name;
        EXPECT_EQ(reply["graph_stats"]["edge_count"], 90) << c.name;
        EXPECT_EQ(reply["daemon_status"]["status"], "running") << c.name;
    }
}

TEST_F(EndToEnd, ParserAndEngineAnswersReachTheClient) {
    struct Case {
        const char* request;
        std::string want;
    };
    // Lower-case "why" reaches the WHY syntax message, so the command word matches regardless of
    // case. The JSON form is parsed too, and ASK fails because this server has no investigation
    // engine.
    const Case cases[] = {
        {"FOO bar\n", error_reply("Unknown command: FOO (valid: WHY, TRACE, SHOW BLOCKERS, SHOW INFO, SET MODE, "
                                  "REPLAY, SNAPSHOT, PATTERNS, FEEDBACK, INVESTIGATE, ASK)")},
        {"why\n", error_reply("Syntax: WHY <process_name|pid=PID> [WINDOW=<seconds>]")},
        {"SNAPSHOT\n", error_reply("snapshot_path not configured")},
        {"{\"cmd\":\"ASK\",\"q\":\"why is it slow\"}\n", error_reply("Investigation engine not available")},
    };
    for (const auto& c : cases) EXPECT_EQ(round_trip(socket_path_, c.request), c.want) << c.request;

    // proc_1009 is the last of chain 0; its chain starts with the entity itself, which has no
    // edge.
    auto why = parse_reply(round_trip(socket_path_, "WHY proc_1009\n"));
    EXPECT_EQ(why["status"], "ok");
    EXPECT_EQ(why["cmd"], "WHY");
    ASSERT_TRUE(why["chain"].is_array());
    ASSERT_FALSE(why["chain"].empty());
    EXPECT_EQ(why["chain"][0]["entity"], "proc_1009");
    EXPECT_TRUE(why["chain"][0]["edge"].is_null());
}

TEST_F(EndToEnd, AgentClaimTakesThePeersPidAndRefusesAnother) {
    const std::string no_pid =
        R"({"cmd":"AGENT_CLAIM","agent_id":"codex","claim_type":"SOMETHING","claimed_outcome":"SUCCESS"})" "\n";
    // The claim carries no pid, and the server fills in the peer's, which is this process.
    std::string reply = round_trip(socket_path_, no_pid);
    // Exactly two members; the id is a random version-4 UUID.
    const std::string head = R"({"status":"ok","claim_id":")";
    ASSERT_TRUE(reply.starts_with(head)) << reply;
    // 36 characters of UUID, plus the closing quote, brace and newline.
    ASSERT_EQ(reply.size(), head.size() + 36 + 3) << reply;
    ASSERT_TRUE(reply.ends_with("\"}\n")) << reply;
    const std::string id = reply.substr(head.size(), 36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
        }
    }
    // Position 14 holds the UUID version digit.
    EXPECT_EQ(id[14], '4') << id;

    std::vector<velmor::AgentClaim> listed;
    // The claim shows up only once the ingestion service has taken it in, so the test polls.
    ASSERT_TRUE(wait_until([&] {
        listed = rig_->service->query_claims("", 0, "");
        return !listed.empty();
    }));
    EXPECT_EQ(listed[0].claim_id, id);
    EXPECT_EQ(listed[0].claimed_action.pid, static_cast<std::uint32_t>(getpid()));
    // The unknown claim type SOMETHING is stored as GENERIC, and with no window given it gets 1500
    // ms.
    EXPECT_EQ(listed[0].claim_type, velmor::ClaimType::GENERIC);
    EXPECT_EQ(listed[0].window_ms, 1500u);

    const std::string other_pid = R"({"cmd":"AGENT_CLAIM","agent_id":"codex","claim_type":"FILE_WRITE",)"
                                  R"("claimed_action":{"path":"/x","pid":)" +
                                  std::to_string(getpid() + 1) + "}}\n";
    // A pid other than the peer's is refused with an error reply.
    EXPECT_EQ(round_trip(socket_path_, other_pid), error_reply("claim rejected: pid does not match peer"));
}
