// Page window and edge object of the graph routes.

#include "web/graph_json.h"

#include <charconv>
#include <limits>

#include "util/json_escape.h"
#include "web/request_helpers.h"

namespace velmor::web::detail {

using namespace std::string_view_literals;

namespace {

// A signed 32-bit decimal by its leading digits, or false for anything else:
// a value past the range is no number, so it never wraps or throws.
bool leading_int32(std::string_view text, std::int64_t& value) {
    // A leading plus is removed here because std::from_chars accepts a minus sign but not a plus.
    // The digit test after it refuses "+" alone and "+-5", which would otherwise parse as a
    // negative number.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    }
    // from_chars stops at the first non-digit, so "12abc" reads as 12. A value beyond 64 bits sets
    // an error code and is refused. A value within 64 bits but past 32 bits fails the range test
    // below instead of wrapping.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_json_text(std::string& out, std::string_view text) {
    // Most names are plain printable ASCII, which escaping leaves as it is.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The first control byte, byte at or above 0x80, quote or backslash sends the whole text
        // through json_escape once. The function then returns, so nothing already scanned is
        // appended twice.
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            out += util::json_escape(text);
            return;
        }
    }
    out += text;
}

Page parse_page(std::string_view path, std::uint32_t default_limit, std::uint32_t max_limit) {
    Page page;
    std::int64_t v = 0;
    // Only a positive offset is kept. For example, offset=-3 reads as -3, fails v > 0, and leaves
    // offset at 0.
    if (leading_int32(query_param(path, "offset"), v) && v > 0) page.offset = static_cast<std::uint32_t>(v);
    // The limit is held in 64 bits so both bounds compare without wrapping: limit=9999 with max
    // 500 becomes 500, limit=0 or limit=-7 becomes 1, and an absent limit takes default_limit.
    std::int64_t limit = default_limit;
    if (leading_int32(query_param(path, "limit"), v)) limit = v;
    if (limit > static_cast<std::int64_t>(max_limit)) limit = max_limit;
    if (limit < 1) limit = 1;
    page.limit = static_cast<std::uint32_t>(limit);
    return page;
}

const char* evidence_grade_name(EvidenceGrade grade) {
    // Grade 3 reaches the default branch, so 3 and every value above 4 are written "L3".
    switch (static_cast<std::uint8_t>(grade)) {
        case 0: return "L0";
        case 1: return "L1";
        case 2: return "L2";
        case 4: return "L4";
        default: return "L3";
    }
}

void append_edge_json(std::string& out, const CausalEdge& edge) {
    out += "{\"id\":"sv;
    append_u64(out, edge.id);
    out += ",\"src_id\":"sv;
    append_u64(out, edge.src_id);
    out += ",\"dst_id\":"sv;
    append_u64(out, edge.dst_id);
    out += ",\"type\":\""sv;
    out += edge_type_to_string(edge.type);
    out += "\",\"start_ts\":"sv;
    append_u64(out, edge.start_ts);
    out += ",\"end_ts\":"sv;
    append_u64(out, edge.end_ts);
    out += ",\"metadata\":"sv;
    append_u64(out, edge.metadata);
    out += ",\"evidence_grade\":\""sv;
    out += evidence_grade_name(edge.evidence_grade);
    out += "\",\"source_backend\":\""sv;
    detail::append_json_text(out, edge.source_backend);
    out += "\",\"unclaimed\":"sv;
    out += edge.unclaimed ? "true" : "false";
    out += ",\"confidence\":"sv;
    out += stream_number(edge.confidence);
    // The claim key is written only when the id is non-empty, so a reader must treat
    // "attributed_claim_id" as optional.
    if (!edge.attributed_claim_id.empty()) {
        out += ",\"attributed_claim_id\":\""sv;
        detail::append_json_text(out, edge.attributed_claim_id);
        out += '"';
    }
    out += '}';
}

std::string edge_json_object(const CausalEdge& edge) {
    std::string out;
    append_edge_json(out, edge);
    return out;
}

}  // namespace velmor::web::detail
