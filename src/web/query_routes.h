// The query, ask and ripple routes' shared pieces: running one parsed query
// into a reply, and the readers that need no engine (the question in an ask
// body, the decoding of a query-string question, the query text built from a
// query body's members).
#pragma once

#include <string>
#include <string_view>

#include "web/web_types.h"

namespace velmor::query {
class QueryEngine;
struct ParsedQuery;
struct QueryResult;
}  // namespace velmor::query

namespace velmor::web {

// Runs the query at interactive priority: the socket's reply for a success,
// its error reply otherwise; the error reply of "query engine not available"
// without an engine. Always status 200. Exceptions reach the caller.
WebResponse execute_parsed_query(query::QueryEngine* engine, const query::ParsedQuery& parsed);
// The ripple route's body for a successful WHY result: the chain as a flat
// node list.
std::string ripple_document(const query::QueryResult& result);

// The value of "question" (or else "q") in the body, read as plain text: from
// the key's colon to the next double quote, then to the one after it.
std::string json_question_field(std::string_view body);
// '+' becomes a blank and %XY the byte it names; anything else is copied.
std::string decode_query_value(std::string_view value);
// The query text a query-route body asks for ("cmd", "target", "window_secs").
std::string query_text_from_body(const std::string& body);

}  // namespace velmor::web
