// The guarded parse of state files: what a document would cost is measured
// before it is built, and the measure holds the library's real allocations
// from above for every shape, so a file of millions of tiny values is refused
// while files of real records, however large their texts, still parse.

#include "util/guarded_json.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace velmor::util
