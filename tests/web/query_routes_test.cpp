// The query, ask and ripple routes: the body and query-string readers.

#include "web/query_routes.h"

#include <gtest/gtest.h>

#include "web/web_handler.h"

namespace velmor::web {
namespace {

// "question" wins over "q" in whatever order they come. The value is the next quoted text after
// the key, even if that is another member's name. A blank before the colon stops the match, and an
// escaped quote ends the value at its backslash.
TEST(QueryRoutes, QuestionFromBody) {
    struct Case {
        const char* body;
        const char* question;
    } cases[] = {
        {R"({"question":"why is Xcode slow"})", "why is Xcode slow"},
        {R"({"q":"short key"})", "short key"},
        {R"({"q":"short","question":"long"})", "long"},
        {R"({"question":5,"note":"x"})", "note"},  // the next quoted text, whatever it is
        {R"({"question" :"blank before colon"})", ""},
        {R"({"question":"a\"b"})", "a\\"},
        {R"({"other":"x"})", ""},
        {R"({"question":"unterminated)", ""},
        {"not json at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(json_question_field(c.body), c.question);
    }
}

// '+' becomes a blank and %XX needs two hex digits. An escape that is cut short or not hex is kept
// as it stands; in "%%41" the first '%' stays and %41 becomes 'A'.
TEST(QueryRoutes, QueryStringDecoding) {
    struct Case {
        const char* raw;
        const char* decoded;
    } cases[] = {
        {"why+is+Xcode+slow%3F", "why is Xcode slow?"},
        {"%41%62", "Ab"},
        {"100%", "100%"},
        {"a%2", "a%2"},
        {"%zz", "%zz"},
        {"%%41", "%A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(decode_query_value(c.raw), c.decoded);
    }
}

// A missing, empty or non-string cmd falls back to WHY, with the target appended. A numeric
// window_secs becomes WINDOW= unless it is 0, while a string one is dropped and 2.5 prints as
// 2.500000. Only the upper-case underscore names become spaced commands.
TEST(QueryRoutes, QueryTextFromBody) {
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {"{}", "WHY"},
        {"not json", "WHY"},
        {R"({"cmd":""})", "WHY"},
        {R"({"cmd":"TRACE","target":"pid=812","window_secs":300})", "TRACE pid=812 WINDOW=300"},
        {R"({"cmd":"WHY","target":"Google Chrome Helper","window_secs":0})", "WHY Google Chrome Helper"},
        {R"({"cmd":"WHY","target":"x","window_secs":"300"})", "WHY x"},
        {R"({"cmd":"WHY","target":"x","window_secs":2.5})", "WHY x WINDOW=2.500000"},
        {R"({"cmd":"SHOW_INFO"})", "SHOW INFO"},
        {R"({"cmd":"SHOW_BLOCKERS"})", "SHOW BLOCKERS"},
        {R"({"cmd":"show_info"})", "show_info"},
        {R"({"cmd":5,"target":"x"})", "WHY x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(query_text_from_body(c.body), c.text);
    }
}

}  // namespace
}  // namespace velmor::web
