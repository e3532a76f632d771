// Every id in the journal is unique: new records that would repeat one get a
// suffix, an earlier file's repeats are mended as it loads, and an import
// never writes one record over another.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "journal_case.h"

namespace velmor::activity::testcase {
namespace {

class JournalIds : public JournalCase {};

std::vector<std::string> ids_of(const std::vector<AppSession>& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> ids_of(const std::vector<FileEdit>& edits) {
    std::vector<std::string> ids;
    for (const auto& e : edits) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST_F(JournalIds, RecordsMadeInOneMillisecondGetDistinctIds) {
    ActivityStore store(file, clock);
    const std::uint64_t t = kNowMs - 60'000;
    const std::string ms = std::to_string(t);
    // Three paths first touched in one millisecond (two commits of one second).
    for (const char* path : {"/srv/a.txt", "/srv/b.txt", "/srv/c.txt"}) store.record_file_touch(path, t);
    // Imported without ids: the form the journal gives them, suffixed.
    store.import_file_edits({{"", "/srv/d.txt", "", t}, {"", "/srv/e.txt", "", t}});
    EXPECT_EQ(ids_of(store.all_file_edits()),
              (std::vector<std::string>{"file-" + ms, "file-" + ms + "-2", "file-" + ms + "-3", "file-" + ms + "-4",
                                        "file-" + ms + "-5"}));

    // Sessions: two applications started in one millisecond, imported without
    // ids; then a focus session that began then too, closed by the next one.
    store.import_sessions({{"", "Mail", "", t, t + 10}, {"", "Notes", "", t, t + 20}});
    store.record_app_focus("Cursor", "c", t);
    store.record_app_focus("Terminal", "s", t + 30);
    const auto sessions = store.all_sessions();
    EXPECT_EQ(ids_of(sessions),
              (std::vector<std::string>{"sess-" + ms, "sess-" + ms + "-2", "sess-" + ms + "-3", "sess-active"}));

    // Written and read back, they stay as they are.
    store.save();
    const auto again = restart();
    EXPECT_EQ(again->all_sessions(), sessions);
    EXPECT_EQ(ids_of(again->all_file_edits()), ids_of(store.all_file_edits()));
}

// An earlier version wrote the same id twice (two touches in one millisecond,
// two imported sessions of one start). The first holder keeps it; the others
// get the suffixed form, after every id the file gave, so none takes an id a
// later record holds; nothing else changes, and the next load changes nothing.
TEST_F(JournalIds, RepeatedIdsOfAnEarlierFileAreMendedAsItLoads) {
    const std::string s1 = std::to_string(kNowMs - 9000), s2 = std::to_string(kNowMs - 8000),
                      s3 = std::to_string(kNowMs - 7000);
    dir.write("activity.json",
              R"({"app_sessions":[)"
              R"({"id":"sess-)" + s1 + R"(","app_name":"Mail","bundle_id":"","start_ms":)" + s1 + R"(,"end_ms":)" + s2 + "},"
              R"({"id":"sess-)" + s1 + R"(","app_name":"Notes","bundle_id":"","start_ms":)" + s1 + R"(,"end_ms":)" + s2 + "},"
              R"({"id":"","app_name":"Zoom","bundle_id":"","start_ms":)" + s1 + R"(,"end_ms":)" + s2 + "},"
              R"({"id":"sess-)" + s1 + R"(-2","app_name":"Figma","bundle_id":"","start_ms":)" + s2 + R"(,"end_ms":)" + s3 + "}],"
              R"("file_edits":[)"
              R"({"id":"file-)" + s1 + R"(","path":"~/a","basename":"a","touched_ms":)" + s1 + "},"
              R"({"id":"file-)" + s1 + R"(","path":"~/b","basename":"b","touched_ms":)" + s1 + "},"
              R"({"path":"~/c","basename":"c","touched_ms":)" + s1 + "}]}");
    const auto store = restart();
    auto find = [&](const std::string& app) {
        for (const auto& s : store->all_sessions())
            if (s.app_name == app) return s;
        return AppSession{};
    };
    EXPECT_EQ(find("Mail").id, "sess-" + s1);
    EXPECT_EQ(find("Figma").id, "sess-" + s1 + "-2");  // the file's own id
    EXPECT_EQ(find("Notes").id, "sess-" + s1 + "-3");
    EXPECT_EQ(find("Zoom").id, "sess-" + s1 + "-4");
    EXPECT_EQ(find("Zoom").end_ms, kNowMs - 8000);
    const auto edits = store->all_file_edits();
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[0].id, "file-" + s1);
    EXPECT_EQ(edits[1].id, "file-" + s1 + "-2");
    EXPECT_EQ(edits[2].id, "file-" + s1 + "-3");
    EXPECT_EQ(edits[1].path, "~/b");

    store->save();
    const std::string written = testing::read_file(file);
    restart()->save();
    EXPECT_EQ(testing::read_file(file), written);
}

// Many records that share one id, in a file or in an import, each get the
// next free suffix without searching from the start again: thirty thousand
// of them would otherwise cost hundreds of millions of probes.
TEST_F(JournalIds, ManyRecordsOfOneIdGetTheirSuffixesInOnePass) {
    constexpr int kMany = 30'000;
    const std::string t = std::to_string(kNowMs - 9000);
    std::string sessions, edits;
    for (int i = 0; i < kMany; ++i) {
        sessions += (i ? "," : "");
        sessions += R"({"id":"sess-)" + t + R"(","app_name":"a)" + std::to_string(i) + R"(","start_ms":)" + t +
                    R"(,"end_ms":)" + t + "1}";
        edits += (i ? "," : "");
        edits += R"({"path":"~/f)" + std::to_string(i) + R"(","basename":"f","touched_ms":)" + t + "}";
    }
    dir.write("activity.json", R"({"app_sessions":[)" + sessions + R"(],"file_edits":[)" + edits + "]}");
    const auto store = restart();
    const auto session_ids = ids_of(store->all_sessions());
    const auto edit_ids = ids_of(store->all_file_edits());
    ASSERT_EQ(session_ids.size(), static_cast<std::size_t>(kMany));
    ASSERT_EQ(edit_ids.size(), static_cast<std::size_t>(kMany));
    EXPECT_EQ(std::adjacent_find(session_ids.begin(), session_ids.end()), session_ids.end());
    EXPECT_EQ(std::adjacent_find(edit_ids.begin(), edit_ids.end()), edit_ids.end());

    std::vector<FileEdit> imported;
    for (int i = 0; i < kMany; ++i) imported.push_back({"", "~/g" + std::to_string(i), "", kNowMs - 5000});
    ActivityStore fresh(dir.file("other.json"), clock);
    EXPECT_EQ(fresh.import_file_edits(imported), imported.size());
    const auto imported_ids = ids_of(fresh.all_file_edits());
    EXPECT_EQ(std::adjacent_find(imported_ids.begin(), imported_ids.end()), imported_ids.end());
    EXPECT_EQ(imported_ids.size(), imported.size());
}

// An import updates the record it is: the holder of its id when that began as
// it did (same application and start, same path), else the first with its
// application and start or path; the record updated keeps its own id. Any
// other is added, under its own id or, when another record holds that, a
// fresh one.
TEST_F(JournalIds, ImportUpdatesTheRecordItIsAndAddsEveryOther) {
    ActivityStore store(file, clock);
    const std::uint64_t t = kNowMs - 100'000;
    store.import_sessions({{"x1", "Mail", "", t, t + 10}, {"x2", "Notes", "", t + 100, t + 110}});
    store.import_file_edits({{"f1", "~/a", "", t}, {"f2", "~/b", "", t + 1}});
    struct Case {
        const char* name;
        AppSession session;
        std::vector<AppSession> expected;
    } cases[] = {
        {"by id and what it is", {"x2", "Notes", "n", t + 100, t + 150},
         {{"x1", "Mail", "", t, t + 10}, {"x2", "Notes", "n", t + 100, t + 150}}},
        {"by name and start, keeping its own id", {"y1", "Mail", "m", t, t + 20},
         {{"x1", "Mail", "m", t, t + 20}, {"x2", "Notes", "n", t + 100, t + 150}}},
        // x2 is Notes: Mail is updated and keeps its own id.
        {"by name and start, never taking an id another holds", {"x2", "Mail", "", t, t + 30},
         {{"x1", "Mail", "", t, t + 30}, {"x2", "Notes", "n", t + 100, t + 150}}},
        // x2 is Notes, and no Zoom began then: a record of its own.
        {"an id another holds, nothing of that name and start: added beside it", {"x2", "Zoom", "z", t + 500, t + 600},
         {{"x1", "Mail", "", t, t + 30}, {"x2", "Notes", "n", t + 100, t + 150}, {"x2-2", "Zoom", "z", t + 500, t + 600}}},
        {"without an id, by name and start", {"", "Mail", "", t, t + 40},
         {{"x1", "Mail", "", t, t + 40}, {"x2", "Notes", "n", t + 100, t + 150}, {"x2-2", "Zoom", "z", t + 500, t + 600}}},
        {"added", {"z", "Figma", "", t + 700, t + 800},
         {{"x1", "Mail", "", t, t + 40}, {"x2", "Notes", "n", t + 100, t + 150}, {"x2-2", "Zoom", "z", t + 500, t + 600},
          {"z", "Figma", "", t + 700, t + 800}}},
    };
    auto by_start = [](std::vector<AppSession> sessions) {
        std::sort(sessions.begin(), sessions.end(),
                  [](const AppSession& a, const AppSession& b) { return a.start_ms < b.start_ms; });
        return sessions;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store.import_sessions({c.session}), 1u);
        EXPECT_EQ(by_start(store.all_sessions()), c.expected);
    }

    // f1 is ~/a, so ~/b is updated under its own id; g updates ~/a's record,
    // which keeps f1; f2 is ~/b's, so ~/c is added beside it.
    EXPECT_EQ(store.import_file_edits({{"f1", "~/b", "", t + 5}, {"g", "~/a", "", t + 6}, {"", "~/new", "", t + 7},
                                       {"f2", "~/c", "", t + 8}}),
              4u);
    EXPECT_EQ(store.all_file_edits(), (std::vector<FileEdit>{{"f1", "~/a", "a", t + 6},
                                                            {"f2", "~/b", "b", t + 5},
                                                            {"file-" + std::to_string(t + 7), "~/new", "new", t + 7},
                                                            {"f2-2", "~/c", "c", t + 8}}));
}

}  // namespace
}  // namespace velmor::activity::testcase
