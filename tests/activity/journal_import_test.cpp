// An import into a journal that already holds records: ids are times, so two
// machines' records (or two of one document) can share one; none is written
// over another, an older open session is kept, and the counts are what the
// journal holds once the import is written and after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "journal_case.h"
#include "support/disk_faults.h"

namespace velmor::activity::testcase {
namespace {

using NotKept = ActivityStore::NotKept;

class JournalImport : public JournalCase {
protected:
    const std::uint64_t t = kNowMs - 100'000;
    const std::string ms = std::to_string(t);
};

std::vector<AppSession> by_start(std::vector<AppSession> sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const AppSession& a, const AppSession& b) { return a.start_ms < b.start_ms; });
    return sessions;
}

// The records of an activity.json text, as an export lists them.
struct Records {
    std::vector<AppSession> sessions;
    std::vector<FileEdit> edits;
};
Records records_of(const std::string& text) {
    const auto doc = nlohmann::json::parse(text);
    Records r;
    for (const auto& s : doc["app_sessions"])
        r.sessions.push_back({s["id"], s["app_name"], s["bundle_id"], s["start_ms"], s["end_ms"]});
    for (const auto& e : doc["file_edits"]) r.edits.push_back({e["id"], e["path"], e["basename"], e["touched_ms"]});
    return r;
}

// Daemon B holds "Local" and /local/x.txt, both of time T; daemon A's export
// holds "Mail" and /p/c.txt of the same time, so the same ids.
TEST_F(JournalImport, AnotherMachinesRecordsOfTheSameIdsAreAddedBesideTheLocalOnes) {
    ActivityStore store(file, clock);
    store.record_app_focus("Local", "l", t);
    store.record_app_focus("Terminal", "s", t + 50);
    store.record_file_touch("/local/x.txt", t);
    const std::vector<AppSession> local_sessions = store.all_sessions();
    ASSERT_EQ(by_start(local_sessions).front().id, "sess-" + ms);

    const std::vector<AppSession> theirs = {{"sess-" + ms, "Mail", "m", t, t + 30}};
    const std::vector<FileEdit> their_edits = {{"file-" + ms, "/p/c.txt", "c.txt", t}};
    const auto outcome = store.import_records(theirs, their_edits);
    EXPECT_EQ(outcome.sessions.kept, 1u);
    EXPECT_EQ(outcome.edits.kept, 1u);
    EXPECT_TRUE(outcome.sessions.not_kept.empty());
    EXPECT_TRUE(outcome.edits.not_kept.empty());

    const std::vector<AppSession> expected = {{"sess-" + ms, "Local", "l", t, t + 50},
                                              {"sess-" + ms + "-2", "Mail", "m", t, t + 30},
                                              {"sess-active", "Terminal", "s", t + 50, 0}};
    const std::vector<FileEdit> expected_edits = {{"file-" + ms, "/local/x.txt", "x.txt", t},
                                                  {"file-" + ms + "-2", "/p/c.txt", "c.txt", t}};
    EXPECT_EQ(by_start(store.all_sessions()), expected);
    EXPECT_EQ(store.all_file_edits(), expected_edits);

    // Imported again: the same records, matched by what they are.
    const auto again = store.import_records(theirs, their_edits);
    EXPECT_EQ(again.sessions.kept, 1u);
    EXPECT_EQ(again.edits.kept, 1u);
    EXPECT_EQ(by_start(store.all_sessions()), expected);
    EXPECT_EQ(store.all_file_edits(), expected_edits);

    const auto restarted = restart();
    EXPECT_EQ(by_start(restarted->all_sessions()), expected);
    EXPECT_EQ(restarted->all_file_edits(), expected_edits);
}

// Records without ids take "sess-T", "sess-T-2"; a later record whose own id
// is one of those is a third record, not an update of the first.
TEST_F(JournalImport, ADocumentWhoseIdsRepeatEachOtherKeepsEveryRecord) {
    ActivityStore store(file, clock);
    const auto outcome = store.import_records(
        {{"", "Slack", "", t, t + 10}, {"", "Zoom", "", t, t + 20}, {"sess-" + ms, "Mail", "", t, t + 30}},
        {{"", "/w/a.txt", "", t}, {"", "/w/b.txt", "", t}, {"file-" + ms, "/w/c.txt", "", t}});
    EXPECT_EQ(outcome.sessions.kept, 3u);
    EXPECT_EQ(outcome.edits.kept, 3u);
    const auto restarted = restart();
    const auto sessions = restarted->all_sessions();
    const auto edits = restarted->all_file_edits();
    ASSERT_EQ(sessions.size(), 3u);
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_TRUE(repeated_ids(sessions).empty());
    EXPECT_TRUE(repeated_ids(edits).empty());
    for (const char* app : {"Slack", "Zoom", "Mail"})
        EXPECT_EQ(std::count_if(sessions.begin(), sessions.end(), [&](const AppSession& s) { return s.app_name == app; }), 1)
            << app;
}

// The journal's open session is "Local", since T + 100.
TEST_F(JournalImport, ImportedOpenSessionsAreKeptWhateverTheirAge) {
    const std::string local = "sess-" + std::to_string(t + 100);
    struct Case {
        const char* name;
        std::vector<AppSession> given;  // open ones, as an export lists them
        std::vector<AppSession> expected;
    } cases[] = {
        {"older: closed when the journal's began",
         {{"sess-active", "Mail", "m", t, 0}},
         {{"sess-" + ms, "Mail", "m", t, t + 100}, {"sess-active", "Local", "l", t + 100, 0}}},
        {"as old, another application: closed a millisecond on",
         {{"sess-active", "Mail", "m", t + 100, 0}},
         {{local, "Mail", "m", t + 100, t + 101}, {"sess-active", "Local", "l", t + 100, 0}}},
        {"newer: the journal's is closed at its start",
         {{"sess-active", "Mail", "m", t + 200, 0}},
         {{local, "Local", "l", t + 100, t + 200}, {"sess-active", "Mail", "m", t + 200, 0}}},
        {"the journal's own: the same record",
         {{"sess-active", "Local", "l2", t + 100, 0}},
         {{"sess-active", "Local", "l2", t + 100, 0}}},
        {"closed since it was exported: left as the journal knows it",
         {{"sess-active", "Old", "o", t - 500, 0}},
         {{"sess-" + std::to_string(t - 500), "Old", "o", t - 500, t - 400}, {"sess-active", "Local", "l", t + 100, 0}}},
        {"several in one document",
         {{"sess-active", "Zoom", "z", t + 300, 0}, {"sess-active", "Mail", "m", t, 0}, {"sess-active", "Figma", "f", t + 400, 0}},
         {{"sess-" + ms, "Mail", "m", t, t + 300},
          {local, "Local", "l", t + 100, t + 300},
          {"sess-" + std::to_string(t + 300), "Zoom", "z", t + 300, t + 400},
          {"sess-active", "Figma", "f", t + 400, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        ActivityStore store(file, clock);
        if (std::string(c.name).starts_with("closed since")) {
            store.record_app_focus("Old", "o", t - 500);
            store.record_app_focus("Gap", "g", t - 400);
        }
        store.record_app_focus("Local", "l", t + 100);
        auto expected = c.expected;
        if (std::string(c.name).starts_with("closed since"))
            expected.insert(expected.begin() + 1, {"sess-" + std::to_string(t - 400), "Gap", "g", t - 400, t + 100});
        const auto outcome = store.import_records(c.given, {});
        EXPECT_EQ(outcome.sessions.kept, c.given.size());
        EXPECT_TRUE(outcome.sessions.not_kept.empty());
        EXPECT_EQ(by_start(store.all_sessions()), by_start(expected));
        EXPECT_EQ(by_start(restart()->all_sessions()), by_start(expected));
    }
}

// A record the document gives twice is one record, counted once and named
// once as the same as the later one; a refused one is named too.
TEST_F(JournalImport, ARecordTheDocumentRepeatsIsCountedOnce) {
    ActivityStore store(file, clock);
    const auto outcome = store.import_records(
        {{"", "Mail", "", t, t + 10}, {"", "", "", t, t + 1}, {"", "Mail", "", t, t + 20}},
        {{"e1", "~/a", "", t}, {"e2", "~/a", "", t + 5}});
    EXPECT_EQ(outcome.sessions.kept, 1u);
    ASSERT_EQ(outcome.sessions.not_kept.size(), 2u);
    EXPECT_EQ(outcome.sessions.not_kept[0].index, 0u);
    EXPECT_EQ(outcome.sessions.not_kept[0].reason, NotKept::repeated);
    EXPECT_EQ(outcome.sessions.not_kept[0].same_as, 2u);
    EXPECT_EQ(outcome.sessions.not_kept[1].index, 1u);
    EXPECT_EQ(outcome.sessions.not_kept[1].reason, NotKept::refused);
    EXPECT_EQ(store.all_sessions(), (std::vector<AppSession>{{"sess-" + ms, "Mail", "", t, t + 20}}));

    EXPECT_EQ(outcome.edits.kept, 1u);
    ASSERT_EQ(outcome.edits.not_kept.size(), 1u);
    EXPECT_EQ(outcome.edits.not_kept[0].reason, NotKept::repeated);
    EXPECT_EQ(store.all_file_edits(), (std::vector<FileEdit>{{"e1", "~/a", "a", t + 5}}));
}

// A daemon's own export imported again changes nothing; one whose records
// changed since updates them in place; imported into another journal whose
// records share its ids, every record of it is there after a restart.
TEST_F(JournalImport, AnExportRoundTripsThroughAnImport) {
    ActivityStore store(file, clock);
    for (std::uint64_t i = 0; i < 20; ++i) {
        store.record_app_focus("App" + std::to_string(i % 4), "b", t + i * 1000);
        store.record_file_touch("/w/f" + std::to_string(i % 7), t + i * 1000);
    }
    const Records exported = records_of(store.export_json());
    const auto before_sessions = store.all_sessions();
    const auto before_edits = store.all_file_edits();
    auto outcome = store.import_records(exported.sessions, exported.edits);
    EXPECT_EQ(outcome.sessions.kept, exported.sessions.size());
    EXPECT_EQ(outcome.edits.kept, exported.edits.size());
    EXPECT_EQ(store.all_sessions(), before_sessions);
    EXPECT_EQ(store.all_file_edits(), before_edits);

    Records changed = exported;
    changed.sessions.front().end_ms += 500;
    changed.edits.front().touched_ms += 90'000;
    outcome = store.import_records(changed.sessions, changed.edits);
    EXPECT_EQ(outcome.sessions.kept, exported.sessions.size());
    EXPECT_EQ(outcome.edits.kept, exported.edits.size());
    EXPECT_EQ(store.all_sessions().size(), before_sessions.size());
    EXPECT_EQ(store.all_file_edits().size(), before_edits.size());
    EXPECT_EQ(records_of(store.export_json()).sessions, changed.sessions);
    EXPECT_EQ(records_of(store.export_json()).edits, changed.edits);

    // Another journal, whose records began at the same times under other names.
    ActivityStore other(dir.file("other.json"), clock);
    for (std::uint64_t i = 0; i < 20; ++i) {
        other.record_app_focus("Mine" + std::to_string(i % 3), "m", t + i * 1000);
        other.record_file_touch("/mine/g" + std::to_string(i % 5), t + i * 1000);
    }
    const auto theirs_before = records_of(other.export_json());
    outcome = other.import_records(changed.sessions, changed.edits);
    EXPECT_EQ(outcome.sessions.kept, changed.sessions.size());
    EXPECT_EQ(outcome.edits.kept, changed.edits.size());
    ActivityStore reread(dir.file("other.json"), clock);
    reread.load();
    const Records after = records_of(reread.export_json());
    EXPECT_TRUE(repeated_ids(after.sessions).empty());
    EXPECT_TRUE(repeated_ids(after.edits).empty());
    // Both open sessions began at one time: the imported one is closed, both kept.
    EXPECT_EQ(after.sessions.size(), theirs_before.sessions.size() + changed.sessions.size());
    EXPECT_EQ(after.edits.size(), theirs_before.edits.size() + changed.edits.size());
    auto holds = [&](const AppSession& s) {
        return std::any_of(after.sessions.begin(), after.sessions.end(), [&](const AppSession& a) {
            return a.app_name == s.app_name && a.start_ms == s.start_ms &&
                   (s.end_ms == 0 || a.end_ms == s.end_ms) && a.bundle_id == s.bundle_id;
        });
    };
    for (const auto& s : changed.sessions) EXPECT_TRUE(holds(s)) << s.app_name << " " << s.start_ms;
    for (const auto& s : theirs_before.sessions) EXPECT_TRUE(holds(s)) << s.app_name << " " << s.start_ms;
    for (const auto& e : changed.edits)
        EXPECT_TRUE(std::any_of(after.edits.begin(), after.edits.end(), [&](const FileEdit& a) {
            return a.path == e.path && a.touched_ms == e.touched_ms;
        })) << e.path;
}

// Past the file's cap the oldest records go, imported or not: the counts are
// the records of the document the file holds, and a restart finds each one.
TEST_F(JournalImport, CountsAreTheRecordsTheWrittenFileHolds) {
    constexpr std::uint64_t kCap = 4 * 1024;
    ActivityStore store(file, clock, kCap);
    for (std::uint64_t i = 0; i < 10; ++i) store.record_app_focus("Local" + std::to_string(i), "l", t + 50'000 + i);
    std::vector<AppSession> given;
    for (std::uint64_t i = 0; i < 80; ++i) given.push_back({"", "Editor", "e", t + i * 100, t + i * 100 + 50});
    const auto outcome = store.import_records(given, {});
    std::size_t over = 0;
    for (const auto& n : outcome.sessions.not_kept) {
        EXPECT_EQ(n.reason, NotKept::over_limit);
        ++over;
    }
    ASSERT_GT(over, 0u);
    EXPECT_EQ(outcome.sessions.kept + over, given.size());

    const auto restarted = restart(kCap);
    const auto held = restarted->all_sessions();
    std::size_t found = 0;
    for (const auto& s : given)
        found += std::count_if(held.begin(), held.end(), [&](const AppSession& h) {
            return h.app_name == s.app_name && h.start_ms == s.start_ms;
        });
    EXPECT_EQ(found, outcome.sessions.kept);
    // The ones dropped are the oldest.
    for (const auto& n : outcome.sessions.not_kept) {
        for (std::size_t i = 0; i < given.size(); ++i) {
            const bool kept = std::none_of(outcome.sessions.not_kept.begin(), outcome.sessions.not_kept.end(),
                                           [&](const auto& m) { return m.index == i; });
            if (kept) {
                EXPECT_LT(given[n.index].end_ms, given[i].end_ms);
            }
        }
    }
}

// The journal holds "Editor" from T to T + 50 min and /p/report.md touched at
// T + 50 min; a copy of the same records, older, as new or newer, updates
// each in place: the later end and touch stay, the rest is the copy's.
TEST_F(JournalImport, AnOlderCopyNeverRollsARecordBack) {
    constexpr std::uint64_t kMin = 60'000;
    const std::uint64_t start = t - 60 * kMin;
    struct Case {
        const char* name;
        AppSession session;
        FileEdit edit;
        AppSession expected_session;
        FileEdit expected_edit;
    } cases[] = {
        {"older", {"sess-" + std::to_string(start), "Editor", "e-old", start, start + kMin}, {"", "/p/report.md", "", start},
         {"sess-" + std::to_string(start), "Editor", "e-old", start, start + 50 * kMin},
         {"file-" + std::to_string(start + 50 * kMin), "/p/report.md", "report.md", start + 50 * kMin}},
        {"as new, under other ids", {"mine", "Editor", "e", start, start + 50 * kMin}, {"theirs", "/p/report.md", "", start + 50 * kMin},
         {"sess-" + std::to_string(start), "Editor", "e", start, start + 50 * kMin},
         {"file-" + std::to_string(start + 50 * kMin), "/p/report.md", "report.md", start + 50 * kMin}},
        {"newer: the session grew longer", {"", "Editor", "e2", start, start + 55 * kMin}, {"", "/p/report.md", "r", start + 55 * kMin},
         {"sess-" + std::to_string(start), "Editor", "e2", start, start + 55 * kMin},
         {"file-" + std::to_string(start + 50 * kMin), "/p/report.md", "r", start + 55 * kMin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        ActivityStore store(file, clock);
        store.import_records({{"", "Editor", "e", start, start + 50 * kMin}}, {{"", "/p/report.md", "", start + 50 * kMin}});
        const auto outcome = store.import_records({c.session}, {c.edit});
        EXPECT_EQ(outcome.sessions.kept, 1u);
        EXPECT_EQ(outcome.edits.kept, 1u);
        EXPECT_TRUE(outcome.sessions.not_kept.empty());
        EXPECT_TRUE(outcome.edits.not_kept.empty());
        const std::vector<AppSession> sessions = {c.expected_session};
        const std::vector<FileEdit> edits = {c.expected_edit};
        EXPECT_EQ(store.all_sessions(), sessions);
        EXPECT_EQ(store.all_file_edits(), edits);
        const auto restarted = restart();
        EXPECT_EQ(restarted->all_sessions(), sessions);
        EXPECT_EQ(restarted->all_file_edits(), edits);
    }
}

// The journal watches "Editor", open since T. A document's closed copy of it
// is that record, which stays open; with the document's newer open session
// ("Terminal" at T + 20), Editor is closed once, at the later of that start
// and the copy's end, whatever the order of the document's records.
TEST_F(JournalImport, AClosedCopyOfTheOpenSessionIsThatSessionInEveryOrder) {
    {
        ActivityStore store(file, clock);
        store.record_app_focus("Editor", "e", t);
        const auto outcome = store.import_records({{"sess-" + ms, "Editor", "e2", t, t + 10}}, {});
        EXPECT_EQ(outcome.sessions.kept, 1u);
        EXPECT_TRUE(outcome.sessions.not_kept.empty());
        const std::vector<AppSession> open = {{"sess-active", "Editor", "e2", t, 0}};
        EXPECT_EQ(store.all_sessions(), open);
        EXPECT_EQ(restart()->all_sessions(), open);
    }
    for (const std::uint64_t copy_end : {t + 10, t + 30}) {
        const std::vector<AppSession> document = {{"sess-" + ms, "Editor", "e", t, copy_end},
                                                  {"sess-active", "Editor", "e", t, 0},
                                                  {"sess-active", "Terminal", "s", t + 20, 0}};
        const std::vector<AppSession> expected = {{"sess-" + ms, "Editor", "e", t, std::max(t + 20, copy_end)},
                                                  {"sess-active", "Terminal", "s", t + 20, 0}};
        std::vector<std::size_t> order = {0, 1, 2};
        do {
            SCOPED_TRACE("copy ends at T + " + std::to_string(copy_end - t) + ", order " + std::to_string(order[0]) +
                         std::to_string(order[1]) + std::to_string(order[2]));
            std::filesystem::remove(file);
            ActivityStore store(file, clock);
            store.record_app_focus("Editor", "e", t);
            std::vector<AppSession> given;
            for (const std::size_t i : order) given.push_back(document[i]);
            const auto outcome = store.import_records(given, {});
            // The two copies of Editor are one record, held once.
            EXPECT_EQ(outcome.sessions.kept, 2u);
            ASSERT_EQ(outcome.sessions.not_kept.size(), 1u);
            EXPECT_EQ(outcome.sessions.not_kept[0].reason, NotKept::repeated);
            EXPECT_EQ(by_start(store.all_sessions()), expected);
            EXPECT_EQ(by_start(restart()->all_sessions()), expected);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The journal holds "Mail" as sess-T and "Editor" as sess-T-2, /p/a as
// file-T and /p/b as file-T-2: a copy of Editor or /p/b, with no id, another
// id or the id the other record holds, updates it under its own id, at every
// import and after a restart.
TEST_F(JournalImport, ARecordMatchedByAnImportKeepsItsId) {
    ActivityStore store(file, clock);
    store.import_records({{"", "Mail", "m", t, t + 10}, {"", "Editor", "e", t, t + 20}},
                         {{"", "/p/a", "", t}, {"", "/p/b", "", t}});
    const std::vector<AppSession> sessions = {{"sess-" + ms, "Mail", "m", t, t + 10},
                                              {"sess-" + ms + "-2", "Editor", "e", t, t + 20}};
    const std::vector<FileEdit> edits = {{"file-" + ms, "/p/a", "a", t}, {"file-" + ms + "-2", "/p/b", "b", t}};
    ASSERT_EQ(store.all_sessions(), sessions);
    ASSERT_EQ(store.all_file_edits(), edits);
    for (const std::string& id : std::vector<std::string>{"", "", "elsewhere", "sess-" + ms, "sess-" + ms + "-3"}) {
        SCOPED_TRACE("given id \"" + id + "\"");
        const std::string edit_id = id.empty() ? id : "file" + id.substr(4);
        const auto outcome = store.import_records({{id, "Editor", "e", t, t + 20}}, {{edit_id, "/p/b", "", t}});
        EXPECT_EQ(outcome.sessions.kept, 1u);
        EXPECT_EQ(outcome.edits.kept, 1u);
        EXPECT_EQ(store.all_sessions(), sessions);
        EXPECT_EQ(store.all_file_edits(), edits);
        const auto restarted = restart();
        EXPECT_EQ(restarted->all_sessions(), sessions);
        EXPECT_EQ(restarted->all_file_edits(), edits);
    }
}

// A full disk: the import merges, but counts nothing it could not write; a
// record the journal refused is still named for why. What it merged waits in
// memory, the next save writes it, and the same records imported again are
// counted once, where they are.
TEST_F(JournalImport, AWriteThatFailsCountsNothingAndTheNextSaveWritesWhatWasMerged) {
    ActivityStore store(file, clock);
    const std::vector<AppSession> sessions = {{"s1", "Mail", "m", t, t + 30}, {"s2", "", "x", t, t + 30}};
    const std::vector<FileEdit> edits = {{"f1", "/p/c.txt", "c.txt", t}};

    testing::DiskFaults faults;
    faults.fail(dir.path().string());
    const auto full = store.import_records(sessions, edits);
    EXPECT_EQ(full.save_error, ENOSPC);
    EXPECT_EQ(full.sessions.kept, 0u);
    ASSERT_EQ(full.sessions.not_kept.size(), 2u);
    EXPECT_EQ(full.sessions.not_kept[0].reason, NotKept::unsaved);
    EXPECT_EQ(full.sessions.not_kept[1].reason, NotKept::refused);
    EXPECT_EQ(full.edits.kept, 0u);
    ASSERT_EQ(full.edits.not_kept.size(), 1u);
    EXPECT_EQ(full.edits.not_kept[0].reason, NotKept::unsaved);
    EXPECT_FALSE(store.import_session({"s3", "Notes", "n", t + 40, t + 50}));
    errno = 0;
    EXPECT_FALSE(store.save());
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.all_sessions().size(), 2u);

    faults.heal();
    EXPECT_TRUE(store.save());
    EXPECT_EQ(restart()->all_sessions().size(), 2u);
    EXPECT_EQ(restart()->all_file_edits().size(), 1u);
    const auto again = store.import_records(sessions, edits);
    EXPECT_EQ(again.save_error, 0);
    EXPECT_EQ(again.sessions.kept, 1u);
    EXPECT_EQ(again.edits.kept, 1u);
    const auto reloaded = restart();
    EXPECT_EQ(by_start(reloaded->all_sessions()),
              (std::vector<AppSession>{{"s1", "Mail", "m", t, t + 30}, {"s3", "Notes", "n", t + 40, t + 50}}));
    EXPECT_EQ(reloaded->all_file_edits().size(), 1u);
}

}  // namespace
}  // namespace velmor::activity::testcase
