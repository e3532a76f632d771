// The briefing, timeline, search, moment-statistics and agent-activity routes:
// what each reads from the request (parameters, clamping, fall-backs), the
// context it hands the document builders, and the replies built here.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "briefing/briefing_document.h"
#include "briefing/timeline_document.h"
#include "briefing/timeline_search.h"
#include "claims/agent_corroborator.h"
#include "claims/agent_ingestion_service.h"
#include "graph/temporal_graph.h"
#include "query/query_engine.h"
#include "support/fake_proc.h"
#include "wal/wal.h"
#include "web/journal_routes_fixture.h"
#include "web/request_helpers.h"

namespace velmor::web {
namespace {

using namespace velmor::web::testing;
using nlohmann::json;

// The fixed wall-clock reading, in milliseconds, that both the fixture clock and the generated
// journal are built around, so the expected documents and the route replies start from the same
// instant.
constexpr std::uint64_t kNow = 1'765'000'000'000;  // ms, December 2025

// Serves a week-long journal and attaches a graph, so each route's reply can be compared byte for
// byte with the document builder called directly on the handler's own context.
class JournalDocuments : public ::testing::Test, public JournalRoutes {
protected:
    // set_now runs first so the clock the routes read agrees with the instant passed to
    // week_journal.
    JournalDocuments() {
        set_now(kNow);
        // More than any limit allows, so a clamp that lets too much through shows.
        serve(velmor::testing::week_journal(kNow, 1200));
        // make_briefing_context reads this field, so it must be set before any test builds a
        // context or calls a route.
        handler->graph = &graph;
    }
    // Sends a GET through the full dispatcher, so path matching is exercised along with the
    // handler behind it.
    WebResponse route(const std::string& path) { return handler->handle_request(get(path)); }

    // Built on the fixture clock, so graph timing follows the time set in the constructor.
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
};

// The context is a straight copy of the handler's pointers. The two collector texts are read
// through the query engine, so they stay empty until one is attached.
TEST_F(JournalDocuments, ContextCarriesTheHandlersCollaborators) {
    briefing::BriefingContext bare = handler->make_briefing_context();
    EXPECT_EQ(bare.graph, &graph);
    EXPECT_EQ(bare.activity, journal.get());
    EXPECT_EQ(bare.clock, &clock);
    EXPECT_EQ(bare.collector_mode, "");  // no query engine: both texts empty
    EXPECT_EQ(bare.collector_capabilities, "");

    // Never dereferenced here: only where each pointer lands is looked at.
    int memory = 0, attention = 0, agents = 0;
    handler->memory_engine = reinterpret_cast<memory::MemoryEngine*>(&memory);
    handler->attention_engine = reinterpret_cast<attention::AttentionEngine*>(&attention);
    handler->agent_ingestion = reinterpret_cast<AgentIngestionService*>(&agents);
    // A real engine is needed here because its collector mode and capabilities are read as values,
    // while the other three pointers are only compared.
    query::QueryEngine engine(graph, clock);
    engine.collector_mode = "linux-ebpf";
    engine.set_collector_capabilities("process,file");
    handler->query_engine = &engine;
    briefing::BriefingContext full = handler->make_briefing_context();
    // Each pointer is cast to void* so it can be compared with the address of the int it was made
    // from.
    EXPECT_EQ(static_cast<void*>(full.memory), &memory);
    EXPECT_EQ(static_cast<void*>(full.attention), &attention);
    EXPECT_EQ(static_cast<void*>(full.agents), &agents);
    EXPECT_EQ(full.collector_mode, "linux-ebpf");
    EXPECT_EQ(full.collector_capabilities, "process,file");
}

// Each row gives the limit and cursor the route should settle on. Limits clamp to 1..500, for
// example 0 and -7 give 1, while 10000 and 3000000000 give 500. An empty or unreadable value falls
// back to 50, and "7x" keeps its leading digits, giving 7. A negative or unreadable before_ms
// falls back to 0, while the largest 64-bit value is kept exactly.
TEST_F(JournalDocuments, TimelineLimitAndCursor) {
    const std::uint64_t day_ago = kNow - 86'400'000;
    struct Case {
        std::string query;
        std::int32_t limit;
        std::uint64_t before_ms;
    } cases[] = {
        {"", 50, 0},
        {"?limit=0", 1, 0},
        {"?limit=-7", 1, 0},
        {"?limit=10000", 500, 0},
        {"?limit=500", 500, 0},
        {"?limit=abc", 50, 0},
        {"?limit=", 50, 0},
        {"?limit=99999999999999999999", 50, 0},   // past 64 bits: unreadable
        {"?limit=-99999999999999999999", 50, 0},
        {"?limit=3000000000", 500, 0},            // beyond 32 bits, still a number
        {"?limit=7x", 7, 0},
        {"?limit=12&before_ms=" + std::to_string(day_ago), 12, day_ago},
        {"?before_ms=-5", 50, 0},
        {"?before_ms=abc", 50, 0},
        {"?before_ms=99999999999999999999", 50, 0},
        {"?before_ms=18446744073709551615", 50, UINT64_MAX},
    };
    // The context is built once and used for every expected body. Any difference in how the route
    // reads its parameters therefore shows up as a body mismatch, not as a different context.
    const briefing::BriefingContext context = handler->make_briefing_context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        WebResponse r = route("/api/v1/timeline" + c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, briefing::build_timeline_json(context, c.limit, c.before_ms, true));
    }
}

// The search limit defaults to 20 and clamps to 1..100. The question reaches the search exactly as
// it appears in the query string, with plus signs and percent escapes left undecoded, and an empty
// q passes an empty question.
TEST_F(JournalDocuments, SearchQuestionAndLimit) {
    struct Case {
        const char* query;
        const char* question;
        std::int32_t limit;
    } cases[] = {
        {"", "", 20},
        {"?limit=1000", "", 100},
        {"?q=file&limit=1000", "file", 100},  // every one of the 500 edits matches
        {"?q=slack+yesterday", "slack+yesterday", 20},  // plus signs reach the search
        {"?q=a%20b&limit=0", "a%20b", 1},
        {"?limit=abc&q=Cursor", "Cursor", 20},
        {"?q=&limit=-3", "", 1},
    };
    const briefing::BriefingContext context = handler->make_briefing_context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        WebResponse r = route(std::string("/api/v1/timeline/search") + c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, briefing::build_timeline_search_json(context, c.question, c.limit));
    }
}

// Any GET path that begins with the briefing prefix gets the same document. This includes near
// misses such as "briefing/dail" and "briefingfoo", extra segments, and a query string.
TEST_F(JournalDocuments, BriefingUnderEveryPathOfItsPrefix) {
    const std::string expected = briefing::build_briefing_json(handler->make_briefing_context());
    // The daily and end-of-day prefixes are rows of their own, tested before this one.
    for (const char* path : {"/api/v1/briefing", "/api/v1/briefing?x=1", "/api/v1/briefing/dail",
                             "/api/v1/briefingfoo", "/api/v1/briefing/anything/else"}) {
        SCOPED_TRACE(path);
        WebResponse r = route(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, expected);
    }
    // The same path with POST does not reach the briefing row, which shows in a reply that is not
    // JSON.
    WebRequest post = get("/api/v1/briefing");
    post.method = "POST";
    EXPECT_NE(handler->handle_request(post).content_type, "application/json");
}

// ---- Moment statistics ----

class MomentStats : public ::testing::Test, public JournalRoutes {
protected:
    // Points process statistics at the fake proc tree and turns their sampling sleep into a no-op.
    // The handler's own sleep counts each call, advances the manual clock by the requested time,
    // then runs on_sleep, so a test can release a lock partway through a wait.
    MomentStats() {
        attach(nullptr);
        handler->graph = &graph;
        handler->proc_stats_source.proc_root = proc.root();
        handler->proc_stats_source.sleep = [](std::chrono::milliseconds) {};
        handler->sleep_for = [this](std::chrono::milliseconds d) {
            ++sleeps;
            // The milliseconds are converted to nanoseconds because the manual clock advances in
            // nanoseconds.
            clock.advance_ns(static_cast<std::uint64_t>(std::chrono::nanoseconds(d).count()));
            if (on_sleep) on_sleep();
        };
    }
    // Fakes a live process whose memory figure is 1 MiB expressed in pages, for example 256 pages
    // of 4096 bytes, which the reply shows as memory_mb 1.
    void running(int pid, const std::string& exe) {
        proc.set_stat(pid, "n", 1, 10, 5, 100);
        proc.set_statm(pid, 1048576 / static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));  // 1 MiB
        proc.set_exe(pid, exe);
    }
    // Takes the graph's write lock before mutating it. edge_count is the figure the route reports
    // as graph_events, and a non-zero death_ts marks the entity dead.
    void entity(std::uint32_t pid, const std::string& name, std::uint64_t edges, bool alive = true) {
        std::unique_lock lock(graph.mutex);
        Entity& e = graph.get_or_create_entity(pid, name, 1);
        e.edge_count = edges;
        if (!alive) e.death_ts = 2;
    }
    WebResponse stats(const std::string& query) { return handler->handle_request(get("/api/v1/moment/stats" + query)); }

    velmor::testing::FakeProc proc;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    int sleeps = 0;
    std::function<void()> on_sleep;
};

// A missing app key, an empty app value, or a different key such as "application" all get the same
// 400 JSON refusal.
TEST_F(MomentStats, AppIsRequired) {
    for (const char* query : {"", "?app=", "?application=Safari", "?x=1&app=&y=2"}) {
        SCOPED_TRACE(query);
        WebResponse r = stats(query);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, R"({"status":"error","message":"app query required"})");
    }
}

// Only entities 40 and 41 are live matches. The expected 9 is neither their sum nor affected by
// the dead, helper or lower-case entities. "Safari.app" is reported as "Safari", and an unmatched
// name is echoed JSON-escaped, with "%00" left undecoded.
TEST_F(MomentStats, RunningAndGraphEvents) {
    running(40, "/Applications/Safari.app/Contents/MacOS/Safari");
    entity(40, "Safari", 5);
    entity(41, "/Applications/Safari.app/Contents/MacOS/Safari", 9);
    entity(42, "Safari", 50, false);  // dead: not counted
    entity(43, "Safari Helper", 100);
    entity(44, "safari", 70);  // compared byte for byte

    struct Case {
        const char* query;
        const char* body;
    } cases[] = {
        {"?app=Safari",
         R"({"status":"ok","app":"Safari","running":true,"pid":40,"cpu_percent":0,"memory_mb":1,"graph_events":9})"},
        {"?app=Safari.app&x=1",
         R"({"status":"ok","app":"Safari","running":true,"pid":40,"cpu_percent":0,"memory_mb":1,"graph_events":9})"},
        {"?app=Xcode", R"({"status":"ok","app":"Xcode","running":false,"graph_events":0})"},
        {"?app=a\"b%00\\", R"({"status":"ok","app":"a\"b%00\\","running":false,"graph_events":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        WebResponse r = stats(c.query);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }
    // No lock was contended, so the handler never slept.
    EXPECT_EQ(sleeps, 0);

    // Without a graph the route still answers, with graph_events 0.
    handler->graph = nullptr;
    EXPECT_EQ(stats("?app=Xcode").body, R"({"status":"ok","app":"Xcode","running":false,"graph_events":0})");
}

// The graph lock is held for the whole request, so the handler keeps sleeping and retrying until
// its bound runs out. Because each sleep advances the clock by exactly its duration, 1501 sleeps
// span between 3 s and 3.002 s.
TEST_F(MomentStats, BusyGraphIsWaitedForAtMostThreeSeconds) {
    entity(40, "Safari", 5);
    const std::uint64_t started = clock.monotonic_ns();
    {
        std::unique_lock writer(graph.mutex);
        // The reply still succeeds: running is false because no process was faked, and
        // graph_events is 0 because the graph was never readable.
        WebResponse r = stats("?app=Safari");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"status":"ok","app":"Safari","running":false,"graph_events":0})");
    }
    const std::uint64_t waited = clock.monotonic_ns() - started;
    EXPECT_GE(waited, 3'000'000'000ULL);
    EXPECT_LE(waited, 3'002'000'000ULL);
    EXPECT_EQ(sleeps, 1501);

    // A writer that lets go within the bound: the figure is there.
    sleeps = 0;
    // This lock is released from inside the 10th sleep, so the handler's next attempt succeeds
    // without sleeping again and reads entity 40's 5 edges. unique_lock tracks that it no longer
    // owns the mutex, so its destructor does not unlock a second time.
    std::unique_lock writer(graph.mutex);
    on_sleep = [&] {
        if (sleeps == 10) writer.unlock();
    };
    EXPECT_EQ(stats("?app=Safari").body, R"({"status":"ok","app":"Safari","running":false,"graph_events":5})");
    EXPECT_EQ(sleeps, 10);
}

// ---- Agent activity ----

class AgentActivity : public ::testing::Test, public JournalRoutes {
protected:
    // The constructor body runs after every member is initialised, so the HMAC key variable is
    // already set when the log and the ingestion service are created here.
    AgentActivity() {
        attach(nullptr, kToken);
        log = std::make_unique<wal::Wal>(dir.file("velmor.wal"), 2);
        service = std::make_unique<AgentIngestionService>(*log, graph, corroborator, dir.file("claims"), 1500, true,
                                                          std::vector<std::string>{}, clock);
    }
    // Fills every field but the id, session, status and report time with fixed values, then hands
    // the claim to restore_claim.
    void claim(std::string id, std::string session, ClaimStatus status, std::uint64_t reported_ns) {
        AgentClaim c;
        c.claim_id = std::move(id);
        c.agent_id = "claude-code";
        c.agent_session_id = std::move(session);
        c.claim_type = ClaimType::FILE_WRITE;
        c.claimed_action.path = "/home/u/a.cpp";
        c.claimed_outcome = ClaimedOutcome::SUCCESS;
        c.status = status;
        c.reported_at_ns = reported_ns;
        service->restore_claim(c);
    }
    // The body is parsed with exceptions off, so an invalid body gives a discarded value that
    // fails is_array instead of throwing. Each claim id is followed by a space, and no claims
    // gives an empty string.
    std::string ids(const std::string& query) {
        WebResponse r = handler->handle_request(get("/api/v1/agent/activity" + query));
        EXPECT_EQ(r.status, 200);
        json doc = json::parse(r.body, nullptr, false);
        EXPECT_TRUE(doc.is_array()) << r.body;
        std::string out;
        for (const auto& c : doc) out += c["claim_id"].get<std::string>() + " ";
        return out;
    }

    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
    ScopedEnv key{"VELMOR_HMAC_KEY", dir.file("hmac.key")};
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    AgentCorroborator corroborator{1500, clock};
    std::unique_ptr<wal::Wal> log;
    std::unique_ptr<AgentIngestionService> service;
};

// A request without the token is refused with 401 both by the activity method and through the
// dispatcher. With the token, the list is "[]" both before a service is attached and when the
// service holds no claims.
TEST_F(AgentActivity, TokenAndEmptyList) {
    WebRequest stranger = get("/api/v1/agent/activity", false);
    for (const WebResponse& r : {handler->handle_agent_activity_api(stranger), handler->handle_request(stranger)}) {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, R"({"status":"error","message":"unauthorized"})");
    }
    WebRequest with_token = stranger;
    with_token.headers["X-Velmor-Token"] = kToken;
    EXPECT_EQ(handler->handle_agent_activity_api(with_token).body, "[]");  // no service
    handler->agent_ingestion = service.get();
    EXPECT_EQ(handler->handle_agent_activity_api(with_token).body, "[]");  // no claims
}

// Out-of-range enum values are written as fallbacks: claim type 9 as GENERIC, outcome 7 as
// UNKNOWN, status 5 as evidence grade REPORTED, and conflict 9 as NONE. The 0xFF byte becomes the
// UTF-8 replacement character, quotes and newlines are escaped, and the largest 64-bit time is
// printed exactly.
TEST_F(AgentActivity, EveryMemberInOrder) {
    AgentClaim c;
    c.claim_id = "c\"1";
    c.agent_id = "agent\n";
    c.agent_session_id = "s1";
    c.claim_type = static_cast<ClaimType>(9);
    c.claimed_action.path = "/tmp/\xFF.txt";
    c.claimed_action.inode = "1234";
    c.claimed_action.pid = 77;
    c.claimed_outcome = static_cast<ClaimedOutcome>(7);
    c.reported_at_ns = 18'446'744'073'709'551'615ULL;
    c.status = static_cast<ClaimStatus>(5);
    c.match_confidence = 0.4f;
    c.corroborating_event_id = 3;
    c.conflict_type = static_cast<ConflictType>(9);
    c.possible_match_id = 4;
    service->restore_claim(c);
    c.claim_id = "c2";
    c.claim_type = ClaimType::NETWORK;
    c.claimed_outcome = ClaimedOutcome::FAILURE;
    c.status = ClaimStatus::CONTRADICTED;
    c.conflict_type = ConflictType::SYSCALL_ABSENT;
    // One third is printed with six significant digits, as 0.333333.
    c.match_confidence = 1.0f / 3.0f;
    service->restore_claim(c);
    handler->agent_ingestion = service.get();

    WebResponse r = handler->handle_request(get("/api/v1/agent/activity"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body,
              R"([{"claim_id":"c\"1","agent_id":"agent\n","agent_session_id":"s1","claim_type":"GENERIC",)"
              R"("claimed_action":{"path":"/tmp/)" "\xEF\xBF\xBD" R"(.txt","inode":"1234","pid":77},)"
              R"("claimed_outcome":"UNKNOWN","reported_at_ns":18446744073709551615,"evidence_grade":"REPORTED",)"
              R"("match_confidence":0.4,"corroborating_event_id":3,"conflict_type":"NONE","possible_match_id":4},)"
              R"({"claim_id":"c2","agent_id":"agent\n","agent_session_id":"s1","claim_type":"NETWORK",)"
              R"("claimed_action":{"path":"/tmp/)" "\xEF\xBF\xBD" R"(.txt","inode":"1234","pid":77},)"
              R"("claimed_outcome":"FAILURE","reported_at_ns":18446744073709551615,"evidence_grade":"CONTRADICTED",)"
              R"("match_confidence":0.333333,"corroborating_event_id":3,"conflict_type":"SYSCALL_ABSENT",)"
              R"("possible_match_id":4}])");
    EXPECT_TRUE(json::accept(r.body));
}

// "since" is in seconds and is compared, inclusively, with reported_at_ns, so since=60 keeps b at
// exactly 60 s. since=18446744073 times 1e9 still fits in 64 bits and keeps only d. 18446744074
// and 9999999999999999999 overflow once multiplied, so the bound saturates and nothing matches. An
// unreadable value, including one beyond 64 bits, applies no bound. The session and grade filters
// combine with it.
TEST_F(AgentActivity, Filters) {
    constexpr std::uint64_t kSec = 1'000'000'000ULL;
    claim("a", "s1", ClaimStatus::REPORTED, 59 * kSec);
    claim("b", "s1", ClaimStatus::CORROBORATED, 60 * kSec);
    claim("c", "s2", ClaimStatus::CORROBORATED, 61 * kSec);
    // The largest whole second that still fits in 64-bit nanoseconds.
    claim("d", "s2", ClaimStatus::CONTRADICTED, 18'446'744'073ULL * kSec);
    handler->agent_ingestion = service.get();
    struct Case {
        const char* query;
        const char* ids;
    } cases[] = {
        {"", "a b c d "},
        {"?session=s2", "c d "},
        {"?grade=CORROBORATED", "b c "},
        {"?grade=corroborated", ""},  // status names are upper case
        {"?since=60", "b c d "},
        {"?since=60&session=s1&grade=CORROBORATED", "b "},
        {"?since=letters", "a b c d "},
        {"?since=", "a b c d "},
        {"?since=-5", "a b c d "},
        {"?since=18446744073", "d "},
        // Beyond what nanoseconds can count: the bound stays in the far future
        // instead of wrapping round to some time in the past.
        {"?since=18446744074", ""},
        {"?since=9999999999999999999", ""},
        {"?since=99999999999999999999", "a b c d "},  // past 64 bits: unreadable, no bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(ids(c.query), c.ids);
    }
}

}  // namespace
}  // namespace velmor::web
