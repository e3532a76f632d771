// The activity journal: its file byte for byte, load tolerances, limits, the
// recorders and the queries, on a manual clock and a private HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "privacy/privacy_manager.h"
#include "support/kept_copies.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::activity {
namespace {

using testing::ManualClock;
using testing::TempDir;

constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;
// Milliseconds in a day: 24 × 60 × 60 × 1000 = 86,400,000. Used to move the clock past the
// week-long window.
constexpr std::uint64_t kDay = 86'400'000ULL;

// Members are built in declaration order, so dir comes before file, and file and clock come before
// store. Each test gets a fresh folder, a clock stopped at kNowMs, and a store that has loaded
// nothing yet.
struct Journal : ::testing::Test {
    TempDir dir;
    // ManualClock counts nanoseconds, so the millisecond constant is scaled by 1,000,000.
    ManualClock clock{kNowMs * 1'000'000ULL};
    std::string file = dir.file("activity.json");
    // Only constructed here. Tests that need a file's contents call load themselves, directly or
    // through load_logs.
    ActivityStore store{file, clock};

    void SetUp() override {
        // HOME points into the private folder, so a touched path under dir/home is stored as
        // "~/...". The last argument overwrites any inherited value.
        setenv("HOME", dir.file("home").c_str(), 1);
        // PrivacyManager is one process-wide instance, so its settings are reset before and after
        // each test. Otherwise an excluded app or a changed mode would carry into the next test.
        PrivacyManager::get_instance().configure(PrivacyConfig{});
    }
    void TearDown() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // Replaces the journal file with the given text and loads it. Returns what load printed, so
    // checks can search its warnings and summary.
    std::string load_logs(const std::string& text) {
        dir.write("activity.json", text);
        ::testing::internal::CaptureStdout();
        store.load();
        return ::testing::internal::GetCapturedStdout();
    }
    AgentClaimRecord claim(std::string id, std::uint64_t at) {
        // Only id and time vary. The grade is non-empty, unlike the empty grade that the first
        // test sees written as REPORTED.
        return {std::move(id), "agent", "sess", "FILE_WRITE", "/x", "CORROBORATED", "SUCCESS", at};
    }
};

// The saved shape: one line, keys in a fixed order, quotes, newlines and backslashes escaped, and
// owner-only permissions.
TEST_F(Journal, FileIsCompactOrderedEscapedAndPrivate) {
    // The next focus closes this session at its own time. So end_ms is kNowMs - 1000 =
    // 1699999999000, and the id is "sess-" plus the start, 1699999995000.
    store.record_app_focus("Old \"App\"", "com.old", kNowMs - 5000);
    // The newest session stays open: its id is "sess-active" and its end_ms is 0.
    store.record_app_focus("New\nApp", "com.new", kNowMs - 1000);
    // The edit id is "file-" plus the touch time. The basename is the last path part, space kept.
    store.record_file_touch("/srv/a b.txt", kNowMs - 500);
    // The empty grade is written as "REPORTED".
    store.record_agent_claim({"c1", "agent\\1", "s1", "FILE_WRITE", "/srv/a b.txt", "", "SUCCESS", kNowMs});
    const std::string expected =
        R"({"app_sessions":[{"id":"sess-1699999995000","app_name":"Old \"App\"","bundle_id":"com.old","start_ms":1699999995000,"end_ms":1699999999000},)"
        R"({"id":"sess-active","app_name":"New\nApp","bundle_id":"com.new","start_ms":1699999999000,"end_ms":0}],)"
        R"("file_edits":[{"id":"file-1699999999500","path":"/srv/a b.txt","basename":"a b.txt","touched_ms":1699999999500}],)"
        R"("agent_claims":[{"id":"c1","agent_id":"agent\\1","agent_session_id":"s1","claim_type":"FILE_WRITE","path":"/srv/a b.txt","grade":"REPORTED","outcome":"SUCCESS","reported_at_ms":1700000000000}]})";
    // The file and export_json hold the same text, so the last record call saved the whole
    // journal.
    EXPECT_EQ(testing::read_file(file), expected);
    EXPECT_EQ(store.export_json(), expected);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 compares only permission bits. 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Round trip: the open session comes back open with its start.
    ActivityStore again(file, clock);
    // A second store on the same file rebuilds the identical text, open session included.
    again.load();
    EXPECT_EQ(again.export_json(), expected);
}

TEST_F(Journal, LoadTolerances) {
    // Each case gives how many closed sessions, edits and claims survive loading its text.
    struct Case {
        const char* name;
        const char* text;
        std::size_t sessions, edits, claims;
    } cases[] = {
        {"wrong member types", R"({"app_sessions":{"a":1},"file_edits":"x","agent_claims":7})", 0, 0, 0},
        {"elements that are not objects", R"({"app_sessions":[1,"x",null],"file_edits":[[]],"agent_claims":[true]})", 0, 0, 0},
        {"missing key fields dropped",
         R"({"app_sessions":[{"bundle_id":"b","start_ms":1699999990000,"end_ms":1699999991000}],)"
         R"("file_edits":[{"path":"/a","touched_ms":1699999990000}],)"
         R"("agent_claims":[{"reported_at_ms":1699999990000},{"agent_id":"a"}]})",
         0, 0, 0},
        {"negative and fractional numbers read as 0",
         R"({"app_sessions":[{"app_name":"A","start_ms":-5,"end_ms":1699999991000.5}],)"
         R"("agent_claims":[{"agent_id":"a","reported_at_ms":1699999990000.5}]})",
         0, 0, 0},  // the session becomes open at 0, the claim has no time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load_logs(c.text);
        const auto inv = store.inventory();
        // An open session counts in session_count, so subtracting it leaves the closed ones. In
        // the last case the end read as 0 makes the session open, so it is the one subtracted.
        EXPECT_EQ(inv.session_count - (inv.active ? 1 : 0), c.sessions);
        EXPECT_EQ(inv.file_edit_count, c.edits);
        EXPECT_EQ(inv.agent_claim_count, c.claims);
    }
}

// Each of four unreadable texts warns, yet the claim recorded first stays in memory: the failed
// load leaves memory as it was.
TEST_F(Journal, MalformedFileWarnsAndKeepsMemory) {
    // This record also saves the file; load_logs then writes each bad text over it.
    store.record_agent_claim(claim("keep", kNowMs));
    // The empty text, non-JSON, a top-level array and a top-level string all count as malformed.
    for (const char* text : {"", "not json", "[1,2]", "\"text\""}) {
        std::string logs = load_logs(text);
        EXPECT_NE(logs.find("[WARN] [ActivityStore] Malformed journal at " + file + " \xE2\x80\x94 starting empty"),
                  std::string::npos)
            << logs;
        EXPECT_EQ(store.all_agent_claims().size(), 1u);
    }
    // A missing file: empty, silently.
    ActivityStore missing(dir.file("none.json"), clock);
    ::testing::internal::CaptureStdout();
    // A path with no file loads as empty and prints nothing.
    missing.load();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The user's journal is never lost to a file that could not be used: it is
// kept aside once, and the next save starts a fresh file beside it.
TEST_F(Journal, UnusableFileIsKeptAsideBeforeAnySave) {
    // plant creates one kind of unusable file at the journal path. problem is the start of the
    // WARN that load must print.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string problem;  // the WARN up to "; kept as"
    } cases[] = {
        {"malformed", [&] { dir.write("activity.json", "{\"app_sessions\":[{\"app_name\":"); },
         "Malformed journal at " + file + " \xE2\x80\x94 starting empty"},
        {"nested too deep", [&] { dir.write("activity.json", std::string(100000, '[') + std::string(100000, ']')); },
         "Malformed journal at " + file + " \xE2\x80\x94 starting empty"},
        // Small as a text, but hundreds of megabytes as one record.
        {"a session holding millions of empty values",
         [&] {
             // Each ",{}" adds three bytes, so 3,000,000 of them make about 9 MB. That is far
             // under the 64 MiB cap, so the size check passes it and the reader must refuse it.
             std::string text = "{\"app_sessions\":[{\"app_name\":\"a\",\"x\":[{}";
             for (int i = 0; i < 3'000'000; ++i) text += ",{}";
             dir.write("activity.json", text + "]}]}");
         },
         "Malformed journal at " + file + " \xE2\x80\x94 starting empty"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "Journal " + file + " is not a regular file, not read \xE2\x80\x94 starting empty"},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
         "Journal " + file + " is a symbolic link, not read \xE2\x80\x94 starting empty"},
        {"larger than 64 MiB",
         [&] {
             // A valid text is written first, then resize_file pads it with zero bytes to one past
             // kMaxFileBytes. Only its size rejects it.
             dir.write("activity.json", "{}");
             std::filesystem::resize_file(file, ActivityStore::kMaxFileBytes + 1);
         },
         "Journal " + file + " is larger than 64 MiB, not read \xE2\x80\x94 starting empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies kept by earlier cases are removed, so only_copy finds exactly one for this case.
        // remove_all handles any kind of file left there.
        for (const auto& kept : velmor::testing::kept_copies(file)) std::filesystem::remove_all(kept);
        c.plant();
        // symlink_status does not follow links, so a FIFO or link reports its own type. The kept
        // copy must match that type.
        const auto kept_type = std::filesystem::symlink_status(file).type();
        ActivityStore journal(file, clock);
        ::testing::internal::CaptureStdout();
        journal.load();
        const std::string logs = ::testing::internal::GetCapturedStdout();
        // The warning names the kept copy's path, which must be the single copy only_copy finds.
        EXPECT_NE(logs.find("[WARN] [ActivityStore] " + c.problem + "; kept as " + velmor::testing::only_copy(file)), std::string::npos)
            << logs;
        EXPECT_EQ(std::filesystem::symlink_status(velmor::testing::only_copy(file)).type(), kept_type);
        EXPECT_EQ(journal.inventory().agent_claim_count, 0u);

        // The first save after the failed load writes a fresh journal and leaves the kept copy as
        // it was.
        journal.record_agent_claim(claim("new", kNowMs));
        EXPECT_EQ(std::filesystem::symlink_status(velmor::testing::only_copy(file)).type(), kept_type);
        ActivityStore reread(file, clock);
        ::testing::internal::CaptureStdout();
        reread.load();
        ::testing::internal::GetCapturedStdout();
        // The reloaded journal holds only the claim recorded after the load.
        EXPECT_EQ(reread.all_agent_claims().size(), 1u);
        // Frees the path for the next case, where mkfifo or create_symlink would fail on an
        // existing file.
        std::filesystem::remove(file);
    }
}

// While a KeptAsideRefused lives, keeping a file aside fails with "No space left on device". The
// store then neither moves nor overwrites the broken file.
TEST_F(Journal, FileThatCannotBeKeptAsideIsNeverOverwritten) {
    dir.write("activity.json", "{broken");
    {
        velmor::testing::KeptAsideRefused refused;
        ::testing::internal::CaptureStdout();
        // Two warnings follow. The load says the file could not be kept aside, and the save made
        // by the record refuses to write over it.
        store.load();
        store.record_agent_claim(claim("c", kNowMs));
        const std::string logs = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(logs.find("; could not keep it aside (No space left on device)"), std::string::npos) << logs;
        EXPECT_NE(logs.find("Journal " + file + " could not be kept aside (No space left on device); nothing is "
                            "written over it"),
                  std::string::npos)
            << logs;
        // The broken text is still there byte for byte, and no copy exists.
        EXPECT_EQ(testing::read_file(file), "{broken");
        EXPECT_TRUE(velmor::testing::kept_copies(file).empty());
    }

    // Once the file system allows it, the next save keeps the old file as it writes.
    store.record_agent_claim(claim("d", kNowMs));
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(file)), "{broken");
    EXPECT_NE(testing::read_file(file).find("\"id\":\"d\""), std::string::npos);
}

TEST_F(Journal, UnwritableFileWarnsAndMemoryStays) {
    // A regular file sits where the journal's folder would be, so writing blocker/activity.json
    // fails.
    dir.write("blocker", "a file where the journal's folder should be");
    ActivityStore stuck(dir.file("blocker/activity.json"), clock);
    ::testing::internal::CaptureStdout();
    stuck.record_agent_claim(claim("c", kNowMs));
    std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logs.find("[WARN] [ActivityStore] Cannot write " + dir.file("blocker/activity.json")), std::string::npos)
        << logs;
    // The failed save loses nothing held in memory.
    EXPECT_EQ(stuck.all_agent_claims().size(), 1u);
}

// Every record of the file comes back, old ones and those past the counts the
// running journal keeps (an import writes such a file): the next change trims
// them as it trims the records it made itself.
TEST_F(Journal, LoadRestoresGradesOpenSessionsAndEveryRecord) {
    // 510 claims at kNowMs - 1000 + i, all CONTRADICTED, plus one without id at time 9. That makes
    // 511, past the 500 kept while running.
    std::string claims;
    for (int i = 0; i < 510; ++i) {
        claims += (i ? "," : "");
        claims += R"({"id":"c)" + std::to_string(i) + R"(","agent_id":"a","grade":"CONTRADICTED","reported_at_ms":)" +
                  std::to_string(kNowMs - 1000 + i) + "}";
    }
    // Two sessions are both marked open. The later start, Later, stays open, and Earlier is closed
    // where Later begins.
    std::string logs = load_logs(
        R"({"app_sessions":[{"id":"sess-active","app_name":"Later","start_ms":1699999999000,"end_ms":0},)"
        R"({"id":"sess-active","app_name":"Earlier","start_ms":1699999998000,"end_ms":0},)"
        R"({"id":"sess-1","app_name":"Ancient","start_ms":1,"end_ms":2}],)"
        R"("file_edits":[{"id":"f","path":"/old","basename":"old","touched_ms":5}],)"
        R"("agent_claims":[)" + claims + R"(,{"agent_id":"a","reported_at_ms":9}]})");
    // Three sessions come back, while the summary counts 2 and names Later as the active one.
    EXPECT_NE(logs.find("[ActivityStore] Loaded 2 sessions, 1 file edits, 511 agent claims (active: Later)"),
              std::string::npos)
        << logs;
    auto sessions = store.all_sessions();
    ASSERT_EQ(sessions.size(), 3u);
    // The open session comes first, then closed ones by start, newest first. A bundle id absent
    // from the file reads as "".
    EXPECT_EQ(sessions[0], (AppSession{"sess-active", "Later", "", 1699999999000, 0}));
    // Earlier ends at Later's start, 1699999999000, and its id is rebuilt from its own start.
    EXPECT_EQ(sessions[1], (AppSession{"sess-1699999998000", "Earlier", "", 1699999998000, 1699999999000}));
    EXPECT_EQ(sessions[2], (AppSession{"sess-1", "Ancient", "", 1, 2}));
    EXPECT_EQ(store.all_agent_claims().front().grade, "CONTRADICTED");
    // A claim without id gets "claim-" plus its time, so 9 gives "claim-9". Loaded claims keep
    // file order, so it is last.
    EXPECT_EQ(store.all_agent_claims().back().id, "claim-9");

    // 511 loaded plus this one make 512, and the save trims to 500. The newest, "new" at kNowMs,
    // heads the since-query.
    store.record_agent_claim(claim("new", kNowMs));
    const auto kept = store.all_agent_claims();
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(store.agent_claims_since(0, 1)[0].id, "new");
    // This focus closes Later at kNowMs and opens Editor, leaving Earlier, Later and Editor.
    store.record_app_focus("Editor", "e", kNowMs);
    EXPECT_EQ(store.all_sessions().size(), 3u);  // Ancient left with the claim; Later closes
    EXPECT_EQ(store.inventory().file_edit_count, 0u);  // a week old
}

// The journal is read record by record and nothing of it is dropped on the
// way: a journal written past the running limits reloads whole, in its order,
// and the next change trims it to what a trim of the whole list keeps, ties
// included. A list of millions of records that are no sessions costs nothing
// to read; the file that held them goes aside at the next save.
TEST_F(Journal, ListsPastTheRunningLimitsReloadWholeAndTrimAsBefore) {
    // Claims and edits share ids and times, so both lists must reload and trim alike.
    std::string claims, edits;
    std::vector<std::pair<std::uint64_t, std::string>> all;  // (time, id) in file order
    for (int i = 0; i < 2600; ++i) {
        // Times repeat and run back and forth, so order and ties matter.
        const std::uint64_t t = kNowMs - 100'000 + static_cast<std::uint64_t>((i * 7919) % 1300);
        const std::string id = "x" + std::to_string(i);
        all.emplace_back(t, id);
        claims += (i ? "," : "");
        claims += R"({"id":")" + id + R"(","agent_id":"a","reported_at_ms":)" + std::to_string(t) + "}";
        edits += (i ? "," : "");
        edits += R"({"id":")" + id + R"(","path":"/p","basename":"p","touched_ms":)" + std::to_string(t) + "}";
    }
    // "{}" plus a million ",{}" gives 1,000,001 empty objects, the count the load reports as not
    // taken.
    std::string empties = "{}";
    for (int i = 0; i < 1'000'000; ++i) empties += ",{}";
    const std::string text =
        R"({"app_sessions":[)" + empties + R"(],"agent_claims":[)" + claims + R"(],"file_edits":[)" + edits + "]}";
    const std::string logs = load_logs(text);
    EXPECT_NE(logs.find("Loaded 0 sessions, 2600 file edits, 2600 agent claims"), std::string::npos) << logs;
    EXPECT_NE(logs.find("held 1000001 records that could not be taken as they were written"), std::string::npos)
        << logs;
    auto loaded_claims = store.all_agent_claims();
    auto loaded_edits = store.all_file_edits();
    ASSERT_EQ(loaded_claims.size(), all.size());
    ASSERT_EQ(loaded_edits.size(), all.size());
    // Both lists keep the file's order, ties included.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(loaded_claims[i].id, all[i].second) << i;
        EXPECT_EQ(loaded_edits[i].id, all[i].second) << i;
    }

    // A claim and a touch, each older than everything kept, trim the lists.
    store.record_agent_claim(claim("oldest", kNowMs - 200'000));
    store.record_file_touch("/q", kNowMs - 200'000);
    // The file held records that load could not take, so the first save set it aside unchanged.
    // The second save made no further copy.
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(file)), text);
    // The expected trim is newest first, stable so equal times keep file order. With each time
    // held twice, the 500 kept are both records of each of the 250 newest times.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    all.resize(500);
    const auto kept_claims = store.all_agent_claims();
    const auto kept_edits = store.all_file_edits();
    ASSERT_EQ(kept_claims.size(), 500u);
    ASSERT_EQ(kept_edits.size(), 500u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(kept_claims[i].id, all[i].second) << i;
        EXPECT_EQ(kept_edits[i].id, all[i].second) << i;
    }
}

TEST_F(Journal, FocusRecorder) {
    store.record_app_focus("A", "a", kNowMs - 3000);
    const std::string saved = testing::read_file(file);
    // Sessions are told apart by app name, so a new bundle id alone opens nothing and saves
    // nothing.
    store.record_app_focus("A", "other", kNowMs - 2000);  // same app: nothing, no save
    EXPECT_EQ(testing::read_file(file), saved);
    PrivacyConfig excluding;
    excluding.excluded_apps = {"Secret"};
    PrivacyManager::get_instance().configure(excluding);
    store.record_app_focus("Secret", "s", kNowMs - 1500);  // excluded: never recorded
    EXPECT_EQ(testing::read_file(file), saved);
    EXPECT_EQ(store.all_sessions().size(), 1u);

    // In MINIMAL mode the name becomes "app" while the bundle id is kept, as the expected session
    // shows.
    PrivacyManager::get_instance().set_mode(PrivacyMode::MINIMAL);
    store.record_app_focus("B", "b", kNowMs - 1000);  // recorded as "app"
    store.record_app_focus("C", "c", kNowMs);          // "app" again: no new session
    auto sessions = store.all_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // A was closed at B's time, and "app" is the open session, listed first.
    EXPECT_EQ(sessions[0], (AppSession{"sess-active", "app", "b", kNowMs - 1000, 0}));

    // Seven days later every session that ended before then is gone.
    PrivacyManager::get_instance().set_mode(PrivacyMode::STANDARD);
    // 8 × 86,400,000 = 691,200,000 ms forward. A, closed at kNowMs - 1000, is now past the week.
    clock.advance_ns(8 * kDay * 1'000'000ULL);
    // A time of 0 takes the clock's time, so "app" closes and D opens at the advanced now.
    store.record_app_focus("D", "d", 0);
    sessions = store.all_sessions();
    ASSERT_EQ(sessions.size(), 2u);  // "app" closed just now, and D
    EXPECT_EQ(sessions[1].app_name, "app");
}

TEST_F(Journal, FileTouchRecorder) {
    // Under the private HOME the path is stored as "~/docs/plan.txt"; the id comes from the touch
    // time.
    store.record_file_touch(dir.file("home") + "/docs/plan.txt", kNowMs);
    auto edits = store.all_file_edits();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0], (FileEdit{"file-" + std::to_string(kNowMs), "~/docs/plan.txt", "plan.txt", kNowMs}));
    const std::string saved = testing::read_file(file);
    // A touch 3 s after the saved one updates memory only; the one 5 s after it is saved.
    store.record_file_touch(dir.file("home") + "/docs/plan.txt", kNowMs + 3000);  // memory only
    EXPECT_EQ(testing::read_file(file), saved);
    EXPECT_EQ(store.all_file_edits()[0].touched_ms, kNowMs + 3000);
    store.record_file_touch(dir.file("home") + "/docs/plan.txt", kNowMs + 5000);
    EXPECT_NE(testing::read_file(file), saved);
    // A path ending in "/" has an empty base name, so it is dropped.
    store.record_file_touch("/srv/dir/", kNowMs);  // no base name: ignored
    EXPECT_EQ(store.all_file_edits().size(), 1u);

    // 500 newer paths plus plan.txt make 501. The trim drops the least recently touched one,
    // plan.txt at kNowMs + 5000.
    for (int i = 0; i < 500; ++i) store.record_file_touch("/f/" + std::to_string(i), kNowMs + 10'000 + i);
    edits = store.all_file_edits();
    EXPECT_EQ(edits.size(), 500u);
    for (const auto& e : edits) EXPECT_NE(e.path, "~/docs/plan.txt");  // least recently touched left

    PrivacyManager::get_instance().set_mode(PrivacyMode::PAUSED);
    // In PAUSED mode the touch is not recorded, so a query from its time finds nothing.
    store.record_file_touch("/paused", kNowMs + 20'000);
    EXPECT_EQ(store.file_edits_since(kNowMs + 20'000, 10).size(), 0u);
}

TEST_F(Journal, ClaimRecorder) {
    // Unlike a focus, a claim with time 0 is dropped rather than stamped with now.
    store.record_agent_claim({"", "", "s", "GENERIC", "", "", "UNKNOWN", kNowMs});  // no agent: ignored
    store.record_agent_claim({"", "a", "s", "GENERIC", "", "", "UNKNOWN", 0});      // no time: ignored
    EXPECT_TRUE(store.all_agent_claims().empty());
    // An empty id becomes "claim-" plus the time, and an empty grade becomes REPORTED.
    store.record_agent_claim({"", "a", "s", "GENERIC", "", "", "UNKNOWN", kNowMs});
    EXPECT_EQ(store.all_agent_claims()[0].id, "claim-" + std::to_string(kNowMs));
    EXPECT_EQ(store.all_agent_claims()[0].grade, "REPORTED");
    // An old record with a known id replaces the old one, untrimmed.
    store.record_agent_claim(claim("claim-" + std::to_string(kNowMs), 5));
    ASSERT_EQ(store.all_agent_claims().size(), 1u);
    EXPECT_EQ(store.all_agent_claims()[0].reported_at_ms, 5u);
    // A new record trims every list: the week-old claim goes.
    store.record_agent_claim(claim("fresh", kNowMs));
    ASSERT_EQ(store.all_agent_claims().size(), 1u);
    EXPECT_EQ(store.all_agent_claims()[0].id, "fresh");
    // 500 claims at kNowMs + 1 through kNowMs + 500, loaded over the file.
    std::string many;
    for (int i = 0; i < 500; ++i) {
        many += (i ? "," : "");
        many += R"({"id":"n)" + std::to_string(i) + R"(","agent_id":"a","reported_at_ms":)" +
                std::to_string(kNowMs + 1 + i) + "}";
    }
    load_logs(R"({"agent_claims":[)" + many + "]}");
    // One more claim passes 500, so the trim drops the oldest loaded one, n0 at kNowMs + 1.
    store.record_agent_claim(claim("newest", kNowMs + 1000));
    auto all = store.all_agent_claims();
    EXPECT_EQ(all.size(), 500u);
    EXPECT_EQ(store.agent_claims_since(0, 1)[0].id, "newest");
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const AgentClaimRecord& c) { return c.id == "n0"; }));
}

TEST_F(Journal, Imports) {
    // A session without app name and an edit without path are refused.
    EXPECT_FALSE(store.import_session({"", "", "", 5, 6}));
    EXPECT_FALSE(store.import_file_edit({"", "", "", 5}));
    // The empty id is filled from the start: "sess-100".
    EXPECT_TRUE(store.import_session({"", "A", "a", 100, 200}));
    EXPECT_TRUE(store.import_session({"x", "A", "a2", 100, 300}));  // same name and start: updated, id kept
    EXPECT_TRUE(store.import_file_edit({"", "/p/q.txt", "", 7}));  // old, but imports are not trimmed
    auto sessions = store.all_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0], (AppSession{"sess-100", "A", "a2", 100, 300}));
    // The id "file-7" comes from the time, and the basename "q.txt" from the path.
    EXPECT_EQ(store.all_file_edits()[0], (FileEdit{"file-7", "/p/q.txt", "q.txt", 7}));
    // An end of 0 makes this the open session, "sess-active", first in sessions_since.
    EXPECT_TRUE(store.import_session({"", "Open", "o", 400, 0}));
    EXPECT_EQ(store.sessions_since(0)[0].id, "sess-active");
}

TEST_F(Journal, BatchImportsWriteNothingUntilTheCallerSaves) {
    const std::uint64_t t = kNowMs - 1000;
    // The first session lacks an app name and the second edit lacks a path, so each batch accepts
    // 2 of 3 and returns that count.
    const std::size_t sessions =
        store.import_sessions({{"", "", "", t, t + 1}, {"", "A", "a", t, t + 100}, {"", "B", "b", t + 200, 0}});
    const std::size_t edits =
        store.import_file_edits({{"", "/p/q.txt", "", t}, {"", "", "", t}, {"e", "/p/r.txt", "", t + 1}});
    EXPECT_EQ(sessions, 2u);
    EXPECT_EQ(edits, 2u);
    // Batch imports leave the file unwritten until save is called.
    EXPECT_FALSE(std::filesystem::exists(file));
    store.save();
    ActivityStore reread(file, clock);
    reread.load();
    EXPECT_EQ(reread.all_sessions().size(), 2u);  // A, and B still open
    EXPECT_EQ(reread.all_file_edits().size(), 2u);
}

TEST_F(Journal, SessionQueries) {
    store.import_session({"", "Long", "l", kNowMs - 7'200'000, kNowMs - 1'800'000});
    store.import_session({"", "Short", "s", kNowMs - 1'000'000, kNowMs - 900'000});
    store.import_session({"", "Front", "f", kNowMs - 5'000'000, 0});
    // One hour before now: 3,600,000 ms.
    const std::uint64_t since = kNowMs - 3'600'000;
    // Listed newest start first: Short starts at kNowMs - 1,000,000, Long at kNowMs - 7,200,000.
    auto sessions = store.sessions_since(since);
    std::vector<std::string> names;
    for (const auto& s : sessions) names.push_back(s.app_name);
    // Front has been in front since before `since`: not listed; Long ended after it: listed.
    EXPECT_EQ(names, (std::vector<std::string>{"Short", "Long"}));
    auto summary = store.focus_summary_since(since, 5);
    ASSERT_EQ(summary.size(), 2u);
    // Long's whole span, 7,200,000 - 1,800,000 = 5,400,000 ms, is held in start_ms. It ranks above
    // Short's 100,000, and open Front is absent.
    EXPECT_EQ(summary[0], (AppSession{"", "Long", "", 5'400'000, 0}));  // counted whole
    // The second argument caps how many entries come back.
    EXPECT_EQ(store.focus_summary_since(since, 1).size(), 1u);

    // A store that has neither loaded nor saved reports no sessions, no open one, and its own path
    // in files.
    ActivityStore empty(dir.file("e.json"), clock);
    const auto inv = empty.inventory();
    EXPECT_EQ(inv.session_count, 0u);
    EXPECT_FALSE(inv.active);
    EXPECT_EQ(inv.files, std::vector<std::string>{dir.file("e.json")});
}

TEST_F(Journal, FileEditQueries) {
    for (int i = 0; i < 10; ++i) store.import_file_edit({"", "/f" + std::to_string(i), "", kNowMs + i});
    // Newest first, capped at 3: f9, f8, f7.
    auto three = store.file_edits_since(0, 3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].path, "/f9");
    EXPECT_EQ(three[2].path, "/f7");
    // The bound is inclusive, so the edits at kNowMs + 8 and + 9 both count.
    EXPECT_EQ(store.recent_files_since(kNowMs + 8, 10).size(), 2u);
}

TEST_F(Journal, MatchingFileTouch) {
    const std::uint64_t t = kNowMs;
    // The stored paths are not absolute, so the cases below match by path endings and base names.
    store.import_file_edit({"", "~/docs/plan.txt", "", t});
    store.import_file_edit({"", "docs/notes.md", "", t});
    struct Case {
        const char* name;
        const char* path;
        std::uint64_t time, tolerance;
        bool match;
    } cases[] = {
        {"same base name (rule c)", "/Users/ana/docs/plan.txt", t + 5000, 5000, true},
        {"window start inclusive", "/Users/ana/docs/plan.txt", t + 5000, 5000, true},
        {"window end inclusive", "/Users/ana/docs/plan.txt", t - 5000, 5000, true},
        {"just outside the window", "/Users/ana/docs/plan.txt", t + 5001, 5000, false},
        {"edit path ends with the claim (rule a)", "plan.txt", t, 0, true},
        {"claim ends with the edit path (rule b)", "/srv/docs/notes.md", t, 0, true},
        {"base name only", "/srv/mydocs/notes.md", t, 0, true},
        {"other file", "/srv/docs/other.txt", t, 0, false},
        {"empty path", "", t, 1000, false},
        {"time near zero does not wrap", "/x/plan.txt", 10, 100, false},
    };
    // A match needs an edit within tolerance of the time, bounds included, plus a path or
    // base-name match. The case at 10 shows 10 - 100 does not wrap into a window that reaches
    // kNowMs.
    for (const auto& c : cases) {
        EXPECT_EQ(store.has_matching_file_touch(c.path, c.time, c.tolerance), c.match) << c.name;
    }
}

}  // namespace
}  // namespace velmor::activity
