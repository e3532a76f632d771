// A rating of an explanation: recorded as a decision and felt by the items
// it cited.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "util/checked_number.h"
#include "util/json_escape.h"
#include "web/record_json.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace feedback_body {

// "up" and "down" from a rating of 1/true or 0/false; any other rating (a
// floating 1.0 included) leaves the thumbs empty.
std::string thumbs_of(const std::string& body) {
    std::string thumbs = detail::json_string_field(body, "thumbs");
    if (!thumbs.empty()) return thumbs;
    const std::string rating = detail::json_number_field(body, "rating");
    if (rating == "1" || rating == "true") return "up";
    if (rating == "0" || rating == "false") return "down";
    return {};
}

// The comma-separated ids; a piece that is no number (empty, a word, beyond
// 64 bits) is skipped.
std::vector<std::uint64_t> cited_ids(std::string_view text) {
    std::vector<std::uint64_t> ids;
    if (text.empty()) return ids;
    while (true) {
        const std::size_t comma = text.find(',');
        if (auto id = record_json::standard_unsigned(text.substr(0, comma))) ids.push_back(*id);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ids;
}

}  // namespace feedback_body

WebResponse WebHandler::handle_explain_feedback_api(const WebRequest& request) {
    if (!decision_engine) return json_response("{\"status\":\"ok\",\"received\":true,\"persisted\":false}");

    const std::string thumbs = feedback_body::thumbs_of(request.body);
    const bool up = thumbs == "up";
    const std::vector<std::uint64_t> cited =
        feedback_body::cited_ids(detail::json_string_field(request.body, "cited_item_ids"));

    intelligence::DecisionRecord record;
    record.type = intelligence::DecisionType::INVESTIGATION;
    record.action = "User rated explanation: " + thumbs;
    record.rationale = "Mirror Lens feedback for query: " + detail::json_string_field(request.body, "query");
    record.confidence_at_decision = 0.8;
    record.knowledge_item_ids = cited;
    record.outcome = up ? intelligence::Outcome::POSITIVE : intelligence::Outcome::NEGATIVE;
    const std::uint64_t now_ns = clock_->now_ns();
    record.decided_at_ns = now_ns;
    record.evaluated_at_ns = now_ns;
    record.provenance.source = intelligence::ProvenanceSource::USER_FEEDBACK;
    record.provenance.description = "User feedback on Mirror Lens explanation";
    record.provenance.confidence = 0.9;
    decision_engine->record_decision(std::move(record));

    if (knowledge_store) {
        const double delta = up ? 0.03 : -0.05;
        const std::string reason = "User feedback: " + thumbs;
        for (const std::uint64_t id : cited) {
            const auto item = knowledge_store->get(id);
            if (!item) continue;
            // A damaged confidence counts as 0, so the nudge still lands in range.
            const double confidence = std::clamp(util::finite_or_zero(item->confidence) + delta, 0.01, 0.99);
            knowledge_store->update_confidence(id, confidence, 1.0 - confidence, reason);
        }
    }

    // The decision history lives in memory only (nothing saves or reloads it),
    // so the rating is received but reaches no disk.
    return json_response("{\"status\":\"ok\",\"received\":true,\"persisted\":false,\"thumbs\":\"" +
                         util::json_escape(thumbs) + "\",\"cited_count\":" + std::to_string(cited.size()) + "}");
}

}  // namespace velmor::web
