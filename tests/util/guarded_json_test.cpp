// The guarded parse of state files: what a document would cost is measured
// before it is built, and the measure holds the library's real allocations
// from above for every shape, so a file of millions of tiny values is refused
// while files of real records, however large their texts, still parse.

#include "util/guarded_json.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace velmor::util {
namespace {

std::string list_of(std::size_t count, const std::function<std::string(std::size_t)>& element) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += element(i);
    }
    return text + "]";
}

// The same, as an object's members.
std::string object_of(std::size_t count, const std::function<std::string(std::size_t)>& member) {
    std::string text = list_of(count, member);
    text.front() = '{';
    text.back() = '}';
    return text;
}

std::string parse_problem(const std::string& text) {
    try {
        parse_json_within(text, 64);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Bytes in use by the allocator's arenas while `doc` is alive.
std::size_t allocated_by_parse(const std::string& text) {
    const std::size_t before = ::mallinfo2().uordblks;
    nlohmann::json doc = nlohmann::json::parse(text);
    return ::mallinfo2().uordblks - before;
}

TEST(GuardedJson, EstimateHoldsTheParsersAllocationsFromAboveForEveryShape) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator stands in for glibc's, whose arenas mallinfo2
    // reports, so what the parser takes cannot be seen here.
    GTEST_SKIP() << "the allocator is the sanitizer's";
#endif
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty objects", list_of(20000, [](std::size_t) { return "{}"; })},
        {"empty arrays", list_of(20000, [](std::size_t) { return "[]"; })},
        {"zeros", list_of(50000, [](std::size_t) { return "0"; })},
        {"short strings", list_of(20000, [](std::size_t) { return "\"s\""; })},
        {"long strings", list_of(5000, [](std::size_t) { return "\"" + std::string(100, 'x') + "\""; })},
        {"distinct members", object_of(20000, [](std::size_t i) {
             return "\"member-with-a-long-name-" + std::to_string(i) + "\":1";
         })},
        {"records", list_of(5000, [](std::size_t i) {
             return R"({"app_name":"Visual Studio Code","bundle_id":"com.microsoft.VSCode","end_ms":)" +
                    std::to_string(1765000000000ULL + i) + R"(,"id":"sess-1765000000000","start_ms":1})";
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& text = c.text;
        const JsonShape shape = measure_json(text, 64);
        ASSERT_TRUE(shape.within_nesting);
        const std::size_t real = allocated_by_parse(text);
        EXPECT_GE(shape.document_bytes, real);
        // Close enough that files of real records are not refused for nothing.
        EXPECT_LE(shape.document_bytes, 4 * real + 4096);
    }
}

TEST(GuardedJson, CostlyOrDeepDocumentsAreRefusedBeforeTheyAreBuilt) {
    const std::string too_costly = "the document would take more than 256 MiB of memory to read";
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // empty: parses
    };
    const Case cases[] = {
        // 6 to 8 MB of text, about 300 MB as a document.
        {"three million empty objects", list_of(3'000'000, [](std::size_t) { return "{}"; }), too_costly},
        {"four million empty arrays", list_of(4'000'000, [](std::size_t) { return "[]"; }), too_costly},
        {"six million zeros", list_of(6'000'000, [](std::size_t) { return "0"; }), too_costly},
        {"65 levels", std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64 levels"},
        {"64 levels", std::string(64, '[') + std::string(64, ']'), ""},
        // Brackets and quotes inside strings are text, not structure.
        {"brackets in strings", list_of(1000, [](std::size_t) { return R"("[[[[{{{{ \" ]]")"; }), ""},
        {"deep inside a string", "[\"" + std::string(1000, '[') + "\"]", ""},
        // 20 MB of real records parse: each costs a few hundred bytes.
        {"journal records", list_of(100'000, [](std::size_t i) {
             return R"({"app_name":"Visual Studio Code","bundle_id":"com.microsoft.VSCode","end_ms":)" +
                    std::to_string(1765000000000ULL + i) + R"(,"id":"sess-1765000000000","start_ms":1})";
         }),
         ""},
        {"malformed after a costly prefix", list_of(3'000'000, [](std::size_t) { return "{}"; }) + "garbage",
         too_costly},
        {"malformed", "[1,2", "[json.exception.parse_error.101]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string problem = parse_problem(c.text);
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
    }
}

// What a record-by-record read hands over, put back where it came from.
struct Taken {
    std::vector<std::pair<std::string, nlohmann::json>> records;
    JsonRecordTaker taker() {
        return [this](std::string_view list, nlohmann::json&& record) {
            records.emplace_back(std::string(list), std::move(record));
        };
    }
    // The frame with each record back at the end of its list.
    nlohmann::json rebuilt(nlohmann::json frame, int depth) const {
        for (const auto& [list, record] : records) {
            nlohmann::json& holder = depth == 1 ? frame : frame[list];
            holder.push_back(record);
        }
        return frame;
    }
};

TEST(GuardedJsonRecords, RecordsPutBackGiveTheLibrarysDocument) {
    struct Case {
        const char* name;
        int depth;
        std::string text;
    };
    const Case cases[] = {
        {"journal lists", 2,
         R"({"app_sessions":[{"app_name":"a","start_ms":1},{"app_name":"b"}],"file_edits":[],"version":3,)"
         R"("agent_claims":[{"agent_id":"x"}]})"},
        {"scalars and nested records", 2, R"({"items":[1,"two",null,true,2.5,[3,[4]],{"k":{"deep":[{}]}}]})"},
        {"a list under an object member stays whole", 2, R"({"meta":{"a":{"b":1},"c":[1]},"items":[{"x":1}]})"},
        {"duplicate members keep the last", 2, R"({"meta":1,"meta":{"x":2},"items":[{"y":1,"y":2}]})"},
        {"history array", 1, R"([{"id":1,"tags":["a","b"]},{"id":2},[],"s",-7])"},
        {"history object is no list", 1, R"({"one":{"id":1},"two":{"id":2}})"},
        {"lone value", 1, R"("just text")"},
        {"unicode and escapes", 2, R"({"items":["\u00e9\n\"",{"k\"ey":"v\\"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Taken taken;
        const nlohmann::json frame = parse_json_records(c.text, 64, c.depth, taken.taker());
        EXPECT_EQ(taken.rebuilt(frame, c.depth), nlohmann::json::parse(c.text));
    }
    Taken journal;
    const nlohmann::json frame = parse_json_records(cases[0].text, 64, 2, journal.taker());
    // The lists stay, empty; the records come in the file's order, named by their list.
    EXPECT_EQ(frame, nlohmann::json::parse(R"({"app_sessions":[],"file_edits":[],"version":3,"agent_claims":[]})"));
    ASSERT_EQ(journal.records.size(), 3u);
    EXPECT_EQ(journal.records[0].first, "app_sessions");
    EXPECT_EQ(journal.records[1].second, nlohmann::json::parse(R"({"app_name":"b"})"));
    EXPECT_EQ(journal.records[2].first, "agent_claims");
}

TEST(GuardedJsonRecords, TheBoundHoldsTheFrameAndOneRecord) {
    const std::string too_costly = "the document would take more than 256 MiB of memory to read";
    struct Case {
        const char* name;
        std::string text;
        std::string problem;  // empty: parses
        std::size_t records;
    };
    const auto three_million_empties = list_of(3'000'000, [](std::size_t) { return "{}"; });
    const Case cases[] = {
        // Refused whole, yet held one at a time.
        {"three million empty records", "{\"items\":" + three_million_empties + "}", "", 3'000'000},
        {"one record holding them", "{\"items\":[{\"x\":" + three_million_empties + "}]}", too_costly, 0},
        {"an object member holding them", "{\"meta\":{\"x\":" + three_million_empties + "},\"items\":[]}", too_costly,
         0},
        {"65 levels", "{\"items\":" + std::string(64, '[') + std::string(64, ']') + "}",
         "nesting deeper than 64 levels", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t count = 0;
        std::string problem;
        try {
            parse_json_records(c.text, 64, 2, [&](std::string_view, nlohmann::json&&) { ++count; });
        } catch (const std::exception& e) {
            problem = e.what();
        }
        EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
        if (c.problem.empty()) {
            EXPECT_EQ(count, c.records);
        }
    }
}

TEST(GuardedJsonRecords, AFaultAfterSomeRecordsOrFromTheTakerEndsTheRead) {
    // Records before the fault were handed over; the caller drops them.
    std::size_t count = 0;
    EXPECT_THROW(parse_json_records(R"({"items":[{},{},{]})", 64, 2, [&](std::string_view, nlohmann::json&&) { ++count; }),
                 nlohmann::json::parse_error);
    EXPECT_EQ(count, 2u);
    EXPECT_THROW(parse_json_records(R"([{}] trailing)", 64, 1, [](std::string_view, nlohmann::json&&) {}),
                 nlohmann::json::parse_error);
    count = 0;
    EXPECT_THROW(parse_json_records(R"([1,2,3,4])", 64, 1,
                                    [&](std::string_view, nlohmann::json&&) {
                                        if (++count == 2) throw std::out_of_range("enough");
                                    }),
                 std::out_of_range);
    EXPECT_EQ(count, 2u);
}

// What a writer asks before it writes is what the reader then does with the
// file: every text the check passes reads, every text it refuses is refused
// for the same reason.
TEST(GuardedJsonState, TheWritersCheckAnswersAsTheReaderDoes) {
    velmor::testing::TempDir dir;
    const auto records = list_of(200, [](std::size_t i) { return "{\"id\":" + std::to_string(i) + "}"; });
    struct Case {
        const char* name;
        std::string text;
        JsonStateLimits limits;
        std::string refusal;  // empty: read
        std::string read_problem;
    };
    const Case cases[] = {
        {"within every limit", records, {64 << 10, 64, 1, 1 << 20}, "", ""},
        {"exactly at the cap", records, {records.size(), 64, 1, 1 << 20}, "", ""},
        {"one byte over the cap", records, {records.size() - 1, 64, 1, 1 << 20},
         "would be larger than " + std::to_string(records.size() - 1) + " bytes", "is larger than"},
        {"too deep", std::string(10, '[') + std::string(10, ']'), {64 << 10, 9, 1, 1 << 20},
         "would nest deeper than 9 levels", "nesting deeper than 9 levels"},
        // Read record by record, many records cost one record's room...
        {"many small records", records, {64 << 10, 64, 1, 2 << 10}, "", ""},
        // ...but one costly record is refused, as is the same read whole.
        {"one costly record", "[" + records + "]", {64 << 10, 64, 1, 2 << 10},
         "would take more than 2 KiB of memory to read", "would take more than 2 KiB of memory to read"},
        {"read whole", records, {64 << 10, 64, 0, 2 << 10}, "would take more than 2 KiB of memory to read",
         "would take more than 2 KiB of memory to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_state_refusal(c.text, c.limits), c.refusal);
        const std::string path = dir.write("state.json", c.text);
        std::size_t taken = 0;
        const JsonStateRead read = read_json_state(path, c.limits, [&](std::string_view, nlohmann::json&&) { ++taken; });
        if (c.refusal.empty()) {
            EXPECT_EQ(read.status, JsonStateRead::Status::OK) << read.problem;
        } else {
            EXPECT_NE(read.status, JsonStateRead::Status::OK);
            EXPECT_NE(read.problem.find(c.read_problem), std::string::npos) << read.problem;
        }
    }
}

TEST(GuardedJsonState, ARecordsMeasureIsItsShareOfTheListsRead) {
    for (const std::string& record : std::vector<std::string>{
             "0", "\"a text longer than the short-string room\"", "{}", "[]", "{\"id\":1,\"tags\":[\"a\",\"b\"]}",
          "[[1,2],[3,[4,{\"deep\":\"" + std::string(100, 'x') + "\"}]]]"}) {
        SCOPED_TRACE(record);
        const JsonShape alone = measure_json("[" + record + "]", 64, 1);
        const JsonShape among = measure_json("[1,\"x\"," + record + ",{}]", 64, 1);
        EXPECT_EQ(measure_json_record(record, 64), alone.largest_record_bytes);
        EXPECT_EQ(among.record_bytes, measure_json_record("1", 64) + measure_json_record("\"x\"", 64) +
                                          measure_json_record(record, 64) + measure_json_record("{}", 64));
    }
    EXPECT_EQ(measure_json_record(std::string(70, '[') + std::string(70, ']'), 64), UINT64_MAX);
}

// A writer may take the bound for a record's measure: no text measures more.
TEST(GuardedJsonState, NoTextMeasuresMoreThanItsBound) {
    const std::string cases[] = {
        "{}", "[]", "0", "\"\"", "[{}]", "[[{}]]", "{\"\":{}}", "[{},{},{}]", "[[],[],[]]",
        std::string(64, '[') + std::string(64, ']'),
        std::string(32, '[') + "{}" + std::string(32, ']'),
        list_of(1000, [](std::size_t) { return "{}"; }),
        list_of(1000, [](std::size_t) { return "[{}]"; }),
        list_of(1000, [](std::size_t) { return "0"; }),
        list_of(1000, [](std::size_t) { return "\"\""; }),
        list_of(100, [](std::size_t i) { return "\"" + std::string(i, 'x') + "\""; }),
        object_of(1000, [](std::size_t i) { return "\"" + std::to_string(i) + "\":{}"; }),
        object_of(1000, [](std::size_t) { return "\"\":[]"; }),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_LE(measure_json(text, 64).document_bytes, json_cost_bound(text.size()));
        EXPECT_LE(measure_json_record(text, 64), json_cost_bound(text.size()));
    }
}

// Running out of memory while a file is read (here: in the taker, as when a
// store builds what it read) is no exception escaping the read: the file is
// unusable, and says why.
TEST(GuardedJsonState, RunningOutOfMemoryMakesTheFileUnusableNotAThrow) {
    velmor::testing::TempDir dir;
    const std::string path = dir.write("state.json", "[{\"id\":1},{\"id\":2},{\"id\":3}]");
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool out_of_memory;
        std::string problem;
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, true, "ran out of memory (std::bad_alloc)"},
        {"length_error", [] { throw std::length_error("vector::reserve"); }, true,
         "ran out of memory (vector::reserve)"},
        {"a fault of the record", [] { throw std::out_of_range("bad id"); }, false, "bad id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t taken = 0;
        const JsonStateRead read = read_json_state(path, {1 << 20, 64, 1}, [&](std::string_view, nlohmann::json&&) {
            if (++taken == 2) c.fail();
        });
        EXPECT_EQ(taken, 2u) << "the read ends at the failure";
        EXPECT_EQ(read.status, JsonStateRead::Status::MALFORMED);
        EXPECT_EQ(read.out_of_memory, c.out_of_memory);
        EXPECT_EQ(read.problem, c.problem);
        EXPECT_TRUE(read.doc.is_null());
    }
}

}  // namespace
}  // namespace velmor::util
