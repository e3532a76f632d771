// The lengths the journal counts before it writes are the lengths it writes:
// the size cap and the loader's session limit rest on them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "activity/activity_store.h"
#include "activity/journal_layout.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "util/json_escape.h"

namespace velmor::activity {
namespace {

namespace layout = journal_layout;

TEST(JournalLayout, CountedLengthsAreTheWrittenOnes) {
    // Texts that are written as they are, escaped, or repaired.
    const std::string texts[] = {
        "",
        "Safari",
        "quote \" and backslash \\",
        std::string("controls \b\f\n\r\t \x01\x1f and nul ") + '\0' + " end",
        "DEL \x7f stays",
        "UTF-8: \xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
        "bad bytes: \xFF \xC3 \xE2\x80 \xED\xA0\x80 \xC0\xAF",
        "truncated at the end \xF0\x9F\x98",
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(util::json_escaped_length(t), util::json_escape(t).size());
        const AppSession s{t, "app " + t, t, 1'700'000'000'000ULL, 18'446'744'073'709'551'615ULL};
        const FileEdit e{t, "/p/" + t, t, 0};
        const AgentClaimRecord c{t, t, t, t, t, t, t, 9};
        // Each written alone into no room measured: the writer makes its own.
        auto written = [](const std::function<void(layout::TextWriter&)>& write) {
            layout::TextWriter w(0);
            write(w);
            return w.finish();
        };
        const std::string session = written([&](auto& w) { w.session(s); });
        EXPECT_EQ(session.size(), layout::session_bytes(s));
        EXPECT_EQ(session, R"({"id":")" + util::json_escape(t) + R"(","app_name":")" + util::json_escape(s.app_name) +
                               R"(","bundle_id":")" + util::json_escape(t) +
                               R"(","start_ms":1700000000000,"end_ms":18446744073709551615})");
        EXPECT_EQ(written([&](auto& w) { w.open_session(s.app_name, s.bundle_id, s.start_ms); }).size(),
                  layout::open_session_bytes(s.app_name, s.bundle_id, s.start_ms));
        EXPECT_EQ(written([&](auto& w) { w.edit(e); }).size(), layout::edit_bytes(e));
        EXPECT_EQ(written([&](auto& w) { w.claim(c); }).size(), layout::claim_bytes(c));
    }
    for (const std::uint64_t v : {0ULL, 9ULL, 10ULL, 99ULL, 1'000'000ULL, 18'446'744'073'709'551'615ULL})
        EXPECT_EQ(layout::decimal_digits(v), std::to_string(v).size()) << v;
}

// The smallest session a writer ever put in a file, with its comma, is the
// size the loader's session limit divides the cap by: earlier versions wrote
// an empty id back as they had read it; this one gives it an id.
TEST(JournalLayout, SmallestSessionRecordIsTheOneWritersWrote) {
    const std::string earliest = R"({"id":"","app_name":"b","bundle_id":"","start_ms":1,"end_ms":2},)";
    EXPECT_EQ(earliest.size(), layout::kSmallestSessionBytes);
    layout::TextWriter w(0);
    w.session({"", "b", "", 1, 2});
    w.raw(",");
    EXPECT_EQ(w.finish(), earliest);

    testing::TempDir dir;
    testing::ManualClock clock(1'000'000'000ULL);  // 1000 ms after the epoch: nothing is past the week
    dir.write("activity.json", "{\"app_sessions\":[" + earliest.substr(0, earliest.size() - 1) + "]}");
    ActivityStore store(dir.file("activity.json"), clock);
    store.load();
    ASSERT_TRUE(store.import_session({"c", "d", "", 3, 4}));
    EXPECT_EQ(store.export_json(),
              R"({"app_sessions":[{"id":"sess-1","app_name":"b","bundle_id":"","start_ms":1,"end_ms":2},)"
              R"({"id":"c","app_name":"d","bundle_id":"","start_ms":3,"end_ms":4}],"file_edits":[],"agent_claims":[]})");
}

}  // namespace
}  // namespace velmor::activity
