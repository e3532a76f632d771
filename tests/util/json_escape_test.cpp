#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/json_escape.h"

namespace velmor::util {
namespace {

struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(JsonEscape, Table) {
    const EscapeCase cases[] = {
        {"plain", "plain"},
        {"q\"b\\t\tx\x01", "q\\\"b\\\\t\\tx\\u0001"},
        {"\b\f\n\r\x1b", "\\b\\f\\n\\r\\u001b"},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
        // Invalid UTF-8 becomes U+FFFD one byte at a time.
        {"a\xffz", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},                               // truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(JsonEscape, EveryByteStringParsesAsJson) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    all += "\xE2\x82";  // ends mid-sequence
    EXPECT_NO_THROW(nlohmann::json::parse("\"" + json_escape(all) + "\""));
}

}  // namespace
}  // namespace velmor::util

namespace velmor::util {
namespace {

TEST(LogSafe, NoLineCanBeForged) {
    const EscapeCase cases[] = {
        {"agent-1 \"quoted\" back\\slash", "agent-1 \"quoted\" back\\slash"},
        {"a\nb\r[INFO] fake\tx", "a\\nb\\r[INFO] fake\\tx"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"esc\x1b[31m", "esc\\u001b[31m"},
        {"del\x7f", "del\\u007f"},
        {"nel\xc2\x85line", "nel\\u0085line"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // ordinary UTF-8 kept
        {"bad\xff", "bad\xef\xbf\xbd"},                   // broken UTF-8 replaced
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmor::util
