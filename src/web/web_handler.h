// The HTTP API's router and the holder of everything its routes share: the
// engines (non-owning, possibly null), the web root, the token and access
// settings, the event-stream queue and the per-client rate table. The server
// calls handle_request from several pool workers at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "briefing/briefing_context.h"
#include "collector/proc_stats.h"
#include "util/clock.h"
#include "web/web_types.h"

namespace velmor {
class TemporalGraph;
class AgentIngestionService;
class PowerMonitor;
class SystemSignalsCollector;
class TemporalDeltaTracker;
namespace query { class QueryEngine; }
namespace memory { class MemoryEngine; }
namespace attention { class AttentionEngine; class HighAttentionEvent; }
namespace storage { class StorageEngine; }
namespace learning { class LearningEngine; }
namespace activity { class ActivityStore; }
namespace identity { class LocalIdentity; }
namespace intelligence {
class GoalEngine;
class KnowledgeStore;
class DecisionReplayEngine;
class BeliefEngine;
}  // namespace intelligence
namespace graph_stream { class GraphStreamEvent; }
namespace reasoning { class ReasoningCompleteEvent; }
namespace event_bus {
class EventBus;
class Subscription;
}  // namespace event_bus
namespace web { class MirrorLens; }
}  // namespace velmor

namespace velmor::web {

namespace detail {

// The address texts the router treats as loopback.
bool is_local_ip(std::string_view address);
// An Origin header that is absent, or http:// to 127.0.0.1, localhost or [::1]
// with at most a port after it. Any local user can serve a page on a loopback
// port, so this alone never lets a page in: WebHandler::origin_may_confirm.
bool origin_is_local(const WebRequest& request);

}  // namespace detail

class WebHandler {
public:
    using RouteFn = std::function<WebResponse(const WebRequest&)>;

    struct RateSlot {
        std::int32_t count = 0;
        std::uint64_t window_start = 0;  // monotonic ns; 0 in a new slot
    };

    // How a route row's path is tested against the request target.
    enum class PathTest : std::uint8_t {
        exact,               // the whole target equals `path` or `alt_path`
        exact_before_query,  // the target up to its first '?' equals `path` or `alt_path`
        prefix,              // the target starts with `path` or `alt_path`
        prefix_and_suffix,   // starts with `path` and ends with `suffix`
    };

    struct RouteRow {
        const char* method;  // nullptr: any method
        PathTest test;
        std::string_view path;
        std::string_view alt_path;
        std::string_view suffix;
        // Reply (405) to a request of another method whose path matches; nullptr
        // lets it fall through to the later rows.
        const char* wrong_method_message;
        // Whether the handler reads the request body; no other request's body
        // is ever read.
        bool takes_body = false;
    };

    static constexpr std::size_t kRouteCount = 39;
    static const std::array<RouteRow, kRouteCount>& route_table();

    static constexpr std::size_t kStreamQueueLimit = 512;
    static constexpr std::size_t kRateTablePruneAt = 1024;
    static constexpr std::int32_t kRateLimit = 60;
    static constexpr std::uint64_t kRateWindowNs = 60'000'000'000ULL;

    WebHandler(query::QueryEngine* query_engine, TemporalGraph* graph, memory::MemoryEngine* memory_engine,
               attention::AttentionEngine* attention_engine, storage::StorageEngine* storage_engine,
               learning::LearningEngine* learning_engine, activity::ActivityStore* activity_store,
               identity::LocalIdentity* local_identity, AgentIngestionService* agent_ingestion,
               intelligence::GoalEngine* goal_engine, std::string web_root, std::string api_token);
    ~WebHandler();
    WebHandler(const WebHandler&) = delete;
    WebHandler& operator=(const WebHandler&) = delete;

    // admit, then dispatch: the whole router for a request with its body.
    WebResponse handle_request(const WebRequest& request);
    // The checks a request's head must pass before its body is read (host,
    // preflight, origin, rate limit, token): the refusal, or nothing to go on.
    // Counts the request against the rate limit, so it runs once per request.
    std::optional<WebResponse> admit(const WebRequest& head);
    // Whether the route that would serve this head reads a body.
    bool takes_body(const WebRequest& head) const;
    // The token route, the route table and the static files, for an admitted request.
    WebResponse dispatch(const WebRequest& request);

    bool check_auth(const WebRequest& request) const;
    bool check_auth_strict(const WebRequest& request) const;

    // The daemon's own origins are http://127.0.0.1, http://localhost and
    // http://[::1] on the port it listens on. The server names that port when
    // it starts, before any request is served; until then it is the default
    // configuration's port.
    static constexpr std::uint16_t kDefaultPort = 9477;
    void set_listening_port(std::uint16_t port);
    // An Origin header naming neither the daemon's own origin nor the
    // configured cors_origin: a page of someone else (another loopback port
    // included), which never gets the local bypass.
    bool origin_is_foreign(const WebRequest& request) const;
    // Whether a page may give a local confirmation (wipe, import, the privacy
    // changes): no Origin, or a loopback one that is not foreign.
    bool origin_may_confirm(const WebRequest& request) const;
    // The reply's Access-Control-Allow-Origin: the request's Origin when it is
    // the daemon's own or the configured one, else the configured one (the
    // daemon's own on 127.0.0.1 when none is configured); never a foreign one.
    std::string allowed_origin(const WebRequest& request) const;
    // Remaining requests in the window (59..0), -2 over the limit, -1 exempt.
    int check_rate_limit(const WebRequest& request);
    // A loopback address whose socket belongs to the daemon's user.
    static bool is_local_client(const WebRequest& request);

    WebResponse handle_auth_token_api(const WebRequest& request);
    static bool is_websocket_request(const WebRequest& request);
    WebResponse handle_websocket(const WebRequest& request, int fd);
    WebResponse serve_file(const std::string& path) const;

    static WebResponse json_response(std::string body);

    // ---- Event stream ----
    // The members of one opened or closed edge, as the graph stream carries them.
    struct EdgeLine {
        std::uint8_t kind = 0;  // 0 opened, otherwise closed
        std::uint64_t edge_id = 0;
        std::uint64_t src_id = 0;
        std::uint64_t dst_id = 0;
        std::uint8_t edge_type = 0;
        std::uint64_t metadata = 0;  // resource key
        std::uint64_t timestamp_ns = 0;
        std::uint64_t end_ts = 0;
    };
    // Names, pids and grade join the line only when the graph's lock is free.
    std::string format_edge_line(const EdgeLine& edge) const;
    static std::string format_high_attention_line(std::uint64_t entity_id, float score);
    static std::string format_reasoning_line(std::uint64_t entity_id, bool partial, std::size_t candidates);
    void subscribe_graph_events(event_bus::EventBus& bus);
    void on_graph_stream_event(const graph_stream::GraphStreamEvent& event);
    void on_high_attention_event(const attention::HighAttentionEvent& event);
    void on_reasoning_complete_event(const reasoning::ReasoningCompleteEvent& event);
    void enqueue_stream_event(std::string line);
    std::string build_stream_event();
    std::size_t stream_queue_size() const;

    // ---- Query routes ----
    WebResponse handle_query_api(const WebRequest& request);
    WebResponse handle_ask_body_api(const WebRequest& request);
    WebResponse handle_ask_api(const std::string& path);
    WebResponse handle_ripple_api(const std::string& path);

    // ---- Journal routes: briefing, timeline, search, moment, agent activity ----
    // The collaborators and collector texts the documents read, and this
    // handler's clock as theirs.
    briefing::BriefingContext make_briefing_context() const;
    WebResponse handle_briefing_api(const std::string& path);
    WebResponse handle_timeline_api(const std::string& path);
    WebResponse handle_timeline_search_api(const std::string& path);
    WebResponse handle_moment_stats_api(const std::string& path);
    WebResponse handle_agent_activity_api(const WebRequest& request);
    WebResponse handle_historical_patterns_api(const std::string& path);

    // ---- Health: verdict, engines, phases, system, signals, confidence, application changes ----
    WebResponse handle_health_api(const std::string& path);

    // ---- Storage tiers: figures and compaction; knowledge store export, and import behind the strict token ----
    WebResponse handle_storage_api(const WebRequest& request);

    // ---- Data export: the whole learned state as one download ----
    WebResponse handle_data_export_api(const WebRequest& request);
    // ---- Data import: an export merged into the live stores ----
    WebResponse handle_data_import_api(const WebRequest& request);
    // ---- Privacy: settings, consent, pause, exclusions, journal, the data wipe ----
    WebResponse handle_privacy_api(const WebRequest& request);

    // ---- Graph pages, entity and edge histories ----
    WebResponse handle_graph_api(const std::string& path);
    WebResponse handle_entity_history_api(const std::string& path);
    WebResponse handle_edge_history_api(const std::string& path);

    // ---- Patterns, attention and feedback on explanations of edges ----
    WebResponse handle_patterns_api(const std::string& path);
    WebResponse handle_attention_api(const std::string& path);
    WebResponse handle_feedback_api(const WebRequest& request);

    // ---- Insights and goals ----
    WebResponse handle_insight_api(const std::string& path);
    WebResponse handle_insights_ranked_api(const WebRequest& request);
    WebResponse handle_goals_api(const std::string& path);
    WebResponse handle_goal_alignment_api(const WebRequest& request);

    // ---- Decisions and knowledge ----
    WebResponse handle_decisions_api(const WebRequest& request);
    WebResponse handle_knowledge_api(const WebRequest& request);
    WebResponse handle_explain_feedback_api(const WebRequest& request);

    // ---- Daily and end-of-day briefings ----
    WebResponse handle_daily_briefing_api(const WebRequest& request);
    WebResponse handle_end_of_day_api(const std::string& path);

    // How long the moment statistics wait for the graph, and between tries.
    static constexpr std::chrono::milliseconds kMomentGraphWait{3000};
    static constexpr std::chrono::milliseconds kMomentGraphRetry{2};

    // A writer may hold the graph for long (a prune, a snapshot load); a
    // request thread waits for it a bounded time only. Tries `lock` (shared or
    // exclusive, not yet held) without blocking until it is taken or
    // kMomentGraphWait has passed on the handler's clock, sleeping
    // kMomentGraphRetry between tries, so tests move a manual clock through
    // the wait. Whether it was taken.
    template <class Lock>
    bool lock_graph_within_wait(Lock& lock) const {
        const std::uint64_t deadline =
            clock_->monotonic_ns() +
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kMomentGraphWait).count());
        while (!lock.try_lock()) {
            if (clock_->monotonic_ns() > deadline) return false;
            pause_between_graph_tries();
        }
        return true;
    }
    // 503 {"status":"error","message":"graph busy — retry shortly"}.
    static WebResponse graph_busy_response();

    // Installs the handler of one row of route_table() (0-based); an empty
    // function makes the row fall through.
    void set_route(std::size_t row, RouteFn handler);
    // The rate window's and the graph waits' time source (monotonic) and the
    // journal routes' wall clock; the daemon keeps the system clock.
    void set_clock(const util::Clock& clock) { clock_ = &clock; }
    std::size_t rate_table_size() const;

    query::QueryEngine* query_engine;
    TemporalGraph* graph;
    memory::MemoryEngine* memory_engine;
    attention::AttentionEngine* attention_engine;
    storage::StorageEngine* storage_engine;
    learning::LearningEngine* learning_engine;
    activity::ActivityStore* activity_store;
    identity::LocalIdentity* local_identity;
    AgentIngestionService* agent_ingestion;
    intelligence::GoalEngine* goal_engine;
    MirrorLens* mirror_lens = nullptr;
    intelligence::KnowledgeStore* knowledge_store = nullptr;
    intelligence::DecisionReplayEngine* decision_engine = nullptr;
    intelligence::BeliefEngine* belief_engine = nullptr;
    PowerMonitor* power_monitor = nullptr;
    SystemSignalsCollector* signals_collector = nullptr;
    TemporalDeltaTracker* delta_tracker = nullptr;
    // The daemon's complete data wipe: the number of items it could not remove.
    // Unset, the wipe route removes the files and clears the engines it holds.
    std::function<std::size_t()> data_wipe;
    // The daemon's own graph snapshot (log position recorded, the log told what
    // it covers): whether it was written. Unset, an import writes none.
    std::function<bool()> write_graph_snapshot;

    std::string web_root;
    std::string api_token;  // secret: never logged
    bool auth_localhost_bypass = true;
    // The one origin besides the daemon's own that pages may come from; empty:
    // none, and replies name the daemon's own origin.
    std::string cors_origin;
    // How a route waits between tries for the graph (empty: really sleep);
    // tests move a manual clock with it.
    std::function<void(std::chrono::milliseconds)> sleep_for;
    // Where the moment statistics read the process table; tests give a fixture.
    darwin::ProcStatsSource proc_stats_source;

private:
    // Each route family installs its own rows (one file each), so the families
    // never share a line of the constructor.
    void install_graph_routes();
    void install_pattern_routes();
    void install_data_import_routes();
    void install_insight_routes();
    void install_decision_routes();
    void install_briefing_day_routes();
    // The rows the router answers itself: status, metrics, running, blockers,
    // replay, explanation and provenance diagram.
    void install_builtin_routes();

    // Installs the handler of the first row whose path is exactly `path`.
    void install(std::string_view path, RouteFn handler);
    bool host_allowed(const WebRequest& request) const;
    // The local bypass: the daemon's user on loopback, from no foreign page.
    bool bypass_applies(const WebRequest& request) const;
    void pause_between_graph_tries() const;
    WebResponse route_static(const std::string& path) const;
    // The table row that serves this request (its handler installed), or its
    // 405 row; nullptr for none.
    const RouteRow* find_row(const WebRequest& request, std::size_t& index) const;

    mutable std::mutex stream_mutex;
    std::deque<std::string> stream_queue;

    // A slot and its place in rate_order.
    struct RateEntry {
        RateSlot slot;
        std::list<std::string>::iterator order;
    };
    mutable std::mutex rate_mutex;
    std::unordered_map<std::string, RateEntry> rate_limits;
    // Keys by the start of their window, oldest first: ended windows are found
    // at the front, so dropping them never scans live ones.
    std::list<std::string> rate_order;

    std::array<RouteFn, kRouteCount> routes_;
    // Written by set_listening_port before requests are served, read-only after.
    std::uint16_t listening_port_ = kDefaultPort;
    std::string own_origin_;  // http://127.0.0.1 on listening_port_
    const util::Clock* clock_ = &util::SystemClock::instance();

    std::unique_ptr<event_bus::Subscription> graph_subscription;
    std::unique_ptr<event_bus::Subscription> attention_subscription;
    std::unique_ptr<event_bus::Subscription> reasoning_subscription;
};

}  // namespace velmor::web
