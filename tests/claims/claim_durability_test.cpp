// Claims across restarts and failing storage: what the log holds comes back
// once, and a claim file goes only once its claim is synced.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "support/tmpfs_mount.h"
#include "claims/claim_files.h"
#include "ingestion_fixture.h"
#include "platform/exe_path.h"
#include "wal/wal_format.h"

namespace velmor {
namespace {

using testing::IngestionRig;
using testing::wait_until;
namespace fs = std::filesystem;

std::string own_exe() { return platform::exe_path(::getpid()).value_or(""); }

// What a listed claim is shown as, its id as the log keeps it.
using Shown = std::tuple<std::string, std::string, std::uint64_t, ClaimStatus>;

std::vector<Shown> shown(const AgentIngestionService& service) {
    std::vector<Shown> out;
    for (const AgentClaim& c : service.query_claims("", 0, ""))
        out.emplace_back(c.claim_id.substr(0, wal::kClaimIdBytes), c.agent_session_id, c.reported_at_ns, c.status);
    return out;
}

using testing::logged_claim_ids;

// Submits claims over the socket door and waits until the worker has them.
void submit(IngestionRig& r, int count, const std::string& session) {
    const std::uint64_t before = r.service->processed_claims();
    std::string error;
    for (int i = 0; i < count; ++i) {
        AgentClaim c;
        c.agent_id = "agent";
        c.agent_session_id = session;
        c.claim_type = ClaimType::COMMAND_EXEC;
        c.claimed_action.argv = "make " + std::to_string(i);
        c.reported_at_ns = r.clock.now_ns() + static_cast<std::uint64_t>(i);
        ASSERT_NE(r.service->submit_claim(c, r.self(), error), "") << error;
    }
    r.service->start();
    ASSERT_TRUE(wait_until([&] { return r.service->processed_claims() == before + static_cast<std::uint64_t>(count); },
                           std::chrono::seconds(30)));
    r.service->stop();
}

// Every way the files beside the log can stand at a start, whatever the
// earlier runs did and wherever a crash stopped them: the claims come back in
// their order, each once.
TEST(ClaimRestart, EveryGenerationLayoutGivesTheListedClaimsBackOnce) {
    struct Case {
        const char* what;
        std::uint64_t max_bytes;  // small: the log rotates while claims arrive
        std::function<void(IngestionRig&)> between;
    } cases[] = {
        {"plain restart", wal::kDefaultMaxBytes, [](IngestionRig&) {}},
        {"reset", wal::kDefaultMaxBytes, [](IngestionRig& r) { r.log->start_fresh_after_snapshot(); }},
        {"reset twice", wal::kDefaultMaxBytes,
         [](IngestionRig& r) {
             r.log->start_fresh_after_snapshot();
             r.log->start_fresh_after_snapshot();
         }},
        // A crash after the reset moved the log aside and before the new one
        // was made: only the generation moved aside is left.
        {"reset cut short", wal::kDefaultMaxBytes,
         [](IngestionRig& r) {
             r.log->start_fresh_after_snapshot();
             fs::remove(r.log->path());
         }},
        {"rotations", 2048, [](IngestionRig&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IngestionRig r;
        wal::WalOptions small;
        small.max_bytes = c.max_bytes;
        r.restart({own_exe()}, {}, std::move(small));
        submit(r, 30, "first");
        // Every snapshot covers the log so far: rotation may replace ".1".
        r.log->note_snapshot_covers(r.log->snapshot_position());
        c.between(r);
        if (c.max_bytes < 4096) {
            EXPECT_TRUE(fs::exists(r.log->path() + wal::kRotatedSuffix));
        }
        const std::vector<Shown> first = shown(*r.service);

        r.restart({own_exe()});
        EXPECT_EQ(shown(*r.service), first);
        r.log->note_snapshot_covers(r.log->snapshot_position());
        r.log->start_fresh_after_snapshot();  // what a start with a snapshot does
        r.clock.advance_ns(1000);
        wal::WalOptions small_again;
        small_again.max_bytes = c.max_bytes;
        r.restart({own_exe()}, {}, std::move(small_again));
        submit(r, 20, "second");
        r.log->note_snapshot_covers(r.log->snapshot_position());
        c.between(r);
        const std::vector<Shown> both = shown(*r.service);
        ASSERT_EQ(both.size(), 50u);

        r.restart();
        EXPECT_EQ(shown(*r.service), both);
    }
}

TEST(ClaimRestart, RestoredListKeepsTheNewestInLogOrder) {
    IngestionRig r;
    r.restart();
    auto claim = [](std::size_t i) {
        AgentClaim c;
        c.claim_id = "id" + std::to_string(i);
        c.agent_id = "agent";
        return c;
    };
    // Five logged, then more listed than the list keeps (they push the five
    // out); the reset copies the listed ones after the five.
    for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(r.log->log_agent_claim(claim(i)));
    for (std::size_t i = 5; i < AgentIngestionService::kMaxListedClaims + 5; ++i) r.service->restore_claim(claim(i));
    r.log->start_fresh_after_snapshot();
    for (int start = 0; start < 2; ++start) {
        r.restart();
        auto listed = r.service->query_claims("", 0, "");
        ASSERT_EQ(listed.size(), AgentIngestionService::kMaxListedClaims);
        EXPECT_EQ(listed.front().claim_id, "id5");
        EXPECT_EQ(listed.back().claim_id, "id" + std::to_string(AgentIngestionService::kMaxListedClaims + 4));
        r.log->start_fresh_after_snapshot();
    }
}

// Logs written before claims were copied around generation changes: a
// version-1 log, and a framed log reset without copies. Their claims still
// come back, the corrupt one left out.
TEST(ClaimRestart, OlderLogsGiveTheirClaimsBack) {
    auto claim = [](const char* id) {
        AgentClaim c;
        c.claim_id = id;
        c.agent_id = "agent";
        return c;
    };
    {
        SCOPED_TRACE("version 1");
        IngestionRig r;
        const std::string path = r.dir.file("home/old.wal");
        std::string bytes;
        std::uint64_t seq = 0;
        for (const char* id : {"v1-a", "v1-bad", "v1-b"}) {
            const std::vector<std::uint8_t> payload = wal::encode_claim_record(claim(id));
            std::uint8_t header[wal::kV1RecordHeaderSize];
            wal::encode_v1_record_header(seq++, payload.data(), payload.size(), header);
            std::string record(reinterpret_cast<const char*>(header), sizeof header);
            record.append(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (std::string(id) == "v1-bad") record.back() ^= 1;  // its checksum no longer matches
            bytes += record;
        }
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_EQ(r.restart({}, path), 2u);
        auto listed = r.service->query_claims("", 0, "");
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].claim_id, "v1-a");
        EXPECT_EQ(listed[1].claim_id, "v1-b");
    }
    {
        SCOPED_TRACE("framed, reset without copies");
        IngestionRig r;
        ASSERT_TRUE(r.log->log_agent_claim(claim("before-reset")));
        r.log->start_fresh_after_snapshot();
        ASSERT_TRUE(r.log->log_agent_claim(claim("after-reset")));
        r.restart();
        auto listed = r.service->query_claims("", 0, "");
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].claim_id, "before-reset");
        EXPECT_EQ(listed[1].claim_id, "after-reset");
    }
}

// Writes to the log fail while the socket door still answers: a socket claim
// is kept in memory (its agent was answered), but reported not stored.
TEST(ClaimStorage, LogThatCannotBeWrittenReportsClaimsNotStored) {
    IngestionRig r;
    const std::string log_path = r.dir.file("home/linked.wal");
    fs::create_symlink(r.dir.file("home/elsewhere.wal"), log_path);
    r.restart({own_exe()}, log_path);
    AgentClaim c;
    c.agent_id = "a";
    EXPECT_FALSE(r.log->log_agent_claim(c));
    r.log->set_flush_mode(false);
    EXPECT_FALSE(r.log->log_agent_claim(c));
    ::testing::internal::CaptureStdout();
    submit(r, 3, "s");
    const std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.service->query_claims("", 0, "").size(), 3u);
    const std::string warn = "[AgentIngest] The log could not store 1 claim(s); socket claims are kept in memory only";
    EXPECT_NE(logs.find(warn), std::string::npos) << logs;
    EXPECT_EQ(logs.find("could not store"), logs.rfind("could not store")) << logs;  // once a minute
}

TEST(ClaimStorage, DeferredAndGroupedClaimsAreSyncedBeforeTheyAreReportedStored) {
    IngestionRig r;
    r.restart();
    AgentClaim c;
    c.agent_id = "a";
    c.claim_id = "deferred";
    r.log->set_flush_mode(false);
    ASSERT_TRUE(r.log->log_agent_claim(c));
    EXPECT_EQ(r.log->deferred_frames(), 0u);
    r.log->set_flush_mode(true);
    r.log->begin_group();
    c.claim_id = "grouped";
    ASSERT_TRUE(r.log->log_agent_claim(c));
    EXPECT_EQ(r.log->deferred_frames(), 0u);
    EXPECT_TRUE(r.log->commit_group());
    EXPECT_EQ(logged_claim_ids(r.log->path()), (std::map<std::string, int>{{"deferred", 1}, {"grouped", 1}}));
}

using velmor::testing::StateMount;
using velmor::testing::fill;

int files_in(const std::string& dir) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) ++n;
    return n;
}

// The state folder full, or read-only: no claim file is deleted while its
// claim cannot be stored; once the folder takes writes again, each is stored
// and then deleted, exactly once, and the failure was warned about once.
TEST(ClaimStorage, ClaimFilesStayUntilTheirClaimsCanBeLogged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the state folder";
    constexpr int kFiles = 20;
    struct Case {
        const char* what;
        bool read_only;
    } cases[] = {{"full", false}, {"read-only", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IngestionRig r;
        StateMount state(r.dir.file("state"), "size=1m");
        if (!state.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        const std::string log_path = r.dir.file("state/velmor.wal");
        if (c.read_only) {
            // A folder cannot turn read-only under a file open for writing, so
            // the log is opened on a read-only mount from the start.
            ASSERT_TRUE(state.set_read_only(true));
            r.restart({}, log_path);
        } else {
            r.restart({}, log_path);
            // tmpfs hands out whole pages: the log's last page is filled up
            // first with a claim of the right size, so no frame fits anywhere.
            AgentClaim pad;
            pad.agent_id = "pad";
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const std::size_t used = wal::kFileHeaderSize + wal::kFrameOverhead + wal::encode_claim_record(pad).size();
            pad.claimed_action.argv.assign(page - used - 4, 'p');
            ASSERT_TRUE(r.log->log_agent_claim(pad));
            ASSERT_EQ(fs::file_size(log_path), page - 4);
            fill(r.dir.file("state/filler"));
        }
        for (int i = 0; i < kFiles; ++i)
            r.drop("c" + std::to_string(i) + ".claim.json",
                   R"({"agent_id":"filer","agent_session_id":"f","claim_type":"FILE_READ","reported_at_ns":)" +
                       std::to_string(i) + "}");
        ::testing::internal::CaptureStdout();
        r.service->start();
        const bool passes = wait_until([&] { return r.service->scan_passes() >= 3; }, std::chrono::seconds(30));
        r.service->stop();
        const std::string logs = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(passes);
        EXPECT_EQ(files_in(r.claims_dir), kFiles);
        EXPECT_TRUE(r.service->query_claims("f", 0, "").empty());
        const std::string warn = "could not store";
        EXPECT_NE(logs.find(warn), std::string::npos) << logs;
        EXPECT_EQ(logs.find(warn), logs.rfind(warn)) << logs;

        if (c.read_only) {
            r.service.reset();
            r.log.reset();
            ASSERT_TRUE(state.set_read_only(false));
            r.restart({}, log_path);
        } else {
            fs::remove(r.dir.file("state/filler"));
            fs::remove(r.dir.file("state/filler.tail"));
        }
        r.service->start();
        ASSERT_TRUE(wait_until([&] { return files_in(r.claims_dir) == 0; }, std::chrono::seconds(60)));
        r.service->stop();
        EXPECT_EQ(r.service->query_claims("f", 0, "").size(), static_cast<std::size_t>(kFiles));
        auto logged = logged_claim_ids(log_path);
        logged.erase("");  // the page filler
        EXPECT_EQ(logged.size(), static_cast<std::size_t>(kFiles));
        for (const auto& [id, count] : logged) EXPECT_EQ(count, 1) << id;
    }
}

}  // namespace
}  // namespace velmor
