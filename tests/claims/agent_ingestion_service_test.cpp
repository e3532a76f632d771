// The agent ingestion service: both doors, the worker, the claim list and its
// limits, against real sockets, files, log and journal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "ingestion_fixture.h"
#include "platform/exe_path.h"
#include "wal/wal_format.h"

namespace velmor {
namespace {

using testing::IngestionRig;
using testing::wait_until;
namespace fs = std::filesystem;

// A connected pair of local stream sockets inside this process, so a peer lookup on either end
// names this process.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    // Both ends are closed when the case ends, so repeated cases do not leak descriptors.
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Lower-case 8-4-4-4-12 hex with the version nibble 4 and the variant bits 10.
bool is_uuid_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // A dash must appear exactly at the four separator positions and nowhere else.
        if (dash != (s[i] == '-')) return false;
        // Characters pass through unsigned char before the ctype calls, which are undefined for
        // negative values other than EOF.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
        // isxdigit accepts upper case, so upper-case letters are rejected separately.
        if (!dash && std::isupper(static_cast<unsigned char>(s[i]))) return false;
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// The executable path of this process, or empty when it cannot be read. It serves as the allowlist
// entry.
std::string own_exe() { return platform::exe_path(::getpid()).value_or(""); }

AgentClaim file_claim(const std::string& session = "s1") {
    AgentClaim c;
    c.agent_id = "agent";
    c.agent_session_id = session;
    c.claim_type = ClaimType::FILE_WRITE;
    c.claimed_action.path = "/srv/out.txt";
    // Left at zero. Accepted claims come back with 500, the FILE_WRITE window, so the service
    // fills it in from the type.
    c.window_ms = 0;
    return c;
}

// Walks the log frames and returns, in log order, the ids of frames holding claim records.
std::vector<std::string> claim_frames(const std::string& log) {
    std::vector<std::string> out;
    auto bytes = testing::read_file(log);
    // Frames begin after the file header.
    std::size_t at = wal::kFileHeaderSize;
    // Stops once a whole frame overhead no longer fits, so a cut-off last frame is ignored.
    while (at + wal::kFrameOverhead <= bytes.size()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        // This reader takes the payload length from byte 16 of each frame, the frame kind from
        // byte 6, and the payload from byte 60.
        const std::uint32_t len = wal::load_u32(p + 16);
        if (p[6] == wal::kDataFrame && wal::is_claim_record(p + 60, len))
            out.push_back(wal::decode_claim_record(p + 60, len).claim_id);
        // Advances past the frame, whatever its kind.
        at += wal::kFrameOverhead + len;
    }
    return out;
}

TEST(SocketDoor, RejectionsCarryTheirExactTexts) {
    SocketPair sp;
    // A peer lookup on the pair gives this process's uid, pid and executable, the identity the
    // cases alter.
    const AgentPeerIdentity real = AgentIngestionService::peer_identity(sp.fds[0]);
    ASSERT_EQ(real.uid, static_cast<std::uint32_t>(::getuid()));
    ASSERT_EQ(real.pid, static_cast<std::int32_t>(::getpid()));
    ASSERT_EQ(real.exe_path, own_exe());
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A pipe is not a socket, so its lookup cannot yield peer credentials; that case expects the
    // UID rejection.
    const AgentPeerIdentity not_a_socket = AgentIngestionService::peer_identity(pipe_fds[0]);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Same uid but no pid or executable, so the executable cannot be resolved.
    AgentPeerIdentity unknown_pid = real;
    unknown_pid.pid = 0;
    unknown_pid.exe_path.clear();

    const std::vector<std::string> allow = {own_exe()};
    struct Case {
        const char* name;
        std::vector<std::string> allowlist;
        bool enabled;
        bool privacy_on;
        AgentPeerIdentity peer;
        std::uint32_t claim_pid;
        const char* error;
    } cases[] = {
        {"disabled", allow, false, true, real, 0, "claim rejected: agent ingestion disabled"},
        {"privacy", allow, true, false, real, 0, "claim rejected: agent claims off in privacy settings"},
        {"unreadable uid", allow, true, true, not_a_socket, 0, "claim rejected: UID mismatch"},
        {"other pid", allow, true, true, real, 1, "claim rejected: pid does not match peer"},
        {"empty allowlist", {}, true, true, real, 0,
         "claim rejected: no agent_allowlist configured (socket claims are fail-closed; set "
         "agent_allowlist=<exe-path,...> in velmor.conf or drop a .claim.json into the claims directory)"},
        {"unknown peer pid", allow, true, true, unknown_pid, 0, "claim rejected: cannot resolve peer executable"},
        {"not allowlisted", {"/nonexistent/agent"}, true, true, real, 0, "claim rejected: peer executable not allowlisted"},
    };
    // Each case changes one input from an accepted claim, so the expected text names the check
    // that refuses it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case. The privacy settings are global, so each case sets them anew.
        IngestionRig r(c.allowlist, c.enabled);
        PrivacyConfig pc;
        pc.agent_claims = c.privacy_on;
        PrivacyManager::get_instance().configure(pc);
        AgentClaim claim = file_claim();
        claim.claimed_action.pid = c.claim_pid;
        std::string error;
        // A refusal returns an empty id, fills error, queues nothing and leaves claims_seen unset.
        EXPECT_EQ(r.service->submit_claim(claim, c.peer, error), "");
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(r.service->queued_claims(), 0u);
        EXPECT_FALSE(r.corroborator.claims_seen.load());
    }
}

TEST(SocketDoor, AcceptedClaimIsCompletedAndQueued) {
    SocketPair sp;
    IngestionRig r({own_exe()});
    std::string error;
    AgentClaim c = file_claim();
    // 5000 characters, longer than the 4096 kept below.
    c.agent_id = std::string(5000, 'a');
    const std::string id = r.service->submit_claim(c, AgentIngestionService::peer_identity(sp.fds[0]), error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    // An accepted socket claim sets claims_seen at once, before any worker runs.
    EXPECT_TRUE(r.corroborator.claims_seen.load());
    // Starting and then stopping at once is enough, because stop processes claims already
    // accepted.
    r.service->start();
    r.service->stop();
    auto listed = r.service->query_claims("", 0, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].claim_id, id);
    // The claim carries no pid, so it is taken from the peer.
    EXPECT_EQ(listed[0].claimed_action.pid, static_cast<std::uint32_t>(::getpid()));
    // The claim carries no time, so it gets the clock's now.
    EXPECT_EQ(listed[0].reported_at_ns, r.clock.now_ns());
    EXPECT_EQ(listed[0].window_ms, 500u);
    EXPECT_EQ(listed[0].agent_id.size(), 4096u);
}

TEST(SocketDoor, FailingRandomSourceAndFullQueueRefuse) {
    IngestionRig r({own_exe()});
    std::string error;
    // A uuid source that yields nothing makes acceptance fail; nullptr then restores the service's
    // own source.
    r.service->set_uuid_source([] { return std::string(); });
    EXPECT_EQ(r.service->submit_claim(file_claim(), r.self(), error), "");
    EXPECT_EQ(error, "claim rejected: cannot draw a claim id");
    r.service->set_uuid_source(nullptr);
    // The worker never runs, so every accepted claim stays queued until the queue reaches its
    // limit.
    for (std::size_t i = 0; i < AgentIngestionService::kMaxQueuedClaims; ++i) {
        ASSERT_NE(r.service->submit_claim(file_claim(), r.self(), error), "");
    }
    EXPECT_EQ(r.service->submit_claim(file_claim(), r.self(), error), "");
    EXPECT_EQ(error, "claim rejected: claim queue full");
}

TEST(ClaimText, CutToWholeCharacters) {
    // Cuts to at most max bytes, then back to the start of any character the cut would split. A
    // two-byte character at bytes 2-3 is dropped whole at max 3; a three-byte one at bytes 1-3
    // fits at max 4.
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},               // é would be split
        {"a\xE2\x80\x94z", 3, "a"},            // — would be split
        {"a\xE2\x80\x94z", 4, "a\xE2\x80\x94"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        AgentIngestionService::cut_text(s, c.max);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(Worker, GradesUpgradesLogsListsJournalsAndStamps) {
    IngestionRig r({own_exe()});
    // With a journal set, the worker reads file edits from it and writes graded claims into it.
    r.service->set_journal(&r.journal);
    // The claim is stated 9 s ago: the edge below is in its window then, and has
    // aged out of the attribution window by now.
    const std::uint64_t t = r.clock.now_ns() - 9'000'000'000ULL;
    // A journal touch of the claimed file (same base name) upgrades a REPORTED claim.
    r.journal.import_file_edit({"", "~/work/out.txt", "", t / 1'000'000 + 4000});
    // An edge the corroborator saw that no claim will match.
    {
        // The entities and the edge are created under the graph's mutex.
        std::unique_lock lk(r.graph.mutex);
        auto a = r.graph.get_or_create_entity(1, "a", t).id;
        auto b = r.graph.get_or_create_entity(2, "b", t).id;
        CausalEdge e;
        e.src_id = a;
        e.dst_id = b;
        e.type = EdgeType::FEEDS;
        e.start_ts = t - 1'000'000'000ULL;
        r.graph.add_edge(e);
        KernelEventSnapshot snap;
        snap.edge_id = e.id;
        snap.timestamp_ns = e.start_ts;
        snap.edge_type = EdgeType::FEEDS;
        // The snapshot carries no pid or resource key, so it cannot match the claim's fields.
        r.corroborator.push_kernel_event(snap);
    }
    std::string error;
    AgentClaim claim = file_claim();
    claim.reported_at_ns = t;
    const std::string id = r.service->submit_claim(claim, r.self(), error);
    ASSERT_NE(id, "") << error;
    r.service->start();
    // Waits for the worker to grade the claim before stopping.
    ASSERT_TRUE(wait_until([&] { return r.service->processed_claims() == 1; }));
    r.service->stop();

    auto listed = r.service->query_claims("", 0, "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, ClaimStatus::CORROBORATED);
    // The claim is CORROBORATED without an edge id, so the status comes from the journal touch,
    // not from an edge.
    EXPECT_FLOAT_EQ(listed[0].match_confidence, 0.6f);
    EXPECT_EQ(listed[0].corroborating_event_id, 0u);
    // The record keeps the first 16 bytes of the id.
    EXPECT_EQ(claim_frames(r.log->path()), std::vector<std::string>{id.substr(0, 16)});
    auto journaled = r.journal.all_agent_claims();
    ASSERT_EQ(journaled.size(), 1u);
    // The journal keeps the full id and the report time in milliseconds. The outcome is UNKNOWN
    // because file_claim sets none.
    EXPECT_EQ(journaled[0], (activity::AgentClaimRecord{id, "agent", "s1", "FILE_WRITE", "/srv/out.txt",
                                                        "CORROBORATED", "UNKNOWN", t / 1'000'000}));
    // The edge that no claim matched has aged past the attribution window, so it is flagged
    // unclaimed in the graph.
    EXPECT_TRUE(r.graph.edges.at(1).unclaimed);
}

TEST(Worker, StopProcessesAcceptedClaimsAndPrivacyDropsAreLogged) {
    IngestionRig r({own_exe()});
    std::string error;
    // Twenty claims are queued while no worker runs.
    for (int i = 0; i < 20; ++i) ASSERT_NE(r.service->submit_claim(file_claim(), r.self(), error), "");
    r.service->start();
    // A stop right after start must still process all twenty.
    r.service->stop();
    EXPECT_EQ(r.service->query_claims("", 0, "").size(), 20u);

    // This claim is accepted while privacy allows claims; privacy is then turned off before the
    // worker sees it.
    ASSERT_NE(r.service->submit_claim(file_claim(), r.self(), error), "");
    PrivacyConfig off;
    off.agent_claims = false;
    PrivacyManager::get_instance().configure(off);
    ::testing::internal::CaptureStdout();
    r.service->start();
    r.service->stop();
    std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logs.find("[AgentIngest] Dropping claim (agent claims disabled): "), std::string::npos) << logs;
    // The dropped claim is logged but never listed.
    EXPECT_EQ(r.service->query_claims("", 0, "").size(), 20u);
}

TEST(ClaimList, QueryFiltersAndRestore) {
    IngestionRig r;
    r.service->set_journal(&r.journal);
    // Claims with chosen ids, times and statuses, put in through restore_claim rather than
    // submitted.
    auto make = [](const char* session, std::uint64_t at, ClaimStatus status) {
        AgentClaim c = file_claim(session);
        c.claim_id = std::string(session) + std::to_string(at);
        c.reported_at_ns = at;
        c.status = status;
        return c;
    };
    // Times near the clock's now, so the journal's week keeps them.
    const std::uint64_t base = r.clock.now_ns() - 1'000'000'000ULL;
    r.service->restore_claim(make("a", base + 100'000'000, ClaimStatus::REPORTED));
    r.service->restore_claim(make("b", base + 200'000'000, ClaimStatus::CORROBORATED));
    r.service->restore_claim(make("a", base + 300'000'000, ClaimStatus::CONTRADICTED));
    const std::string a1 = "a" + std::to_string(base + 100'000'000), b2 = "b" + std::to_string(base + 200'000'000),
                      a3 = "a" + std::to_string(base + 300'000'000);
    // Session must match exactly, since is inclusive (b2, at exactly base+200 ms, is kept), and
    // status must match its name case for case. Filters combine, as the last row shows: a1 is too
    // early and a3 is not REPORTED. Results keep restore order.
    struct Case {
        const char* session;
        std::uint64_t since;
        const char* status;
        std::vector<std::string> ids;
    } cases[] = {
        {"", 0, "", {a1, b2, a3}},
        {"a", 0, "", {a1, a3}},
        {"", base + 200'000'000, "", {b2, a3}},
        {"", 0, "CONTRADICTED", {a3}},
        {"", 0, "corroborated", {}},
        {"a", base + 150'000'000, "REPORTED", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& claim : r.service->query_claims(c.session, c.since, c.status)) ids.push_back(claim.claim_id);
        EXPECT_EQ(ids, c.ids) << c.session << " " << c.since << " " << c.status;
    }
    // Restoring writes each claim to the journal.
    EXPECT_EQ(r.journal.all_agent_claims().size(), 3u);
    EXPECT_TRUE(claim_frames(r.log->path()).empty());  // restored claims are not logged again
    // clear_claims empties the list.
    r.service->clear_claims();
    EXPECT_TRUE(r.service->query_claims("", 0, "").empty());
}

TEST(ClaimList, KeepsTheNewest) {
    IngestionRig r;
    // Five more claims than the list holds, with ids counting up in restore order.
    for (std::size_t i = 0; i < AgentIngestionService::kMaxListedClaims + 5; ++i) {
        AgentClaim c = file_claim();
        c.claim_id = std::to_string(i);
        r.service->restore_claim(c);
    }
    auto all = r.service->query_claims("", 0, "");
    ASSERT_EQ(all.size(), AgentIngestionService::kMaxListedClaims);
    // The five oldest, 0 to 4, are pushed out, so the list starts at 5.
    EXPECT_EQ(all.front().claim_id, "5");
}

// A claim read back from the log is held to the bounds of one taken today:
// texts longer than any the daemon logs (a crafted log) are cut alike.
TEST(ClaimList, RestoredClaimsKeepTheBoundsOfNewOnes) {
    IngestionRig r;
    AgentClaim c = file_claim();
    c.claim_id = "long";
    // 60,000 bytes in both path and argv, far past kMaxClaimText.
    c.claimed_action.path = "/" + std::string(60'000, 'p');
    c.claimed_action.argv = std::string(60'000, 'a');
    r.service->restore_claim(c);
    const auto all = r.service->query_claims("", 0, "");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].claimed_action.path.size(), AgentIngestionService::kMaxClaimText);
    EXPECT_EQ(all[0].claimed_action.argv.size(), AgentIngestionService::kMaxClaimText);
    // Only the texts are cut; the id is kept whole.
    EXPECT_EQ(all[0].claim_id, "long");
}

TEST(FileDoor, FilesWrittenOrRenamedInAreTakenAndBadOnesSetAside) {
    IngestionRig r;  // no allowlist: socket claims refused, files still taken
    r.service->start();
    // Waits for a first scan pass, so the files below arrive while the service is scanning.
    ASSERT_TRUE(wait_until([&] { return r.service->scan_passes() > 0; }));
    // A claim file that carries its own time and the FILE_READ type.
    const std::string body =
        R"({"agent_id":"filer","agent_session_id":"f","claim_type":"FILE_READ","reported_at_ns":5000000000,)"
        R"("claimed_action":{"path":"/srv/in.txt"}})";
    r.drop("one.claim.json", body);
    // Written outside the folder and renamed in, so it appears complete in one step.
    r.dir.write("staging/two.claim.json", body);
    fs::rename(r.dir.file("staging/two.claim.json"), r.claims_dir + "/two.claim.json");
    // Cut-off JSON that cannot parse.
    r.drop("bad.claim.json", "{\"agent_id\":");
    // Lacks the .claim.json ending, so the scan leaves it in place.
    r.drop("ignored.json", body);
    ASSERT_TRUE(wait_until([&] { return r.service->processed_claims() == 2; }, std::chrono::seconds(3)));
    // The bad file is set aside under failed/.
    ASSERT_TRUE(wait_until([&] { return testing::kept_copies(r.claims_dir + "/failed", "bad.claim.json").size() == 1; }));
    r.service->stop();
    // Taken files are removed from the folder.
    EXPECT_FALSE(fs::exists(r.claims_dir + "/one.claim.json"));
    EXPECT_FALSE(fs::exists(r.claims_dir + "/two.claim.json"));
    EXPECT_TRUE(fs::exists(r.claims_dir + "/ignored.json"));
    auto listed = r.service->query_claims("f", 0, "");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].reported_at_ns, 5'000'000'000u);  // the file's own time
    // The window is filled in from FILE_READ, as for socket claims.
    EXPECT_EQ(listed[0].window_ms, 500u);
    // Each file gets its own generated id.
    EXPECT_NE(listed[0].claim_id, listed[1].claim_id);
    // File claims do not set claims_seen.
    EXPECT_FALSE(r.corroborator.claims_seen.load());
}

// A stop does not wait for a backlog of file claims: those not yet logged keep
// their files and are taken at the next start, each logged exactly once.
TEST(FileDoor, StopLeavesUnloggedFileClaimsForTheNextStart) {
    IngestionRig r;
    // Enough files that a stop can land in the middle of the backlog.
    constexpr int kFiles = 100;
    for (int i = 0; i < kFiles; ++i)
        r.drop("c" + std::to_string(i) + ".claim.json",
               R"({"agent_id":"filer","agent_session_id":"f","claim_type":"FILE_READ",)"
               R"("claimed_action":{"path":"/srv/in.txt"}})");
    auto files_left = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(r.claims_dir))
            if (entry.is_regular_file()) ++n;
        return n;
    };
    r.service->start();
    // Stopped while the folder is being worked through (slow builds take a while to begin).
    ASSERT_TRUE(wait_until([&] { return r.service->processed_claims() > 0; }, std::chrono::seconds(60)));
    r.service->stop();
    // Every claim is either logged (its file gone) or still a file, never both.
    EXPECT_EQ(claim_frames(r.log->path()).size() + files_left(), static_cast<std::size_t>(kFiles));

    // The second start takes every file left and logs each one.
    r.service->start();
    ASSERT_TRUE(wait_until([&] { return files_left() == 0; }, std::chrono::seconds(120)));
    r.service->stop();
    // Exactly 100 frames, so no claim logged in the first run was logged again.
    EXPECT_EQ(claim_frames(r.log->path()).size(), static_cast<std::size_t>(kFiles));
}

TEST(FileDoor, UncreatableFolderWarnsOnceAndSocketDoorWorks) {
    IngestionRig r({own_exe()});
    // A plain file at the claims folder's path, so the folder cannot be created.
    r.dir.write("home/claims", "a file where the folder should be");
    ::testing::internal::CaptureStdout();
    r.service->start();
    // Two scan passes, so a warning repeated on each pass would show.
    ASSERT_TRUE(wait_until([&] { return r.service->scan_passes() >= 2; }));
    std::string error;
    // The socket door still accepts and processes claims while the file door fails.
    ASSERT_NE(r.service->submit_claim(file_claim(), r.self(), error), "");
    ASSERT_TRUE(wait_until([&] { return r.service->processed_claims() == 1; }));
    r.service->stop();
    std::string logs = ::testing::internal::GetCapturedStdout();
    const std::string warn = "Cannot create the claims folder";
    EXPECT_NE(logs.find(warn), std::string::npos) << logs;
    // The first and last positions agree, so the warning appears exactly once.
    EXPECT_EQ(logs.find(warn), logs.rfind(warn));
}

}  // namespace
}  // namespace velmor
