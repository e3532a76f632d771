// The router's checks and its route table, called directly with built requests.

#include "web/web_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/local_request.h"

namespace velmor::web {
namespace {

// The token is 32 hex characters; the token checks below build their near misses from it (31 and
// 33 characters, and one with the last character changed).
const std::string kToken = "0123456789abcdef0123456789abcdef";

class Router : public ::testing::Test {
protected:
    // Members are built in declaration order, so root and clock already exist when the handler
    // takes root's path as its web root. Every collaborator is null, so only the router's own
    // checks, rows and static files can answer.
    Router() : handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       root.path().string(), kToken) {
        // Any request that no row claims is served this file, which is why fall-through cases
        // expect this exact body.
        root.write("index.html", "<html>index</html>");
        // The handler reads time from the manual clock, so the rate-limit tests move windows
        // forward with advance_ns instead of sleeping.
        handler.set_clock(clock);
    }

    // Every row answers with its own number, so a test sees which row served.
    void record_every_row() {
        // Row index i answers "row i+1", so bodies are numbered from 1. For example, index 0
        // answers "row 1", and emptying index 2 removes the row that answers "row 3".
        for (std::size_t i = 0; i < WebHandler::kRouteCount; ++i) {
            handler.set_route(i, [i](const WebRequest&) { return WebResponse(200, "text/plain", "row " + std::to_string(i + 1)); });
        }
    }

    // local_owner defaults to true, so most tests stand as the daemon's own loopback client unless
    // they pass false or change client_ip.
    static WebRequest request(std::string method, std::string path, bool local_owner = true) {
        WebRequest r = velmor::testing::local_request(std::move(method), std::move(path));
        r.client_is_owner = local_owner;
        return r;
    }

    testing::TempDir root;
    testing::ManualClock clock;
    WebHandler handler;
};

TEST_F(Router, RouteTableOrderAndFallThrough) {
    record_every_row();
    // The router tries rows in order, and a row claims a request only for its own method and path.
    // Stream paths still match with a query string, but GET /api/v1/status?x=1 skips row 3 and is
    // caught by row 5, like PUT query and POST status. Unclaimed pairs such as POST stream or GET
    // entities/5 reach the index. The feedback and explain feedback rows answer 405 themselves
    // even though every row has a handler.
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/api/v1/stream", 200, "row 1"},
        {"GET", "/api/v1/stream?token=abc", 200, "row 1"},
        {"GET", "/api/v1/events/stream", 200, "row 1"},
        {"POST", "/api/v1/stream", 200, "<html>index</html>"},
        {"POST", "/api/v1/query", 200, "row 2"},
        {"GET", "/api/v1/status", 200, "row 3"},
        {"GET", "/api/v1/status?x=1", 200, "row 5"},
        {"PUT", "/api/v1/query", 200, "row 5"},
        {"POST", "/api/v1/status", 200, "row 5"},
        {"GET", "/api/v1/entities/5/history", 200, "row 9"},
        {"GET", "/api/v1/entities/5", 200, "<html>index</html>"},
        {"GET", "/api/v1/patterns/historical", 200, "row 11"},
        {"POST", "/api/v1/patterns/historical", 200, "row 12"},
        {"DELETE", "/api/v1/feedback", 405, R"({"status":"error","message":"POST required for feedback"})"},
        {"GET", "/api/v1/storage/x", 200, "row 15"},
        {"GET", "/api/v1/store/export", 200, "row 16"},
        {"GET", "/api/v1/briefing/end-of-day", 200, "row 18"},
        {"GET", "/api/v1/briefing", 200, "row 19"},
        {"GET", "/api/v1/timeline/search?q=x", 200, "row 20"},
        {"POST", "/api/v1/ask", 200, "row 27"},
        {"GET", "/api/v1/ask?q=x", 200, "row 28"},
        {"DELETE", "/api/v1/ask", 200, "<html>index</html>"},
        {"GET", "/api/v1/ripple/trace", 200, "row 29"},
        {"GET", "/api/v1/explain/feedback", 405, R"({"status":"error","message":"POST required for explain feedback"})"},
        {"GET", "/api/v1/explain?id=1", 200, "row 31"},
        {"GET", "/api/v1/insights/ranked", 200, "row 33"},
        {"GET", "/api/v1/insights", 200, "row 34"},
        {"GET", "/api/v1/health/engines", 200, "row 35"},
        {"POST", "/api/v1/goals/alignment", 200, "row 36"},
        {"GET", "/api/v1/knowledge/3", 200, "row 39"},
        {"GET", "/api/v1/auth/token", 200, "<html>index</html>"},
    };
    // Each case goes through the full handle_request path. The trace names the method and path, so
    // a failing row is identified in the output.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        WebResponse r = handler.handle_request(request(c.method, c.path));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(Router, RowsWithoutHandlersFallThroughToTheIndex) {
    // Every row has its handler in a built handler; an emptied row lets its
    // paths reach the static files.
    for (std::size_t row : {2u, 4u, 5u, 7u, 13u}) handler.set_route(row, {});
    // Without record_every_row the built handler's own rows answer. With these rows emptied, each
    // of these paths gets the static index as text/html instead of a 404.
    for (const char* path : {"/api/v1/status", "/api/v1/blockers", "/api/v1/graph", "/api/v1/feedback"}) {
        SCOPED_TRACE(path);
        WebResponse r = handler.handle_request(request("GET", path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "text/html");
    }
    // Row index 0 is not emptied, so the stream path is still served by its built handler as an
    // event stream.
    WebResponse stream = handler.handle_request(request("GET", "/api/v1/stream"));
    EXPECT_TRUE(stream.is_stream);
    EXPECT_EQ(stream.content_type, "text/event-stream");
    // The stream response leaves nothing waiting in the handler's stream queue.
    EXPECT_EQ(handler.stream_queue_size(), 0u);
}

// The preflight comes from a client that is not the owner and carries no token, yet still gets
// 204. Preflights are answered before the auth check.
TEST_F(Router, PreflightAndUpgrade) {
    WebResponse r = handler.handle_request(request("OPTIONS", "/api/v1/anything", false));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    // The fixture never sets a listening port or a configured origin, so the origin named here is
    // the one the handler starts with.
    EXPECT_EQ(r.headers.at("Access-Control-Allow-Origin"), "http://127.0.0.1:9477");
    EXPECT_EQ(r.headers.at("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(r.headers.at("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Velmor-Token");
    EXPECT_EQ(r.headers.at("Access-Control-Max-Age"), "86400");

    // Any path with an Upgrade: websocket header is refused with 426 before routing.
    WebRequest up = request("GET", "/chat");
    up.headers["Upgrade"] = "websocket";
    r = handler.handle_request(up);
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(r.body, "WebSocket upgrade not supported yet\n");
}

// The Host check runs before auth and routing. The table pins which values pass: no header,
// loopback names with or without a port, and bracketed forms. A plain foreign name, a name that
// merely starts with localhost, and an empty value are refused.
TEST_F(Router, HostCheckOnEveryRequest) {
    const char* const forbidden = R"({"status":"error","message":"forbidden host"})";
    struct Case {
        const char* host;  // nullptr: no Host header
        bool passes;
    } cases[] = {
        {nullptr, true},          {"localhost:9477", true},   {"127.0.0.1", true},
        {"[::1]:9477", true},     {"[::1", true},             {"evil.example", false},
        {"localhost.evil", false}, {"[::1].evil:80", true},   {"", false},
    };
    // Both bypass settings are tried to show the Host verdict does not depend on the localhost
    // bypass.
    for (bool bypass : {true, false}) {
        handler.auth_localhost_bypass = bypass;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.host ? c.host : "(none)") + (bypass ? " bypass" : " no bypass"));
            WebRequest r = request("GET", "/api/v1/x");
            // A valid token keeps auth out of the outcome. A passing host then reaches the index
            // through fall-through and gets 200.
            r.headers["X-Velmor-Token"] = kToken;
            if (c.host) r.headers["Host"] = c.host;
            WebResponse out = handler.handle_request(r);
            if (c.passes) {
                EXPECT_EQ(out.status, 200);
            } else {
                EXPECT_EQ(out.status, 403);
                EXPECT_EQ(out.body, forbidden);
                EXPECT_EQ(out.content_type, "application/json");
            }
        }
    }
}

// Only the daemon's own origin (the three loopback names on the port it
// listens on) and the configured one are let in as local: a page on any other
// loopback port is some local user's, and needs the token in a header for every
// API request, reading ones included.
TEST_F(Router, OriginsOtherThanOwnAndConfiguredNeedTheHeaderToken) {
    // With rows recorded, requests that pass all the checks reach a row; only the 403 from the
    // origin check is tested here.
    record_every_row();
    handler.set_listening_port(9480);
    handler.cors_origin = "http://ui.example:8080";
    // The origin comparison is exact text. For example, https on the right port, a leading zero
    // (09480) and an extra digit (94800) are all foreign.
    const char* const rejected = R"({"status":"error","message":"cross-origin request rejected"})";
    struct Case {
        const char* method;
        const char* path;
        const char* origin;  // nullptr: none
        const char* auth_header;
        bool passes;
    } cases[] = {
        {"POST", "/api/v1/query", "http://evil.example", nullptr, false},
        {"POST", "/api/v1/query", "http://localhost.evil", nullptr, false},
        {"POST", "/api/v1/query", "http://localhost:9480.evil", nullptr, false},
        {"POST", "/api/v1/query", "null", nullptr, false},
        {"POST", "/api/v1/query", "https://localhost:9480", nullptr, false},
        {"DELETE", "/api/v1/query", "http://evil.example", nullptr, false},
        // Other loopback ports, and the old fixed default, are someone else's pages.
        {"POST", "/api/v1/query", "http://localhost:8000", nullptr, false},
        {"POST", "/api/v1/query", "http://127.0.0.1:9477", nullptr, false},
        {"POST", "/api/v1/query", "http://127.0.0.1", nullptr, false},
        {"POST", "/api/v1/query", "http://[::1]:1", nullptr, false},
        {"POST", "/api/v1/query", "http://127.0.0.1:09480", nullptr, false},
        {"POST", "/api/v1/query", "http://127.0.0.1:94800", nullptr, false},
        {"GET", "/api/v1/query", "http://evil.example", nullptr, false},
        {"GET", "/api/v1/data/export", "http://localhost:8000", nullptr, false},
        {"HEAD", "/api/v1/graph", "http://localhost:8000", nullptr, false},
        {"GET", "/api/v1/stream", "http://127.0.0.1:8000", nullptr, false},
        {"POST", "/index.html", "http://localhost:8000", nullptr, false},
        // The daemon's own origin, the configured one, and no origin at all.
        {"POST", "/api/v1/query", "http://localhost:9480", nullptr, true},
        {"POST", "/api/v1/query", "http://127.0.0.1:9480", nullptr, true},
        {"POST", "/api/v1/query", "http://[::1]:9480", nullptr, true},
        {"GET", "/api/v1/data/export", "http://localhost:9480", nullptr, true},
        {"POST", "/api/v1/query", "http://ui.example:8080", nullptr, true},
        {"GET", "/api/v1/query", "http://ui.example:8080", nullptr, true},
        {"POST", "/api/v1/query", nullptr, nullptr, true},
        {"GET", "/api/v1/data/export", nullptr, nullptr, true},
        // The token in a header no page of another origin can send.
        {"POST", "/api/v1/query", "http://evil.example", "X-Velmor-Token", true},
        {"GET", "/api/v1/data/export", "http://localhost:8000", "Authorization", true},
        // Files of the web root are no one's data.
        {"GET", "/index.html", "http://localhost:8000", nullptr, true},
        {"HEAD", "/index.html", "http://evil.example", nullptr, true},
    };
    // Each case sets only what its row names. A missing Origin header is treated like the daemon's
    // own origin.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.origin ? c.origin : "(none)"));
        WebRequest r = request(c.method, c.path);
        if (c.origin) r.headers["Origin"] = c.origin;
        if (c.auth_header) {
            // The Authorization header needs the "Bearer " prefix before the token; the custom
            // header carries the token bare.
            r.headers[c.auth_header] = std::string(c.auth_header) == "Authorization" ? "Bearer " + kToken : kToken;
        }
        WebResponse out = handler.handle_request(r);
        if (c.passes) {
            // Passing cases only need to avoid 403; they may still get another status from the row
            // or from the static files.
            EXPECT_NE(out.status, 403);
        } else {
            EXPECT_EQ(out.status, 403);
            EXPECT_EQ(out.body, rejected);
        }
    }
    // The query-string token is no defence against a page: it can put it in a URL.
    for (const char* method : {"POST", "GET"}) {
        // The token in the query string does not turn a foreign origin into an allowed one, for
        // reads or for writes.
        WebRequest r = request(method, "/api/v1/query?token=" + kToken);
        r.headers["Origin"] = "http://localhost:8000";
        EXPECT_EQ(handler.handle_request(r).status, 403) << method;
    }
}

// A page of another origin that does hold the token is still no local client:
// it is counted by the rate limit like any client that is not exempt.
TEST_F(Router, AForeignPageWithTheTokenIsRateLimited) {
    // The default bypass lets the owner through without a token, so own shows the owner is exempt
    // from counting while foreign is counted.
    record_every_row();
    WebRequest own = request("GET", "/api/v1/graph");
    WebRequest foreign = own;
    foreign.headers["Origin"] = "http://localhost:8000";
    foreign.headers["X-Velmor-Token"] = kToken;
    // Exactly kRateLimit requests fit in one window; the next one is the first 429.
    for (int i = 0; i < WebHandler::kRateLimit; ++i) ASSERT_EQ(handler.handle_request(foreign).status, 200) << i;
    EXPECT_EQ(handler.handle_request(foreign).status, 429);
    // The owner is still answered after the foreign page is cut off, so the two are counted apart.
    EXPECT_EQ(handler.handle_request(own).status, 200);
}

// Access-Control-Allow-Origin names the daemon's own origin or the configured
// one; a request's Origin is named back only when it is one of those.
TEST_F(Router, AllowedOriginNeverNamesAForeignPage) {
    // Every case below is checked against port 9480, so own origins end in :9480.
    handler.set_listening_port(9480);
    struct Case {
        const char* configured;
        const char* origin;  // nullptr: none
        const char* allowed;
    } cases[] = {
        {"", nullptr, "http://127.0.0.1:9480"},
        {"", "http://localhost:9480", "http://localhost:9480"},
        {"", "http://[::1]:9480", "http://[::1]:9480"},
        {"", "http://localhost:8000", "http://127.0.0.1:9480"},
        {"", "http://127.0.0.1:9477", "http://127.0.0.1:9480"},
        {"http://127.0.0.1:9477", "http://127.0.0.1:9477", "http://127.0.0.1:9477"},
        {"http://127.0.0.1:9477", "http://localhost:8000", "http://127.0.0.1:9477"},
        {"http://127.0.0.1:9477", "http://127.0.0.1:9480", "http://127.0.0.1:9480"},
        {"http://ui.example", nullptr, "http://ui.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + (c.origin ? c.origin : "(none)"));
        handler.cors_origin = c.configured;
        // An OPTIONS request is used so the full response carries the Access-Control headers,
        // letting the helper and the router be compared.
        WebRequest r = request("OPTIONS", "/api/v1/privacy/config");
        if (c.origin) r.headers["Origin"] = c.origin;
        // allowed_origin and the header that handle_request sends must agree for every case.
        EXPECT_EQ(handler.allowed_origin(r), c.allowed);
        EXPECT_EQ(handler.handle_request(r).headers.at("Access-Control-Allow-Origin"), c.allowed);
    }
    // Port 80 is the one a browser leaves out of the origin.
    handler.cors_origin.clear();
    handler.set_listening_port(80);
    WebRequest r = request("GET", "/api/v1/graph");
    EXPECT_EQ(handler.allowed_origin(r), "http://127.0.0.1");
    r.headers["Origin"] = "http://localhost";
    EXPECT_FALSE(handler.origin_is_foreign(r));
    r.headers["Origin"] = "http://localhost:8080";
    EXPECT_TRUE(handler.origin_is_foreign(r));
}

TEST_F(Router, TokenChecks) {
    record_every_row();
    // With the bypass off, even the owner's loopback client has to present the token, so every
    // case is decided by the token alone.
    handler.auth_localhost_bypass = false;
    std::string off_by_one = kToken;
    // The token ends in 'f', so this copy differs only in its last character.
    off_by_one.back() = 'e';
    struct Case {
        const char* name;
        std::string path;
        const char* header;
        std::string value;
        bool passes;
    } cases[] = {
        {"no token", "/api/v1/graph", nullptr, "", false},
        {"lower-case header name", "/api/v1/graph", "x-velmor-token", kToken, true},
        {"one byte off", "/api/v1/graph", "X-Velmor-Token", off_by_one, false},
        {"shorter", "/api/v1/graph", "X-Velmor-Token", kToken.substr(0, 31), false},
        {"longer", "/api/v1/graph", "X-Velmor-Token", kToken + "0", false},
        {"header", "/api/v1/graph", "X-Velmor-Token", kToken, true},
        {"bearer", "/api/v1/graph", "Authorization", "Bearer " + kToken, true},
        {"lower-case bearer", "/api/v1/graph", "Authorization", "bearer " + kToken, false},
        {"query string", "/api/v1/graph?token=" + kToken, nullptr, "", true},
        {"query string later", "/api/v1/graph?a=1&token=" + kToken + "&b=2", nullptr, "", true},
        {"query string, bad", "/api/v1/graph?token=" + off_by_one, nullptr, "", false},
        {"name ending in token", "/api/v1/graph?mytoken=" + kToken, nullptr, "", false},
        {"name containing token", "/api/v1/graph?a=1&x_token=" + kToken + "&b=2", nullptr, "", false},
        {"token inside a value", "/api/v1/graph?q=token=" + kToken, nullptr, "", false},
        {"token in the path", "/api/v1/graph/token=" + kToken, nullptr, "", false},
        {"first token parameter counts", "/api/v1/graph?token=x&token=" + kToken, nullptr, "", false},
        {"stream by query string", "/api/v1/stream?token=" + kToken, nullptr, "", true},
    };
    // Each case sends a GET with at most one extra header. Passing cases reach a recorded row
    // (200); failing ones get the fixed 401 JSON body.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequest r = request("GET", c.path);
        if (c.header) r.headers[c.header] = c.value;
        WebResponse out = handler.handle_request(r);
        if (c.passes) {
            EXPECT_EQ(out.status, 200);
        } else {
            EXPECT_EQ(out.status, 401);
            EXPECT_EQ(out.body, R"({"status":"error","message":"unauthorized"})");
        }
    }
    // Outside /api/ nothing is asked for.
    EXPECT_EQ(handler.handle_request(request("GET", "/index.html")).status, 200);
}

TEST_F(Router, BypassNeedsALoopbackClientOfTheDaemonsUser) {
    record_every_row();
    // The bypass needs both client_is_owner and a loopback address; dropping either one leads to
    // 401 without a token.
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/graph", true)).status, 200);
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/graph", false)).status, 401);
    WebRequest far = request("GET", "/api/v1/graph", true);
    // The owner flag is still true here; the non-loopback address alone removes the bypass.
    far.client_ip = "10.0.0.5";
    EXPECT_EQ(handler.handle_request(far).status, 401);

    // check_auth_strict ignores the bypass: an owner with no token still fails.
    EXPECT_FALSE(handler.check_auth_strict(request("GET", "/api/v1/graph", true)));
    handler.api_token.clear();
    EXPECT_TRUE(handler.check_auth(request("GET", "/api/v1/graph", false)));
    WebRequest with_header = request("GET", "/x", false);
    with_header.headers["X-Velmor-Token"] = "";
    EXPECT_FALSE(handler.check_auth_strict(with_header));
}

// The non-owner client with a valid token is counted. It is allowed 60 requests per window before
// getting 429.
TEST_F(Router, RateLimitWindow) {
    record_every_row();
    WebRequest r = request("GET", "/api/v1/graph", false);
    r.headers["X-Velmor-Token"] = kToken;
    for (int i = 0; i < 60; ++i) ASSERT_EQ(handler.handle_request(r).status, 200) << i;
    WebResponse over = handler.handle_request(r);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body, R"({"status":"error","message":"rate limit exceeded"})");
    // Retry-After and X-RateLimit-Reset both give the full 60-second window, and no requests are
    // left.
    EXPECT_EQ(over.headers.at("Retry-After"), "60");
    EXPECT_EQ(over.headers.at("X-RateLimit-Remaining"), "0");
    EXPECT_EQ(over.headers.at("X-RateLimit-Reset"), "60");

    // A window covers its first 60 s inclusive, so only a further 1 ns starts a new one.
    clock.advance_ns(60'000'000'000ULL);  // exactly 60 s: still the same window
    EXPECT_EQ(handler.handle_request(r).status, 429);
    clock.advance_ns(1);
    // check_rate_limit counts the request and returns how many are left. The first request of the
    // new window leaves 59, the next 58.
    EXPECT_EQ(handler.check_rate_limit(r), 59);
    EXPECT_EQ(handler.check_rate_limit(r), 58);

    // Outside /api/ nothing is counted; the daemon's own loopback client is exempt
    // only while the bypass is on.
    EXPECT_EQ(handler.check_rate_limit(request("GET", "/index.html", false)), -1);
    // The bare /api/ prefix is counted, and it shares r's key, so the count continues from 58 to
    // 57.
    EXPECT_EQ(handler.check_rate_limit(request("GET", "/api/", false)), 57);  // same client, same window
    // The owner on loopback with the bypass on is exempt and returns -1.
    EXPECT_EQ(handler.check_rate_limit(request("GET", "/api/v1/x", true)), -1);
    handler.auth_localhost_bypass = false;
    WebRequest own = request("GET", "/api/v1/x", true);
    own.client_ip = "127.0.0.2";
    // With the bypass off, the owner is counted. Its different address gets a fresh window,
    // leaving 59.
    EXPECT_EQ(handler.check_rate_limit(own), 59);
}

TEST_F(Router, RateTableDropsEndedWindowsWhenLarge) {
    WebRequest live = request("GET", "/api/v1/x", false);
    live.client_ip = "10.9.9.9";
    // 1100 distinct loopback addresses are generated as 127.0.(i/256).(i%256), giving one table
    // entry each.
    for (int i = 0; i < 1100; ++i) {
        WebRequest r = request("GET", "/api/v1/x", false);
        r.client_ip = "127.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        handler.check_rate_limit(r);
    }
    EXPECT_EQ(handler.rate_table_size(), 1100u);
    // 61 s later every one of those windows has ended.
    clock.advance_ns(61'000'000'000ULL);
    handler.check_rate_limit(live);  // starts its window now
    handler.check_rate_limit(live);
    // Counting live with the table this large drops every ended window, leaving only live's own
    // entry.
    EXPECT_EQ(handler.rate_table_size(), 1u);
    for (int i = 0; i < 1100; ++i) {
        WebRequest r = request("GET", "/api/v1/x", false);
        r.client_ip = "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        handler.check_rate_limit(r);
    }
    // These 1100 new windows opened within live's window, so none of them has ended and none is
    // dropped.
    EXPECT_EQ(handler.rate_table_size(), 1101u);  // every window still live
    // This is live's third request in its window, so 57 are left.
    EXPECT_EQ(handler.check_rate_limit(live), 57);
}

TEST_F(Router, LoopbackClientsAreCountedByTheirUser) {
    record_every_row();
    // With the bypass off, the owner is no longer exempt, so every loopback request here is
    // counted under its peer uid.
    handler.auth_localhost_bypass = false;
    auto as_user = [](std::optional<uid_t> uid) {
        WebRequest r = request("GET", "/api/v1/x", false);
        r.headers["X-Velmor-Token"] = kToken;
        r.peer_uid = uid;
        return r;
    };
    // uid 65534 uses up its 60 requests; the 61st gets 429.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(handler.handle_request(as_user(65534)).status, 200) << i;
    EXPECT_EQ(handler.handle_request(as_user(65534)).status, 429);
    // Same address, another user: a window of its own.
    EXPECT_EQ(handler.check_rate_limit(as_user(0)), 59);
    EXPECT_EQ(handler.check_rate_limit(as_user(1000)), 59);
    // No user known: the address is the key.
    EXPECT_EQ(handler.check_rate_limit(as_user(std::nullopt)), 59);
    // A remote address is counted by address whatever its uid says.
    WebRequest far = as_user(1000);
    far.client_ip = "10.0.0.5";
    EXPECT_EQ(handler.check_rate_limit(far), 59);
    // The five keys are uids 65534, 0 and 1000, the loopback address for the request without a
    // uid, and 10.0.0.5.
    EXPECT_EQ(handler.rate_table_size(), 5u);
}

TEST_F(Router, RateTableDropsOldestWindowsFirst) {
    auto from = [](const std::string& ip) {
        WebRequest r = request("GET", "/api/v1/x", false);
        r.client_ip = ip;
        return r;
    };
    // 1024 distinct addresses each open a window at the same instant.
    for (int i = 0; i < 1024; ++i) handler.check_rate_limit(from("127.2." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    // Every window has ended; the first client opens a new one, now the newest.
    clock.advance_ns(61'000'000'000ULL);
    // The first address's window has ended, so its entry restarts as the newest window, with 59
    // left.
    EXPECT_EQ(handler.check_rate_limit(from("127.2.0.0")), 59);
    clock.advance_ns(1'000'000'000ULL);
    EXPECT_EQ(handler.check_rate_limit(from("10.1.1.1")), 59);  // drops the 1023 ended windows only
    EXPECT_EQ(handler.rate_table_size(), 2u);
    // The surviving entry keeps its count, so its second request leaves 58.
    EXPECT_EQ(handler.check_rate_limit(from("127.2.0.0")), 58);
}

TEST_F(Router, HeadChecksComeBeforeTheBody) {
    record_every_row();
    // With the bypass off, a POST without a token is refused by admit before any body is read.
    handler.auth_localhost_bypass = false;
    // Refused on the head alone.
    EXPECT_EQ(handler.admit(request("POST", "/api/v1/query"))->status, 401);
    WebRequest evil = request("POST", "/api/v1/query");
    // Header names are matched without regard to case, so a lower-case host header is still
    // checked.
    evil.headers["host"] = "evil.example";
    EXPECT_EQ(handler.admit(evil)->status, 403);
    WebRequest signed_in = request("POST", "/api/v1/query");
    signed_in.headers["x-velmor-token"] = kToken;
    EXPECT_FALSE(handler.admit(signed_in).has_value());
    // The token route is admitted without a token, as TokenRoute below relies on.
    EXPECT_FALSE(handler.admit(request("POST", "/api/v1/auth/token")).has_value());

    struct Case {
        const char* method;
        const char* path;
        bool body;
    } cases[] = {
        {"POST", "/api/v1/query", true},    {"PUT", "/api/v1/query", false},  {"POST", "/api/v1/ask", true},
        {"GET", "/api/v1/ask?q=x", false},  {"POST", "/api/v1/replay", true}, {"GET", "/api/v1/graph", false},
        {"POST", "/api/v1/privacy/x", true}, {"GET", "/api/v1/feedback", false},
        {"POST", "/api/v1/auth/token", false}, {"POST", "/index.html", false}, {"POST", "/api/v1/decisions/1/evaluate", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // takes_body is true only for a method and path whose row reads a body. PUT on query, GET
        // rows, the token route and static files take no body.
        EXPECT_EQ(handler.takes_body(request(c.method, c.path)), c.body);
    }
    // A row without a handler reads nothing either.
    handler.set_route(1, {});
    EXPECT_FALSE(handler.takes_body(request("POST", "/api/v1/query")));
}

TEST_F(Router, TokenRoute) {
    // The bypass is off, yet the owner still gets a token. This route checks for an owner on
    // loopback itself instead of asking for a token.
    handler.auth_localhost_bypass = false;
    WebResponse r = handler.handle_request(request("POST", "/api/v1/auth/token"));
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    // The reply holds the new token twice: once as the token field and once inside the config line
    // for the user. Each copy is 32 lowercase hex digits.
    ASSERT_TRUE(std::regex_match(r.body, m,
                                 std::regex(R"re(\{"status":"ok","token":"([0-9a-f]{32})","message":"Add this to your config: api_token=([0-9a-f]{32})"\})re")))
        << r.body;
    EXPECT_EQ(m[1], m[2]);
    // The handler's own token stays the same; the new one is only offered for the config.
    EXPECT_EQ(handler.api_token, kToken);  // nothing put in force
    // Each call makes a new token, so two replies differ.
    EXPECT_NE(handler.handle_request(request("POST", "/api/v1/auth/token")).body, r.body);

    const char* const refused = R"({"status":"error","message":"token endpoint is localhost-only"})";
    // A non-owner on loopback gets the same refusal body as a remote client.
    EXPECT_EQ(handler.handle_request(request("POST", "/api/v1/auth/token", false)).body, refused);
    WebRequest far = request("POST", "/api/v1/auth/token");
    far.client_ip = "192.168.1.2";
    WebResponse f = handler.handle_request(far);
    EXPECT_EQ(f.status, 403);
    EXPECT_EQ(f.body, refused);
}

}  // namespace
}  // namespace velmor::web
