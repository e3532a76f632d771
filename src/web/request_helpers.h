// Small readers every route uses to test paths and pick values out of the query
// string and the JSON body, and the standard 200 JSON reply. None throws; bad
// input gives empty text or false, and nothing is decoded.
#pragma once

#include <string>
#include <string_view>

#include "web/web_types.h"

namespace velmor::web {

namespace detail {

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// Raw value of the first "name=" after the '?', up to the next '&'.
std::string query_param(std::string_view path, std::string_view name);
// Members of the body's top-level JSON object; empty for any other shape.
std::string json_string_field(const std::string& body, const char* name);
// Integers in decimal, floating values with six decimals, booleans as words.
std::string json_number_field(const std::string& body, const char* name);

}  // namespace detail

WebResponse make_json_response(std::string body);

}  // namespace velmor::web
