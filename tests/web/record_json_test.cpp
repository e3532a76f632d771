// The integer readings the decision and knowledge routes apply to ids, query
// parameters and body members: the standard conversions' prefix rules, with a
// value beyond its type read as no number.

#include "web/record_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace velmor::web {
namespace record_json_test {

using record_json::standard_int;
using record_json::standard_unsigned;

TEST(RecordJsonNumbers, UnsignedReadsTheLeadingDigitsAndRefusesOverflow) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"12abc", 12},
        {" \t+7", 7},
        {"-1", kMax},  // a minus wraps, as strtoull does
        {"18446744073709551615", kMax},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" -x1", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(standard_unsigned(c.text), c.value) << '"' << c.text << '"';
}

TEST(RecordJsonNumbers, IntKeepsToThirtyTwoBitsBothWays) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"2147483648", std::nullopt},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"  -3rd", -3},
        {"-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(standard_int(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace record_json_test
}  // namespace velmor::web
