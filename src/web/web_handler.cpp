// The router: preflight, host and origin checks, rate limit, token route, token
// check, then the fixed route table and finally the static web root.

#include "web/web_handler.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <string>
#include <thread>
#include <utility>

#include "event_bus/subscription.h"
#include "web/request_helpers.h"

namespace velmor::web {

namespace detail {

bool is_local_ip(std::string_view address) {
    return address.empty() || address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1" ||
           address == "localhost";
}

bool origin_is_local(const WebRequest& request) {
    const std::string* origin = request.header("Origin");
    if (!origin) return true;
    std::string_view rest(*origin);
    if (!starts_with(rest, "http://")) return false;
    rest.remove_prefix(7);
    for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                  std::string_view("[::1]")}) {
        if (!starts_with(rest, host)) continue;
        std::string_view port = rest.substr(host.size());
        if (port.empty()) return true;
        if (port.front() != ':' || port.size() == 1) return false;
        for (char c : port.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    }
    return false;
}

}  // namespace detail

namespace {

using detail::ends_with;
using detail::starts_with;

// Whether origin is http:// to 127.0.0.1, localhost or [::1] on `port`, as a
// browser writes it: the port in plain decimal, left out for 80.
bool is_own_origin(std::string_view origin, std::uint16_t port) {
    if (!starts_with(origin, "http://")) return false;
    origin.remove_prefix(7);
    for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                  std::string_view("[::1]")}) {
        if (!starts_with(origin, host)) continue;
        std::string_view rest = origin.substr(host.size());
        if (rest.empty()) return port == 80;
        if (rest.size() < 2 || rest.size() > 6 || rest[0] != ':' || rest[1] == '0') return false;
        unsigned value = 0;
        const char* end = rest.data() + rest.size();
        auto [stop, ec] = std::from_chars(rest.data() + 1, end, value);
        return ec == std::errc() && stop == end && value == port;
    }
    return false;
}

// These are sent on every preflight reply. The token header named here is the one check_auth and
// check_auth_strict read.
const char* const kCorsMethods = "GET, POST, OPTIONS";
const char* const kCorsHeaders = "Content-Type, Authorization, X-Velmor-Token";

WebResponse not_found() { return WebResponse(404, "text/plain", "Not found\n"); }

// Method and path must match exactly. A query string, or a GET to this path, is not the token
// route and goes through normal routing.
bool is_token_route(const WebRequest& request) {
    return request.method == "POST" && request.path == "/api/v1/auth/token";
}

// Equal texts in time that does not depend on where they differ.
bool secret_equals(std::string_view given, const std::string& secret) {
    // Lengths are compared first and a mismatch returns at once. Only equal-length texts reach
    // CRYPTO_memcmp, which reads every byte.
    return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

bool header_equals(const WebRequest& request, const char* name, const std::string& secret) {
    const std::string* value = request.header(name);
    return value && secret_equals(*value, secret);
}

// "Bearer " must match case-sensitively, with exactly one space. Everything after the seventh
// character must equal the secret, so "Bearer  abc" (two spaces) fails for secret "abc".
bool bearer_equals(const WebRequest& request, const std::string& secret) {
    const std::string* value = request.header("Authorization");
    return value && starts_with(*value, "Bearer ") && secret_equals(std::string_view(*value).substr(7), secret);
}

}  // namespace

const std::array<WebHandler::RouteRow, WebHandler::kRouteCount>& WebHandler::route_table() {
    using T = PathTest;
    // The table is built once, on first use. find_row takes the first matching row, so a longer
    // prefix must sit above the shorter one it extends, as /api/v1/patterns/historical sits above
    // /api/v1/patterns. The constructor fills rows 0, 1, 26, 27 and 28 by position, so moving a
    // row above them shifts those handlers onto other routes.
    static const std::array<RouteRow, kRouteCount> rows = {{
        {"GET", T::exact_before_query, "/api/v1/stream", "/api/v1/events/stream", {}, nullptr},
        {"POST", T::prefix, "/api/v1/query", {}, {}, nullptr, true},
        {"GET", T::exact, "/api/v1/status", {}, {}, nullptr},
        {"GET", T::exact, "/api/v1/metrics", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/status", "/api/v1/query", {}, nullptr},
        {nullptr, T::prefix, "/api/v1/blockers", {}, {}, nullptr},
        {"POST", T::prefix, "/api/v1/replay", {}, {}, nullptr, true},
        {nullptr, T::prefix, "/api/v1/graph", {}, {}, nullptr},
        {nullptr, T::prefix_and_suffix, "/api/v1/entities/", {}, "/history", nullptr},
        {nullptr, T::prefix_and_suffix, "/api/v1/edges/", {}, "/history", nullptr},
        {"GET", T::prefix, "/api/v1/patterns/historical", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/patterns", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/attention", {}, {}, nullptr},
        {"POST", T::prefix, "/api/v1/feedback", {}, {}, "POST required for feedback", true},
        {nullptr, T::prefix, "/api/v1/storage", {}, {}, nullptr, true},
        {nullptr, T::prefix, "/api/v1/store", {}, {}, nullptr, true},
        {"GET", T::prefix, "/api/v1/briefing/daily", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/briefing/end-of-day", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/briefing", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/timeline/search", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/moment/stats", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/timeline", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/data/export", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/data/import", {}, {}, nullptr, true},
        {nullptr, T::prefix, "/api/v1/privacy", {}, {}, nullptr, true},
        {"GET", T::prefix, "/api/v1/agent/activity", {}, {}, nullptr},
        {"POST", T::prefix, "/api/v1/ask", {}, {}, nullptr, true},
        {"GET", T::prefix, "/api/v1/ask", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/ripple", {}, {}, nullptr},
        {"POST", T::prefix, "/api/v1/explain/feedback", {}, {}, "POST required for explain feedback", true},
        {"GET", T::prefix, "/api/v1/explain", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/provenance/", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/insights/ranked", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/insights", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/health", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/goals/alignment", {}, {}, nullptr},
        {"GET", T::prefix, "/api/v1/goals", {}, {}, nullptr},
        {nullptr, T::prefix, "/api/v1/decisions", {}, {}, nullptr, true},
        {nullptr, T::prefix, "/api/v1/knowledge", {}, {}, nullptr},
    }};
    return rows;
}

namespace {

// prefix_and_suffix ignores alt_path and tests the whole path, query included.
// "/api/v1/entities/42/history" matches; "/api/v1/entities/42/history?x=1" does not. exact also
// keeps the query, so "/api/v1/status?x=1" misses the exact status row and falls to the prefix row
// below it.
bool path_matches(const WebHandler::RouteRow& row, std::string_view path) {
    auto either = [&](auto test) { return test(row.path) || (!row.alt_path.empty() && test(row.alt_path)); };
    switch (row.test) {
        case WebHandler::PathTest::exact:
            return either([&](std::string_view p) { return path == p; });
        case WebHandler::PathTest::exact_before_query: {
            std::string_view before = path.substr(0, path.find('?'));
            return either([&](std::string_view p) { return before == p; });
        }
        case WebHandler::PathTest::prefix:
            return either([&](std::string_view p) { return starts_with(path, p); });
        case WebHandler::PathTest::prefix_and_suffix:
            return starts_with(path, row.path) && ends_with(path, row.suffix);
    }
    return false;
}

}  // namespace

WebHandler::WebHandler(query::QueryEngine* query_engine, TemporalGraph* graph, memory::MemoryEngine* memory_engine,
                       attention::AttentionEngine* attention_engine, storage::StorageEngine* storage_engine,
                       learning::LearningEngine* learning_engine, activity::ActivityStore* activity_store,
                       identity::LocalIdentity* local_identity, AgentIngestionService* agent_ingestion,
                       intelligence::GoalEngine* goal_engine, std::string web_root, std::string api_token)
    : query_engine(query_engine),
      graph(graph),
      memory_engine(memory_engine),
      attention_engine(attention_engine),
      storage_engine(storage_engine),
      learning_engine(learning_engine),
      activity_store(activity_store),
      local_identity(local_identity),
      agent_ingestion(agent_ingestion),
      goal_engine(goal_engine),
      web_root(std::move(web_root)),
      api_token(std::move(api_token)) {
    // Gives own_origin_ a value before any real port is known. Origin checks compare against this
    // port until set_listening_port is called again.
    set_listening_port(kDefaultPort);
    // These are set by position because install fills only the first row with a given path. The
    // two /api/v1/ask rows share one path, and row 0 is keyed by /api/v1/stream. The stream reply
    // has no body; is_stream marks it as the stream route's reply.
    routes_[0] = [](const WebRequest&) {
        WebResponse r(200, "text/event-stream", {});
        r.is_stream = true;
        return r;
    };
    routes_[1] = [this](const WebRequest& r) { return handle_query_api(r); };
    routes_[26] = [this](const WebRequest& r) { return handle_ask_body_api(r); };
    routes_[27] = [this](const WebRequest& r) { return handle_ask_api(r.path); };
    routes_[28] = [this](const WebRequest& r) { return handle_ripple_api(r.path); };

    // install finds a row by its main path only, and a path with no row is dropped silently. A row
    // left without a handler is skipped by find_row as if absent.
    install("/api/v1/patterns/historical", [this](const WebRequest& r) { return handle_historical_patterns_api(r.path); });
    install("/api/v1/briefing", [this](const WebRequest& r) { return handle_briefing_api(r.path); });
    install("/api/v1/timeline/search", [this](const WebRequest& r) { return handle_timeline_search_api(r.path); });
    install("/api/v1/moment/stats", [this](const WebRequest& r) { return handle_moment_stats_api(r.path); });
    install("/api/v1/timeline", [this](const WebRequest& r) { return handle_timeline_api(r.path); });
    install("/api/v1/agent/activity", [this](const WebRequest& r) { return handle_agent_activity_api(r); });
    install("/api/v1/storage", [this](const WebRequest& r) { return handle_storage_api(r); });
    install("/api/v1/store", [this](const WebRequest& r) { return handle_storage_api(r); });
    install("/api/v1/health", [this](const WebRequest& r) { return handle_health_api(r.path); });
    install("/api/v1/data/export", [this](const WebRequest& r) { return handle_data_export_api(r); });
    install("/api/v1/privacy", [this](const WebRequest& r) { return handle_privacy_api(r); });
    install_graph_routes();
    install_pattern_routes();
    install_data_import_routes();
    install_insight_routes();
    install_decision_routes();
    install_briefing_day_routes();
    install_builtin_routes();
}

void WebHandler::install(std::string_view path, RouteFn handler) {
    const auto& rows = route_table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].path == path) {
            routes_[i] = std::move(handler);
            return;
        }
    }
}

WebHandler::~WebHandler() {
    // No callback may run into a handler that is going away.
    graph_subscription.reset();
    attention_subscription.reset();
    reasoning_subscription.reset();
}

// Works by index, unlike install, so rows that share a path can get different handlers.
void WebHandler::set_route(std::size_t row, RouteFn handler) { routes_.at(row) = std::move(handler); }

WebResponse WebHandler::json_response(std::string body) { return make_json_response(std::move(body)); }

WebResponse WebHandler::graph_busy_response() { return make_json_error(503, "graph busy — retry shortly"); }

void WebHandler::pause_between_graph_tries() const {
    // When a sleep_for hook is set, it replaces the real sleep of kMomentGraphRetry.
    if (sleep_for) {
        sleep_for(kMomentGraphRetry);
    } else {
        std::this_thread::sleep_for(kMomentGraphRetry);
    }
}

bool WebHandler::is_local_client(const WebRequest& request) {
    // Both must hold: a loopback address alone is not enough unless client_is_owner is also set.
    return detail::is_local_ip(request.client_ip) && request.client_is_owner;
}

void WebHandler::set_listening_port(std::uint16_t port) {
    listening_port_ = port;
    own_origin_ = port == 80 ? "http://127.0.0.1" : "http://127.0.0.1:" + std::to_string(port);
}

bool WebHandler::origin_is_foreign(const WebRequest& request) const {
    const std::string* origin = request.header("Origin");
    if (!origin || is_own_origin(*origin, listening_port_)) return false;
    return cors_origin.empty() || *origin != cors_origin;
}

bool WebHandler::origin_may_confirm(const WebRequest& request) const {
    // Both tests apply: a cors_origin on a non-loopback host passes origin_is_foreign but fails
    // origin_is_local, so it cannot confirm.
    return detail::origin_is_local(request) && !origin_is_foreign(request);
}

std::string WebHandler::allowed_origin(const WebRequest& request) const {
    const std::string* origin = request.header("Origin");
    if (origin && !origin_is_foreign(request)) return *origin;
    return cors_origin.empty() ? own_origin_ : cors_origin;
}

bool WebHandler::bypass_applies(const WebRequest& request) const {
    // The bypass needs three things: the setting on, a loopback owner connection and no foreign
    // Origin. A cross-origin page in the owner's browser therefore never gets it.
    return auth_localhost_bypass && is_local_client(request) && !origin_is_foreign(request);
}

bool WebHandler::check_auth(const WebRequest& request) const {
    // With no token configured, every API route is open. Otherwise the bypass, the header, the
    // bearer form and the query string are tried in that order.
    if (api_token.empty()) return true;
    if (bypass_applies(request)) return true;
    if (header_equals(request, "X-Velmor-Token", api_token)) return true;
    if (bearer_equals(request, api_token)) return true;
    // Only the parameter named exactly "token": "?mytoken=..." is not one.
    std::string_view path(request.path);
    std::size_t q = path.find('?');
    if (q != std::string_view::npos) {
        std::string_view rest = path.substr(q + 1);
        while (!rest.empty()) {
            std::size_t amp = rest.find('&');
            std::string_view param = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            // Only the first token= parameter is judged. In "?token=bad&token=good" the loop
            // breaks after "bad" and returns false.
            if (!starts_with(param, "token=")) continue;
            if (secret_equals(param.substr(6), api_token)) return true;
            break;
        }
    }
    return false;
}

bool WebHandler::check_auth_strict(const WebRequest& request) const {
    // Unlike check_auth, neither the bypass nor the query parameter counts. With no token
    // configured, every strict check fails.
    if (api_token.empty()) return false;
    return header_equals(request, "X-Velmor-Token", api_token) || bearer_equals(request, api_token);
}

int WebHandler::check_rate_limit(const WebRequest& request) {
    // -1 means the request is not counted (non-API paths and bypassed clients). -2 means the
    // window's limit is spent. Any other value is the remaining count reported for this request.
    if (request.path.size() <= 4 || !starts_with(request.path, "/api/")) return -1;
    if (bypass_applies(request)) return -1;
    // Every loopback client shares an address, so a local client is counted by
    // the user owning its socket; one user's requests never spend another's.
    std::string key = detail::is_local_ip(request.client_ip) && request.peer_uid
                          ? "uid " + std::to_string(*request.peer_uid)
                          : request.client_ip;
    std::uint64_t now = clock_->monotonic_ns();
    // A window_start of 0 marks a slot that never started. The clock is monotonic, so the unsigned
    // difference does not wrap.
    auto ended = [now](const RateSlot& s) { return s.window_start == 0 || now - s.window_start > kRateWindowNs; };
    std::lock_guard lock(rate_mutex);
    auto found = rate_limits.find(key);
    if (found == rate_limits.end()) {
        // Ended windows are dropped once the table is large; a live window is
        // never lost. rate_order is by window start, so the walk stops at the
        // first live one: each slot is dropped once, whatever the table holds.
        if (rate_limits.size() >= kRateTablePruneAt) {
            while (!rate_order.empty()) {
                // Every key in rate_order has an entry here, because both are added together on
                // insert and removed together below.
                auto oldest = rate_limits.find(rate_order.front());
                if (!ended(oldest->second.slot)) break;
                rate_limits.erase(oldest);
                rate_order.pop_front();
            }
        }
        rate_order.push_back(key);
        // The entry keeps an iterator to its own node in rate_order, so a restarted window can
        // move it without a search.
        found = rate_limits.emplace(std::move(key), RateEntry{RateSlot{}, std::prev(rate_order.end())}).first;
    }
    RateSlot& slot = found->second.slot;
    if (!ended(slot)) {
        // Trace: a new window sets count to 1 and returns 59. The next request returns 58 and
        // makes count 2. Once count reaches kRateLimit, every further request in the window gets
        // -2 and count stays put.
        if (slot.count < kRateLimit) return 59 - slot.count++;
        return -2;
    }
    slot.window_start = now;
    slot.count = 1;
    // A restarted window has the newest start, so its node moves to the back. List splice keeps
    // the stored iterator valid and keeps rate_order sorted by start.
    rate_order.splice(rate_order.end(), rate_order, found->second.order);
    return 59;
}

std::size_t WebHandler::rate_table_size() const {
    std::lock_guard lock(rate_mutex);
    return rate_limits.size();
}

bool WebHandler::host_allowed(const WebRequest& request) const {
    const std::string* value = request.header("Host");
    // A missing Host header is accepted. A bracketed host is cut at ']' and any other at the first
    // ':', so "[::1]:8080" gives "::1" and "localhost:8080" gives "localhost". The comparison is
    // case-sensitive, so "LOCALHOST" is refused.
    if (!value) return true;
    std::string_view v(*value);
    std::string_view host;
    if (!v.empty() && v.front() == '[') {
        std::size_t close = v.find(']');
        host = v.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        host = v.substr(0, v.find(':'));
    }
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

WebResponse WebHandler::handle_auth_token_api(const WebRequest&) {
    unsigned char bytes[16];
    // Sixteen random bytes become 32 lowercase hex characters, high nibble first. The token is not
    // stored or made active; the reply only tells the user to put it in the config.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return make_json_error(500, "could not generate token");
    static const char* const hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 0xF];
    }
    return json_response("{\"status\":\"ok\",\"token\":\"" + token +
                         "\",\"message\":\"Add this to your config: api_token=" + token + "\"}");
}

bool WebHandler::is_websocket_request(const WebRequest& request) {
    const std::string* upgrade = request.header("Upgrade");
    // The header value must match exactly, case-sensitively.
    return upgrade && *upgrade == "websocket";
}

WebResponse WebHandler::handle_websocket(const WebRequest&, int) {
    // Every upgrade request gets 426, and the socket argument is not used.
    return WebResponse(426, "text/plain", "WebSocket upgrade not supported yet\n");
}

WebResponse WebHandler::route_static(const std::string& path) const {
    WebResponse file = serve_file(path);
    // A found file or a refusal is returned as is. Any other failure, such as a path with no file,
    // is answered with the root's index.html. Without an index, the reply is 404.
    if (file.status == 200 || file.status == 403) return file;
    if (path.find("..") != std::string::npos) return not_found();
    WebResponse index = serve_file("/index.html");
    if (index.status == 200) return index;
    return not_found();
}

WebResponse WebHandler::handle_request(const WebRequest& request) {
    // For a caller that has the whole request at once. The server calls admit on the head and
    // dispatch later, so a check placed here rather than in admit would be skipped.
    if (auto refused = admit(request)) return std::move(*refused);
    return dispatch(request);
}

std::optional<WebResponse> WebHandler::admit(const WebRequest& request) {
    // The Host check comes first, for every request: a page served from another
    // name that resolves to loopback must learn nothing from us.
    if (!host_allowed(request)) return make_json_error(403, "forbidden host");

    // Preflights are answered before the origin, rate and token checks. The browser may cache the
    // answer for 86400 seconds.
    if (request.method == "OPTIONS") {
        WebResponse r(204, "text/plain", {});
        r.headers["Access-Control-Allow-Origin"] = allowed_origin(request);
        r.headers["Access-Control-Allow-Methods"] = kCorsMethods;
        r.headers["Access-Control-Allow-Headers"] = kCorsHeaders;
        r.headers["Access-Control-Max-Age"] = "86400";
        return r;
    }

    // A page of another origin, served by whoever holds some loopback port,
    // reaches us through the owner's browser from the owner's socket. It gets
    // no bypass: every API request, reading ones included, and every request
    // that may change state needs the token in a header no such page can set.
    const bool api = starts_with(request.path, "/api/");
    // A foreign-origin GET or HEAD outside /api/ still passes, so static files load. Any other
    // foreign request needs the strict token.
    if ((api || (request.method != "GET" && request.method != "HEAD")) && origin_is_foreign(request) &&
        !check_auth_strict(request)) {
        return make_json_error(403, "cross-origin request rejected");
    }

    // Only the over-limit case refuses here. The counter is spent before authentication, so
    // unauthorized API requests also use up the window.
    if (api && check_rate_limit(request) == -2) {
        WebResponse r = make_json_error(429, "rate limit exceeded");
        r.headers["Retry-After"] = "60";
        r.headers["X-RateLimit-Remaining"] = "0";
        r.headers["X-RateLimit-Reset"] = "60";
        return r;
    }

    // The token route is an API path but skips check_auth, which would demand the token it hands
    // out. dispatch limits it to local owner clients instead.
    if (is_token_route(request)) return std::nullopt;  // its own check, in dispatch
    if (api && !check_auth(request)) return make_json_error(401, "unauthorized");
    return std::nullopt;
}

const WebHandler::RouteRow* WebHandler::find_row(const WebRequest& request, std::size_t& index) const {
    const auto& rows = route_table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const RouteRow& row = rows[i];
        // Rows without a handler are never chosen. A method mismatch skips the row unless it has
        // wrong_method_message, in which case the row is chosen so dispatch answers 405. GET
        // /api/v1/feedback stops at its POST row; GET /api/v1/ask passes the POST row and lands on
        // the GET one.
        if (!routes_[i] || !path_matches(row, request.path)) continue;
        if (row.method && request.method != row.method && !row.wrong_method_message) continue;
        index = i;
        return &row;
    }
    return nullptr;
}

bool WebHandler::takes_body(const WebRequest& request) const {
    if (is_token_route(request)) return false;
    std::size_t index = 0;
    const RouteRow* row = find_row(request, index);
    // Returns false for a row chosen only to report a wrong method, and for rows that do not take
    // a body.
    return row && row->takes_body && (!row->method || request.method == row->method);
}

WebResponse WebHandler::dispatch(const WebRequest& request) {
    if (is_token_route(request)) {
        // Checked here because admit lets this route through without a token.
        if (is_local_client(request)) return handle_auth_token_api(request);
        return make_json_error(403, "token endpoint is localhost-only");
    }

    std::size_t index = 0;
    if (const RouteRow* row = find_row(request, index)) {
        // Reached only for rows with wrong_method_message, since find_row skips other mismatches.
        if (row->method && request.method != row->method) return make_json_error(405, row->wrong_method_message);
        return routes_[index](request);
    }

    // Runs only when no row matched, so an /api/ path with no row also falls through to the
    // WebSocket test and then the static root.
    if (is_websocket_request(request)) return handle_websocket(request, -1);
    return route_static(request.path);
}

}  // namespace velmor::web
