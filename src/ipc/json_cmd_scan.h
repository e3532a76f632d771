// The three small scanners the socket's JSON commands read their members with.
// They search the request text for a quoted member name rather than parsing JSON,
// so the first occurrence counts wherever it stands (nested objects included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

// The first string member called `name`: \" gives a quote, \n the letter n
// (a backslash copies the next byte as it is; \u is not decoded). Empty when
// absent, when the value is not a string, or when no ":" follows the name.
std::string json_cmd_field(std::string_view text, std::string_view name);

// The member "limit" as a signed decimal; `fallback` when absent, not a number
// right after the colon, or out of range.
int json_cmd_int(std::string_view text, std::string_view name, int fallback);

// The member `name` as an unsigned decimal; 0 when absent, unreadable, negative
// or out of range.
std::uint64_t json_cmd_u64(std::string_view text, std::string_view name);

}  // namespace velmor
