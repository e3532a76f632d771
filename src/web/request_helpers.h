// Small readers every route uses to test paths and pick values out of the query
// string and the JSON body, and the standard 200 JSON reply. None throws; bad
// input gives empty text or false, and nothing is decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/web_types.h"

namespace velmor::web {

namespace detail {

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Raw value of the first "name=" after the '?', up to the next '&'.
std::string query_param(std::string_view path, std::string_view name);
// A parameter read as a signed decimal integer (an optional sign, then the
// leading digits) and clamped to [low, high]. Absent, empty, without digits or
// beyond 64 bits: `fallback`, which is never clamped.
std::int64_t clamped_int_param(std::string_view path, std::string_view name, std::int64_t low, std::int64_t high,
                               std::int64_t fallback);
// The leading decimal digits of text as an unsigned number; nothing when it
// starts with anything but a digit or passes 64 bits.
std::optional<std::uint64_t> leading_u64(std::string_view text);
// A parameter read as an unsigned decimal number (its leading digits). Absent,
// empty, signed, without digits or beyond 64 bits: 0.
std::uint64_t unsigned_param(std::string_view path, std::string_view name);
// Members of the body's top-level JSON object; empty for any other shape.
std::string json_string_field(const std::string& body, const char* name);
// Integers in decimal, floating values with six decimals, booleans as words.
std::string json_number_field(const std::string& body, const char* name);

}  // namespace detail

WebResponse make_json_response(std::string body);
// {"status":"error","message":"<message>"} with its own status; the message is
// JSON text already (escaped where it quotes anything from outside).
WebResponse make_json_error(int status, std::string_view message);

// A number as the standard output stream writes it: at most six significant
// digits, C locale.
std::string stream_number(double value);
// A number with exactly one decimal, C locale; 0.0 for one that is not finite.
std::string one_decimal(double value);

}  // namespace velmor::web
