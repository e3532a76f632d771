// What the journal writes, its next start reads back whole: filled past its
// size cap it drops its oldest records (and says how many), a file that would
// only pass the cap once written back is trimmed as it loads, the session
// limit follows from the smallest record the writer writes, and files of
// earlier versions load with the records they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "activity/journal_layout.h"
#include "journal_case.h"

#include "support/kept_copies.h"

namespace velmor::activity::testcase {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCap = 4 * 1024;

// The records a WARN line says were dropped: {all, sessions, edits, claims}.
struct Dropped {
    std::uint64_t all = 0, sessions = 0, edits = 0, claims = 0;
};
std::vector<Dropped> drop_lines(const std::string& log) {
    static const std::regex line(
        R"(\[WARN\] \[ActivityStore\] Journal .* would be larger than [^:]*: dropped the (\d+) oldest records \((\d+) sessions, (\d+) file edits, (\d+) agent claims\))");
    std::vector<Dropped> out;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4])});
    }
    return out;
}

class JournalCap : public JournalCase {};

// Filled through each of its doors, the journal keeps what fits, newest
// first; a restart reads exactly that, and the WARN lines, one a minute, add
// up to what went.
TEST_F(JournalCap, FilledPastItsCapKeepsTheNewestAcrossARestart) {
    const std::uint64_t t0 = kNowMs - 600'000;
    struct Case {
        const char* name;
        // Fills the store; answers every closed session it was given, as it
        // would be written.
        std::function<std::vector<AppSession>(ActivityStore&)> fill;
        Dropped older;  // edits and claims recorded before, all older than any session
    } cases[] = {
        {"focus changes",
         [&](ActivityStore& store) {
             std::vector<AppSession> closed;
             for (std::uint64_t i = 0; i < 100; ++i) {
                 store.record_app_focus("App" + std::to_string(i), "com.b", t0 + i * 100);
                 if (i > 0) {
                     const std::uint64_t s = t0 + (i - 1) * 100;
                     closed.push_back({"sess-" + std::to_string(s), "App" + std::to_string(i - 1), "com.b", s, s + 100});
                 }
             }
             return closed;
         },
         {}},
        {"one import, then a save",
         [&](ActivityStore& store) {
             std::vector<AppSession> given;
             // Given newest first, so list order and age differ.
             for (std::uint64_t i = 150; i-- > 0;) {
                 given.push_back({"imported-" + std::to_string(i), "Editor", "org.ed", t0 + i * 100, t0 + i * 100 + 50});
             }
             EXPECT_EQ(store.import_sessions(given), given.size());
             store.save();
             return given;
         },
         {}},
        {"older edits and claims go first",
         [&](ActivityStore& store) {
             for (std::uint64_t i = 0; i < 3; ++i) {
                 store.record_file_touch("/srv/old" + std::to_string(i), t0 - 10'000 + i);
                 store.record_agent_claim({"claim-" + std::to_string(i), "agent", "s", "FILE_WRITE", "/srv/x", "",
                                           "SUCCESS", t0 - 5'000 + i});
             }
             std::vector<AppSession> given;
             for (std::uint64_t i = 0; i < 150; ++i)
                 given.push_back({"", "Editor", "org.ed", t0 + i * 100, t0 + i * 100 + 50});
             store.import_sessions(given);
             store.save();
             for (auto& s : given) s.id = "sess-" + std::to_string(s.start_ms);
             return given;
         },
         {6, 0, 3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        testing::LogCapture log;
        ActivityStore store(file, clock, kCap);
        std::vector<AppSession> given = c.fill(store);
        // A minute on, one more record, too long for what room is left: the
        // second line counts every drop the first held back.
        clock.advance_ns(61'000'000'000ULL);
        const std::uint64_t late = t0 + 100'000;
        const AppSession last{"late", "Late " + std::string(200, 'x'), "", late, late + 10};
        store.import_session(last);
        given.push_back(last);

        const auto lines = drop_lines(log.text());
        ASSERT_EQ(lines.size(), 2u) << log.text();
        Dropped sum;
        for (const auto& l : lines) {
            sum.all += l.all;
            sum.sessions += l.sessions;
            sum.edits += l.edits;
            sum.claims += l.claims;
            EXPECT_EQ(l.all, l.sessions + l.edits + l.claims);
        }
        EXPECT_EQ(sum.edits, c.older.edits);
        EXPECT_EQ(sum.claims, c.older.claims);
        EXPECT_TRUE(store.all_file_edits().empty() || c.older.edits == 0);

        const std::uint64_t size = fs::file_size(file);
        EXPECT_LE(size, kCap);
        const std::vector<AppSession> kept = store.all_sessions();
        std::map<std::uint64_t, AppSession> dropped;  // by start
        for (const auto& s : given) dropped[s.start_ms] = s;
        for (const auto& s : kept) dropped.erase(s.start_ms);
        EXPECT_EQ(dropped.size(), sum.sessions);
        ASSERT_FALSE(dropped.empty());
        // The newest were kept: no dropped session ended after a kept one
        // (the open one has not ended).
        std::uint64_t newest_dropped = 0;
        const AppSession* newest = nullptr;
        for (const auto& [start, s] : dropped) {
            if (s.end_ms >= newest_dropped) newest = &s;
            newest_dropped = std::max(newest_dropped, s.end_ms);
        }
        for (const auto& s : kept) {
            if (s.end_ms != 0) {
                EXPECT_GE(s.end_ms, newest_dropped) << s.id;
            }
        }
        // And no more than had to go: the newest one dropped would not fit.
        EXPECT_GT(size + journal_layout::session_bytes(*newest) + 1, kCap);

        // The restart reads back all of it, dropping nothing.
        testing::LogCapture restart_log;
        const auto again = restart(kCap);
        EXPECT_EQ(again->all_sessions(), kept);
        EXPECT_TRUE(drop_lines(restart_log.text()).empty()) << restart_log.text();
        EXPECT_FALSE(!velmor::testing::kept_copies(file).empty());
    }
}

// Drops the throttle holds back are not lost when no later drop comes: the
// next save once the minute has passed reports them, and so does the end of
// the store (shutdown) whatever the minute; the lines add up to every record
// the imports did not keep.
TEST_F(JournalCap, DropsHeldBackAreReportedAtTheNextSaveAndAtShutdown) {
    testing::LogCapture log;
    std::size_t given = 0;
    std::size_t held = 0;
    {
        ActivityStore store(file, clock, kCap);
        auto import_batch = [&](std::uint64_t base) {
            std::vector<AppSession> batch;
            for (std::uint64_t i = 0; i < 60; ++i) batch.push_back({"", "Editor", "e", base + i * 10, base + i * 10 + 5});
            given += batch.size();
            EXPECT_FALSE(store.import_records(batch, {}).sessions.not_kept.empty());
        };
        const std::uint64_t t0 = kNowMs - 600'000;
        import_batch(t0);           // reported at once
        import_batch(t0 + 10'000);  // newer: the first batch's survivors go too, held back
        store.save();               // within the minute: still held back
        ASSERT_EQ(drop_lines(log.text()).size(), 1u) << log.text();
        clock.advance_ns(61'000'000'000ULL);
        store.save();  // nothing dropped now, but the minute has passed
        ASSERT_EQ(drop_lines(log.text()).size(), 2u) << log.text();
        import_batch(t0 + 20'000);  // held back again, until the end
        ASSERT_EQ(drop_lines(log.text()).size(), 2u) << log.text();
        held = store.all_sessions().size();
    }
    const auto lines = drop_lines(log.text());
    ASSERT_EQ(lines.size(), 3u) << log.text();
    std::uint64_t sessions = 0;
    for (const auto& l : lines) sessions += l.sessions;
    EXPECT_EQ(sessions, given - held);
}

// Sessions the file gives without an id or a bundle id gain both when written
// back: tiny open sessions, 838,860 of them in 37 MB, came back as 89 MB, and
// the start after found the journal too large. Here at a small cap: trimmed
// as it loads, such a file is written back within the cap, and the start
// after reads it whole; the file as it was is kept aside.
TEST_F(JournalCap, FileThatWouldPassTheCapWrittenBackIsTrimmedAsItLoads) {
    std::string text = R"({"app_sessions":[)";
    const std::uint64_t first = kNowMs - 3'600'000;
    for (std::uint64_t i = 0; i < 100; ++i) {
        text += (i ? "," : "");
        text += R"({"app_name":"a","start_ms":)" + std::to_string(first + i) + R"(,"end_ms":0})";
    }
    text += "]}";
    ASSERT_LT(text.size(), 6000u);
    dir.write("activity.json", text);

    testing::LogCapture log;
    const auto store = restart(7000);
    const auto lines = drop_lines(log.text());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    const auto kept = store->all_sessions();
    EXPECT_EQ(kept.size() + lines[0].sessions, 100u);
    // The newest stay, the last of them still open.
    EXPECT_EQ(kept.front(), (AppSession{"sess-active", "a", "", first + 99, 0}));
    EXPECT_EQ(kept.back().start_ms, first + 100 - kept.size());
    EXPECT_LE(store->export_json().size(), 7000u);

    store->save();
    testing::LogCapture second;
    const auto again = restart(7000);
    EXPECT_EQ(again->all_sessions(), kept);
    EXPECT_TRUE(drop_lines(second.text()).empty()) << second.text();
    // What the first load could not keep is not lost: the file it read went
    // aside, byte for byte, before the save replaced it.
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(file)), text);
}

// The loader refuses more sessions than the cap holds of the smallest record a
// writer wrote; the writer's own densest file is never refused.
TEST_F(JournalCap, SessionLimitFollowsTheSmallestWrittenRecord) {
    testing::ManualClock early(1'000'000'000ULL);  // 1000 ms after the epoch: no session is a week old
    constexpr std::uint64_t cap = 40 * journal_layout::kSmallestSessionBytes;
    const std::size_t limit = cap / journal_layout::kSmallestSessionBytes;
    {
        // One-character ids, names and times: as small as records come.
        ActivityStore store(file, early, cap);
        std::vector<AppSession> smallest;
        for (char id = 'a'; id <= 'z'; ++id) {
            for (std::uint64_t start = 1; start <= 2; ++start)
                smallest.push_back({std::string(1, id) + (start == 1 ? "" : "2"), std::string(1, id), "", start, 9});
        }
        store.import_sessions(smallest);
        store.save();
    }
    ActivityStore reread(file, early, cap);
    testing::LogCapture log;
    reread.load();
    EXPECT_FALSE(!velmor::testing::kept_copies(file).empty()) << log.text();
    EXPECT_GE(reread.inventory().session_count, limit - 8);

    // A hand-made file of smaller records than any the writer writes.
    std::string text = R"({"app_sessions":[)";
    for (std::size_t i = 0; i <= limit; ++i) text += std::string(i ? "," : "") + R"({"app_name":"a","end_ms":9})";
    dir.write("activity.json", text + "]}");
    ASSERT_LE(fs::file_size(file), cap);
    ActivityStore refused(file, early, cap);
    refused.load();
    EXPECT_NE(log.text().find("Malformed journal at " + file), std::string::npos) << log.text();
    EXPECT_TRUE(!velmor::testing::kept_copies(file).empty());
    EXPECT_EQ(refused.inventory().session_count, 0u);
}

// A file as earlier versions wrote it (no repeated id) loads with every record
// it holds, and is written back byte for byte.
TEST_F(JournalCap, EarlierFileLoadsWithTheSameRecords) {
    const std::string earlier =
        R"({"app_sessions":[{"id":"sess-1699999000000","app_name":"Cursor","bundle_id":"com.cursor","start_ms":1699999000000,"end_ms":1699999100000},)"
        R"({"id":"imported-7","app_name":"Café \"Bar\"","bundle_id":"","start_ms":1699999200000,"end_ms":1699999300000},)"
        R"({"id":"sess-active","app_name":"Terminal","bundle_id":"com.term","start_ms":1699999900000,"end_ms":0}],)"
        R"("file_edits":[{"id":"file-1699999500000","path":"~/src/a.cpp","basename":"a.cpp","touched_ms":1699999500000}],)"
        R"("agent_claims":[{"id":"c1","agent_id":"claude-code","agent_session_id":"s","claim_type":"FILE_WRITE","path":"/x","grade":"REPORTED","outcome":"SUCCESS","reported_at_ms":1699999600000}]})";
    dir.write("activity.json", earlier);
    const auto store = restart();
    EXPECT_EQ(store->all_sessions().size(), 3u);
    store->save();
    EXPECT_EQ(testing::read_file(file), earlier);
}

}  // namespace
}  // namespace velmor::activity::testcase
