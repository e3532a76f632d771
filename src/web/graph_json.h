// The page window read from a query string and the JSON shape of one causal
// edge: shared by the graph pages, the histories and the data export and
// import, so every door writes an edge the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graph/graph_records.h"
#include "web/graph_kind_names.h"

namespace velmor::web::detail {

struct Page {
    std::uint32_t offset = 0;
    std::uint32_t limit = 0;
};

// "offset" and "limit" read as signed 32-bit decimals by their leading digits
// (12abc is 12); absent, empty, without digits or out of range counts as not a
// number. offset: 0 then, and 0 when negative. limit: default_limit then, cut
// to max_limit, raised to 1.
Page parse_page(std::string_view path, std::uint32_t default_limit, std::uint32_t max_limit);

// The edge's JSON object, appended to `out` (no allocation per edge when the
// caller reserves).
void append_edge_json(std::string& out, const CausalEdge& edge);
std::string edge_json_object(const CausalEdge& edge);

// The decimal digits of v, appended without a temporary string.
void append_u64(std::string& out, std::uint64_t v);

// Text escaped as util::json_escape escapes it, appended without a copy when
// nothing needs escaping.
void append_json_text(std::string& out, std::string_view text);

// "L0".."L4"; a grade above 4 is written "L3", the default grade.
const char* evidence_grade_name(EvidenceGrade grade);

}  // namespace velmor::web::detail
