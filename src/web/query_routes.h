// Readers of the query, ask and ripple routes that need no engine: the question
// in an ask body, the decoding of a query-string question, and the query text
// built from a query body's members.
#pragma once

#include <string>
#include <string_view>

namespace velmor::web {

// The value of "question" (or else "q") in the body, read as plain text: from
// the key's colon to the next double quote, then to the one after it.
std::string json_question_field(std::string_view body);
// '+' becomes a blank and %XY the byte it names; anything else is copied.
std::string decode_query_value(std::string_view value);
// The query text a query-route body asks for ("cmd", "target", "window_secs").
std::string query_text_from_body(const std::string& body);

}  // namespace velmor::web
