// The storage door through the whole router: the tiers' figures, compaction
// that really moves the old warm hours to the archive, the knowledge store's
// export bytes, the import's method, token and parse rules, a handler without
// a store or engine, and the paths the door does not serve.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "graph/graph_fixture.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "storage/storage_engine.h"
#include "support/disk_faults.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

constexpr const char* kStorageToken = "s3cret-token";

class StorageRoutes : public ::testing::Test {
protected:
    // Sets the manual clock to a fixed instant so the tests can place edges a whole number of
    // hours before "now". It then points the handler at the fixture's empty store, which the
    // export and import routes read and write.
    StorageRoutes() {
        clock.set_now_ns(1'700'000'000'000'000'000ULL);
        handler.knowledge_store = &store;
    }

    static WebRequest request(std::string method, std::string path, std::string body = {}) {
        return velmor::testing::local_request(std::move(method), std::move(path), std::move(body));
    }
    // Passes the shared token in the X-Velmor-Token header, one of the two header forms the import
    // route accepts.
    static WebRequest with_token(WebRequest r) {
        r.headers["X-Velmor-Token"] = kStorageToken;
        return r;
    }

    // Member order matters because members are built in declaration order: the store needs the
    // clock, and the handler needs the temp directory path. The handler is given null for all ten
    // pointers and gets only the directory and the token.
    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock;
    intelligence::KnowledgeStore store{clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), kStorageToken};
};

TEST_F(StorageRoutes, ExportOfAnEmptyStoreIsTheStoresOwnDocument) {
    // Both the store and storage prefixes serve export, and a query string does not change the
    // route or the bytes returned.
    for (const char* path : {"/api/v1/store/export", "/api/v1/storage/export", "/api/v1/store/export?pretty=1"}) {
        SCOPED_TRACE(path);
        for (const char* method : {"GET", "POST"}) {
            WebResponse r = handler.handle_request(request(method, path));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, "{\"version\":1,\"item_count\":0,\"items\":[]}");
        }
    }
}

// Only the header cases import anything. The query token, no token and a token differing only in
// letter case are all refused the same way.
TEST_F(StorageRoutes, ImportNeedsPostAndTheTokenInAHeader) {
    const std::string body = R"({"items":[{"subject":"make","predicate":"spawned","object":"cc1plus"}]})";
    WebRequest bearer = request("POST", "/api/v1/store/import", body);
    bearer.headers["Authorization"] = std::string("Bearer ").append(kStorageToken);
    struct Case {
        const char* name;
        WebRequest request;
        int status;
        std::string body;
    } cases[] = {
        {"GET", with_token(request("GET", "/api/v1/store/import")), 405,
         "{\"status\":\"error\",\"message\":\"POST required for import\"}"},
        {"local client without a token", request("POST", "/api/v1/store/import", body), 200,
         "{\"status\":\"error\",\"message\":\"token required for store import\"}"},
        {"token only in the query string", request("POST", std::string("/api/v1/store/import?token=").append(kStorageToken), body),
         200, "{\"status\":\"error\",\"message\":\"token required for store import\"}"},
        {"wrong token", [&] {
             WebRequest r = request("POST", "/api/v1/store/import", body);
             // The last letter is upper case, so this proves the token check is case-sensitive.
             r.headers["X-Velmor-Token"] = "s3cret-tokeN";
             return r;
         }(), 200, "{\"status\":\"error\",\"message\":\"token required for store import\"}"},
        {"not JSON", with_token(request("POST", "/api/v1/store/import", "{\"items\":[")), 200,
         "{\"status\":\"ok\",\"imported\":0}"},
        {"header token", with_token(request("POST", "/api/v1/store/import", body)), 200,
         "{\"status\":\"ok\",\"imported\":1}"},
        {"bearer token", bearer, 200, "{\"status\":\"ok\",\"imported\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebResponse r = handler.handle_request(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    // The header and bearer cases each import the same triple, giving 1 + 1 = 2 items. A repeated
    // triple therefore counts as a new item.
    EXPECT_EQ(store.get_item_count(), 2u) << "only the two accepted imports stored anything";
    // The route's body must match export_json byte for byte, with no wrapping envelope.
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/store/export")).body, store.export_json());
}

TEST_F(StorageRoutes, WithoutAStoreAndOnOtherPaths) {
    // With no store, the routes still answer 200 with "ok" and carry the error in the body.
    handler.knowledge_store = nullptr;
    const std::string none = "{\"status\":\"ok\",\"error\":\"knowledge_store not initialized\"}";
    const std::string unknown = "{\"status\":\"ok\",\"error\":\"unknown endpoint\"}";
    struct Case {
        WebRequest request;
        std::string body;
    } cases[] = {
        {request("GET", "/api/v1/store/export"), none},
        {request("GET", "/api/v1/storage/export"), none},
        {with_token(request("POST", "/api/v1/store/import", "{\"items\":[]}")), none},
        {request("GET", "/api/v1/store"), unknown},
        {request("GET", "/api/v1/storage"), unknown},
        {with_token(request("POST", "/api/v1/storage/import", "{\"items\":[]}")), unknown},
        {request("GET", "/api/v1/store/export/more"), unknown},
    };
    // The bare prefixes, a deeper path and import under the storage prefix fall through to unknown
    // endpoint. Export, by contrast, is served under both prefixes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.path);
        WebResponse r = handler.handle_request(c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(StorageRoutes, StatsAndCompactionOverARealEngine) {
    // One hour in nanoseconds. With now = 1.7e18, now / kHourNs = 472222, and three hours earlier
    // gives 472219.
    constexpr std::uint64_t kHourNs = 3'600'000'000'000ULL;
    storage::StorageEngine engine(dir.file("storage"), clock);
    // Two warm hours: one three hours old (due for the archive), one current.
    engine.warm->append_edge(velmor::testing::make_edge(1, 2, EdgeType::BLOCKS, 1, clock.now_ns() - 3 * kHourNs));
    engine.warm->append_edge(velmor::testing::make_edge(1, 2, EdgeType::BLOCKS, 2, clock.now_ns()));
    // The segment name comes from the hour index, so the older edge lands in its own file,
    // separate from the current hour's.
    const std::string old_segment = engine.warm->segment_path((clock.now_ns() - 3 * kHourNs) / kHourNs);
    ASSERT_TRUE(std::filesystem::exists(old_segment));

    // Shared prefix for the stats body. The archive segment count is appended so the same string
    // checks the value both before and after compaction.
    const std::string stats = "{\"status\":\"ok\",\"stats\":{\"running\":false,\"warm_edges\":2,\"archive_segments\":";
    handler.storage_engine = &engine;
    // The query string is ignored, and no segment is archived yet.
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/storage/stats?x=1")).body, stats + "0}}");

    // Refused methods move nothing.
    for (const char* method : {"GET", "PUT"}) {
        WebResponse r = handler.handle_request(request(method, "/api/v1/storage/compact"));
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"POST required to compact storage\"}");
    }
    // The refused requests must leave the archive untouched.
    EXPECT_EQ(engine.get_archive_segment_count(), 0u);

    WebResponse r = handler.handle_request(request("POST", "/api/v1/storage/compact"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"compacted\":true,\"running\":false}");
    EXPECT_FALSE(std::filesystem::exists(old_segment)) << "the old hour left the warm tier";
    // Stats also answers POST. The old hour is now one archive segment while both edges are still
    // counted in warm_edges.
    EXPECT_EQ(handler.handle_request(request("POST", "/api/v1/storage/stats")).body, stats + "1}}");
    // A second pass finds nothing more to move.
    handler.handle_request(request("POST", "/api/v1/storage/compact"));
    // The count stays at 1. The current hour is not due for archiving, and the hour already moved
    // is not archived again.
    EXPECT_EQ(engine.get_archive_segment_count(), 1u);

    handler.storage_engine = nullptr;
    // Without an engine, stats is an empty object and compact still reports success. The method
    // check, however, still returns 405 for GET, and a trailing slash is not the stats route.
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/storage/stats")).body, "{\"status\":\"ok\",\"stats\":{}}");
    EXPECT_EQ(handler.handle_request(request("POST", "/api/v1/storage/compact")).body,
              "{\"status\":\"ok\",\"compacted\":true}");
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/storage/compact")).status, 405);
    EXPECT_EQ(handler.handle_request(request("GET", "/api/v1/storage/stats/")).body,
              "{\"status\":\"ok\",\"error\":\"unknown endpoint\"}");
}

// Simulates a full disk on the storage directory. The failure must surface as 507, keep the warm
// segment and create no archive segment.
TEST_F(StorageRoutes, ACompactionTheDiskCannotHoldIsAFailureAndTheHourStaysWarm) {
    constexpr std::uint64_t kHourNs = 3'600'000'000'000ULL;
    storage::StorageEngine engine(dir.file("storage"), clock);
    engine.warm->append_edge(velmor::testing::make_edge(1, 2, EdgeType::BLOCKS, 1, clock.now_ns() - 3 * kHourNs));
    const std::string old_segment = engine.warm->segment_path((clock.now_ns() - 3 * kHourNs) / kHourNs);
    handler.storage_engine = &engine;
    {
        // Failures apply only inside this block. The retry after it succeeds, which shows the
        // fault is lifted once the block ends.
        velmor::testing::DiskFaults disk;
        disk.fail(dir.file("storage"));
        WebResponse r = handler.handle_request(request("POST", "/api/v1/storage/compact"));
        // 507 is the HTTP status for insufficient storage, and the body carries the system's
        // no-space text.
        EXPECT_EQ(r.status, 507);
        EXPECT_EQ(r.body,
                  "{\"status\":\"error\",\"message\":\"compaction not saved: the archive could not be written "
                  "(No space left on device)\"}");
        EXPECT_TRUE(std::filesystem::exists(old_segment)) << "the hour stays where it was";
        EXPECT_EQ(engine.get_archive_segment_count(), 0u);
    }
    // The hour that stayed warm can still be compacted once the disk accepts writes.
    WebResponse r = handler.handle_request(request("POST", "/api/v1/storage/compact"));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(std::filesystem::exists(old_segment));
    EXPECT_EQ(engine.get_archive_segment_count(), 1u);
}

}  // namespace
}  // namespace velmor::web
