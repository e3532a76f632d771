// The socket's JSON commands: names, members read by the scanners, the readers
// they reach (fakes here; the real documents are in ipc_recall_test), their
// absence, and AGENT_CLAIM over a real socket.

#include <sys/socket.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "ipc/health_reply.h"
#include "ipc/ipc_fixture.h"
#include "util/process_path.h"

using namespace velmor::testing;
using velmor::IpcServer;
using velmor::Protocol;
namespace ipc = velmor::ipc;

namespace {

// Each builder records the context it was handed and returns a small JSON echo of its arguments,
// so a test can read back exactly what the server parsed out of the request.
struct FakeBriefing : ipc::BriefingReader {
    std::string build_briefing_json(const velmor::briefing::BriefingContext& c) override {
        last_context = c;
        // With throw_text set, BRIEFING throws after recording the context, which lets a test
        // check that the server turns the exception's text into the error reply.
        if (throw_text) throw std::runtime_error(throw_text);
        return R"({"briefing":true})";
    }
    std::string build_timeline_json(const velmor::briefing::BriefingContext& c, std::int32_t limit,
                                    std::uint64_t before_ms, bool with_moments) override {
        last_context = c;
        // The echo order is limit, before_ms, then the moments flag: a request with limit 7 and
        // since_ms 1000 comes back as [7,1000,false], which shows since_ms reaching the before_ms
        // argument.
        return R"({"timeline":[)" + std::to_string(limit) + "," + std::to_string(before_ms) + "," +
               (with_moments ? "true" : "false") + "]}";
    }
    std::string build_timeline_search_json(const velmor::briefing::BriefingContext& c, const std::string& q,
                                           std::int32_t limit) override {
        last_context = c;
        // The query is escaped so that a question holding quotes still yields valid JSON: git
        // "push" comes back as "git \"push\"".
        return R"({"search":[")" + velmor::util::json_escape(q) + "\"," + std::to_string(limit) + "]}";
    }
    velmor::briefing::BriefingContext last_context;
    const char* throw_text = nullptr;
};

struct FakePower : ipc::PowerReader {
    // A fixed reading that the HEALTH test expects to see as battery_percent 55 and is_charging
    // false.
    ipc::PowerReading current() override { return {55, false}; }
};

struct FakeSignals : ipc::SignalsReader {
    ipc::SignalsReading collect() override {
        constexpr std::uint64_t gib = 1ull << 30;
        // The HEALTH test reads these as thermal level 2, 500 GiB of storage, 123.4 GiB free (123
        // GiB plus two fifths of one) and 3 recent crashes; the used share (500 − 123.4) / 500 =
        // 75.3% is reported as 75.
        return {2, 500 * gib, 123 * gib + gib * 2 / 5, 3};
    }
};

struct FakeMetrics : ipc::MetricsReader {
    // Left default-constructed, this reading is all zeros, which the server treats as "not
    // measured yet" and measures afresh instead.
    velmor::intelligence::SystemMetrics reading;
    velmor::intelligence::SystemMetrics last_system_metrics() override { return reading; }
};

// Every submitted claim and its peer are kept in order, whether the submission is accepted or
// rejected, so tests can inspect what the server built.
struct FakeIntake : ipc::ClaimIntake {
    std::string submit_claim(velmor::AgentClaim claim, const velmor::AgentPeerIdentity& peer,
                             std::string& error) override {
        claims.push_back(claim);
        peers.push_back(peer);
        // With reject_silently and no reason, the error stays empty and the id is empty, which the
        // server must answer with a bare "claim rejected".
        if (!reject_with.empty() || reject_silently) {
            error = reject_with;
            return {};
        }
        return "0b6f8a52-1f4e-4c1e-9a53-0c2b9d7e1a11";
    }
    std::vector<velmor::AgentClaim> claims;
    std::vector<velmor::AgentPeerIdentity> peers;
    std::string reject_with;
    bool reject_silently = false;
};

// Requests are dispatched directly rather than through a listening socket; one end of a socketpair
// stands in as the client descriptor wherever the server needs a peer.
class JsonCommands : public IpcServerTest {
protected:
    void SetUp() override {
        IpcServerTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        // The fake proc files feed the metrics collector: 16777216 kB total minus 4194304 kB
        // available gives 16 GB total and 12 GB used, and 3725.5 s of uptime is reported as 3725,
        // as kFreshHealth expects.
        proc_.write("stat", "cpu  300 100 100 500 0 0 0\n");
        proc_.write("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 4194304 kB\n");
        proc_.write("uptime", "3725.5 1.0\n");
        make_server();
        // The server falls back on this collector for HEALTH whenever no orchestrator reading is
        // available.
        server_->set_metrics_collector(velmor::intelligence::SystemMetricsCollector(proc_.path().string()));
    }
    void TearDown() override {
        close(pair_[0]);
        close(pair_[1]);
    }
    // The reply comes back without a trailing newline, unlike round_trip over the socket, which is
    // why the expected strings here carry no "\n".
    std::string cmd(const std::string& line) { return server_->dispatch_request(line, pair_[0]); }

    int pair_[2] = {-1, -1};
    TempDir proc_;
    FakeBriefing briefing_;
    FakeIntake intake_;
};

// Expected HEALTH reply when nothing but the proc collector is present: battery -1, thermal -1
// labelled "Unknown", storage and crash counts at zero.
const std::string kFreshHealth =
    R"({"version":1,"status":"ok","cpu_percent":40.0,"memory_used_gb":12.0,"memory_total_gb":16.0,)"
    R"("active_app":"","uptime_seconds":3725,"battery_percent":-1,"is_charging":true,"thermal_level":-1,)"
    R"("thermal_label":"Unknown","storage_total_gb":0.0,"storage_free_gb":0.0,"storage_used_pct":0,)"
    R"("recent_crash_count":0})";

}  // namespace

TEST_F(JsonCommands, WithoutLaterEnginesEachCommandSaysWhatIsMissing) {
    struct Case {
        const char* line;
        std::string want;
    };
    // Command names are matched case-insensitively and reported upper-cased, a non-string or empty
    // cmd counts as missing, and "q" is preferred over "question" unless it is empty.
    const Case cases[] = {
        {R"({"cmd":"AGENT_CLAIM","agent_id":"a","claim_type":"GENERIC"})",
         Protocol::serialize_error("agent ingestion not available")},
        {R"({"cmd":"health"})", kFreshHealth},  // measured afresh: no orchestrator, no monitors
        {R"({"cmd":""})", Protocol::serialize_error("missing cmd field")},
        {R"({"cmd":5})", Protocol::serialize_error("missing cmd field")},
        {R"({"cmd":"nope"})", Protocol::serialize_error("unknown cmd: NOPE")},
        {R"({"cmd":"ASK"})", Protocol::serialize_error("missing q field")},
        {R"({"cmd":"ASK","q":"","question":"what did I do"})", R"({"status":"ok","cmd":"ASK","result":"what did I do"})"},
        {R"({"cmd":"ask","q":"first","question":"second"})", R"({"status":"ok","cmd":"ASK","result":"first"})"},
    };
    // Neither a briefing reader nor a claim intake is set, so AGENT_CLAIM must report that
    // ingestion is unavailable.
    for (const auto& c : cases) EXPECT_EQ(cmd(c.line), c.want) << c.line;
}

TEST_F(JsonCommands, TimelineAndSearchReadTheirMembersAndCursor) {
    server_->set_briefing(&briefing_);
    struct Case {
        const char* line;
        std::string want;
    };
    // Defaults are limit 50, cursor 0, no moments for TIMELINE and limit 20 for search; a string
    // limit is ignored, page.limit is read, and numbers outside the integer ranges fall back
    // (limit −99999999999999999999 → 50, before_ms −5 or 99999999999999999999 → 0), while an
    // in-range negative limit −3 passes through unchanged.
    const Case cases[] = {
        {R"({"cmd":"TIMELINE"})", R"({"timeline":[50,0,false]})"},
        {R"({"cmd":"TIMELINE","limit":7,"since_ms":1000})", R"({"timeline":[7,1000,false]})"},
        {R"({"cmd":"TIMELINE","since_ms":1000,"before_ms":2000})", R"({"timeline":[50,2000,false]})"},
        {R"({"cmd":"TIMELINE","limit":"7"})", R"({"timeline":[50,0,false]})"},
        {R"({"cmd":"TIMELINE","page":{"limit":9}})", R"({"timeline":[9,0,false]})"},
        {R"({"cmd":"TIMELINE","limit":-99999999999999999999,"before_ms":-5})", R"({"timeline":[50,0,false]})"},
        {R"({"cmd":"TIMELINE","limit":-3,"before_ms":99999999999999999999})", R"({"timeline":[-3,0,false]})"},
        {R"({"cmd":"TIMELINE_SEARCH","q":"git \"push\""})", R"({"search":["git \"push\"",20]})"},
        {R"({"cmd":"TIMELINE_SEARCH","limit":3})", R"({"search":["",3]})"},
        {R"({"cmd":"Timeline_Search","q":"x"})", R"({"search":["x",20]})"},
        {R"({"cmd":"BRIEFING"})", R"({"briefing":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(cmd(c.line), c.want) << c.line;
    // Without a real collector, the server fills the context with mode "simulation" and
    // capabilities "none".
    EXPECT_EQ(briefing_.last_context.collector_mode, "simulation");
    EXPECT_EQ(briefing_.last_context.collector_capabilities, "none");
}

TEST_F(JsonCommands, CommandThatThrowsAnswersItsText) {
    server_->set_briefing(&briefing_);
    // The quotes in the thrown text must come back escaped inside the error JSON.
    briefing_.throw_text = "journal \"locked\"";
    EXPECT_EQ(cmd(R"({"cmd":"BRIEFING"})"), Protocol::serialize_error("journal \"locked\""));
}

TEST_F(JsonCommands, HealthTakesTheOrchestratorsReadingOnceItHasMeasured) {
    FakeMetrics metrics;
    FakePower power;
    FakeSignals signals;
    server_->set_metrics_reader(&metrics);
    // Before the first cycle the orchestrator's reading is all zeros: measure afresh.
    EXPECT_EQ(cmd(R"({"cmd":"HEALTH"})"), kFreshHealth);

    // Fields are shown with one decimal: 12.345 becomes 12.3 and 3.25 becomes 3.2; the quoted app
    // name must be escaped.
    metrics.reading = {12.345, 3.25, 8.0, "Safari \"beta\"", 99};
    server_->set_power_monitor(&power);
    server_->set_system_signals(&signals);
    EXPECT_EQ(cmd(R"({"cmd":"HEALTH"})"),
              R"({"version":1,"status":"ok","cpu_percent":12.3,"memory_used_gb":3.2,"memory_total_gb":8.0,)"
              R"("active_app":"Safari \"beta\"","uptime_seconds":99,"battery_percent":55,"is_charging":false,)"
              R"("thermal_level":2,"thermal_label":"Serious","storage_total_gb":500.0,"storage_free_gb":123.4,)"
              R"("storage_used_pct":75,"recent_crash_count":3})");

    // With the log's counters the reply ends with them.
    server_->set_log_health([] { return ipc::LogReading{17, 1}; });
    // Once a log-health source is set, its dropped-frame and integrity-break counters are appended
    // after recent_crash_count.
    const std::string with_log = cmd(R"({"cmd":"HEALTH"})");
    EXPECT_NE(with_log.find(R"("recent_crash_count":3,"log_frames_dropped":17,"log_integrity_breaks":1})"),
              std::string::npos)
        << with_log;
}

TEST(HealthReply, ThermalLabelsAndNonFiniteNumbers) {
    // Levels 0 to 4 have names; anything else, including -1, is "Unknown".
    const std::pair<int, const char*> labels[] = {{0, "Normal"}, {1, "Fair"}, {2, "Serious"}, {3, "Critical"},
                                                  {4, "Emergency"}, {5, "Unknown"}, {-1, "Unknown"}};
    for (auto [level, label] : labels) EXPECT_STREQ(ipc::thermal_label(level), label) << level;

    velmor::intelligence::SystemMetrics m;
    m.cpu_percent = std::numeric_limits<double>::quiet_NaN();
    m.memory_total_gb = std::numeric_limits<double>::infinity();
    // NaN and infinity have no JSON form, so the builder writes them as 0 and the reply still
    // parses.
    auto reply = nlohmann::json::parse(ipc::build_health_json(m, {}, std::nullopt));
    EXPECT_EQ(reply["cpu_percent"], 0);
    EXPECT_EQ(reply["memory_total_gb"], 0);
}

// The claim goes over a real socket, so the peer seen by the server is this test process, and its
// uid, pid and executable path must match.
TEST_F(JsonCommands, AgentClaimIsBuiltFromTheRequestAndThePeerOverARealSocket) {
    server_->set_claim_intake(&intake_);
    server_->start();
    ASSERT_TRUE(server_->is_running());
    // The request carries an unknown claim_type, a window_ms of its own, an inode as a string and
    // a port above 16 bits, to show how each is normalised.
    const std::string line =
        R"({"cmd":"AGENT_CLAIM","agent_id":"codex \"7\"","agent_session_id":"s1","claim_type":"SOMETHING_NEW",)"
        R"("claimed_outcome":"FAILURE","reported_at_ns":123,"window_ms":99999,)"
        R"("claimed_action":{"path":"/src/a.c","inode":"42","argv":"make all","address":"::1","pid":77,"port":65537}})"
        "\n";
    EXPECT_EQ(round_trip(socket_path_, line),
              R"({"status":"ok","claim_id":"0b6f8a52-1f4e-4c1e-9a53-0c2b9d7e1a11"})" "\n");
    server_->stop();

    ASSERT_EQ(intake_.claims.size(), 1u);
    const velmor::AgentClaim& c = intake_.claims[0];
    // Any id the request might carry is not passed on; the intake receives an empty claim_id.
    EXPECT_EQ(c.claim_id, "");  // the service gives every claim a new id
    EXPECT_EQ(c.agent_id, "codex \"7\"");
    EXPECT_EQ(c.agent_session_id, "s1");
    // An unrecognised claim_type falls back to GENERIC.
    EXPECT_EQ(c.claim_type, velmor::ClaimType::GENERIC);
    // The requested window of 99999 is replaced by the window for the type, 1500 for GENERIC.
    EXPECT_EQ(c.window_ms, 1500u);
    EXPECT_EQ(c.claimed_outcome, velmor::ClaimedOutcome::FAILURE);
    EXPECT_EQ(c.reported_at_ns, 123u);
    EXPECT_EQ(c.claimed_action.path, "/src/a.c");
    EXPECT_EQ(c.claimed_action.inode, "42");
    EXPECT_EQ(c.claimed_action.argv, "make all");
    EXPECT_EQ(c.claimed_action.address, "::1");
    EXPECT_EQ(c.claimed_action.pid, 77u);
    // 65537 mod 65536 = 1.
    EXPECT_EQ(c.claimed_action.port, 1u);  // kept in 16 bits

    const velmor::AgentPeerIdentity& peer = intake_.peers[0];
    EXPECT_EQ(peer.uid, getuid());
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.exe_path, velmor::util::process_exe_path(getpid()).value_or("?"));
}

TEST_F(JsonCommands, AgentClaimErrors) {
    server_->set_claim_intake(&intake_);
    struct Case {
        const char* name;
        std::string line;
        std::string reject_with;
        bool reject_silently;
        std::string want;
    };
    // Both agent_id and claim_type are required; the intake's reason is passed through verbatim,
    // and an empty reason becomes "claim rejected".
    const Case cases[] = {
        {"no agent id", R"({"cmd":"AGENT_CLAIM","claim_type":"FILE_WRITE"})", "", false,
         Protocol::serialize_error("missing required agent claim fields")},
        {"no claim type", R"({"cmd":"AGENT_CLAIM","agent_id":"a"})", "", false,
         Protocol::serialize_error("missing required agent claim fields")},
        {"refused with a reason", R"({"cmd":"AGENT_CLAIM","agent_id":"a","claim_type":"FILE_WRITE"})",
         "claim rejected: pid does not match peer", false,
         Protocol::serialize_error("claim rejected: pid does not match peer")},
        {"refused without one", R"({"cmd":"AGENT_CLAIM","agent_id":"a","claim_type":"FILE_WRITE"})", "", true,
         Protocol::serialize_error("claim rejected")},
    };
    for (const auto& c : cases) {
        intake_.reject_with = c.reject_with;
        intake_.reject_silently = c.reject_silently;
        EXPECT_EQ(cmd(c.line), c.want) << c.name;
    }
    // A path outside "claimed_action" is read first; the window follows the type.
    intake_.reject_with.clear();
    intake_.reject_silently = false;
    // A path at the top level and one inside claimed_action are both given, to show which one
    // wins.
    cmd(R"({"cmd":"AGENT_CLAIM","agent_id":"a","claim_type":"FILE_WRITE","path":"/top","claimed_action":{"path":"/inner"}})");
    ASSERT_FALSE(intake_.claims.empty());
    EXPECT_EQ(intake_.claims.back().claimed_action.path, "/top");
    // FILE_WRITE gets a 500 ms window, and a pid absent from the request stays 0.
    EXPECT_EQ(intake_.claims.back().window_ms, 500u);
    EXPECT_EQ(intake_.claims.back().claimed_action.pid, 0u);
}
