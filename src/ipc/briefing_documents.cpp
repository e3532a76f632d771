/*
 * Each method of BriefingDocuments hands its arguments unchanged to the same-named briefing
 * builder and returns that builder's JSON text, so the BriefingReader seam keeps no state of its
 * own.
 */
#include "ipc/briefing_documents.h"

#include "briefing/briefing_document.h"
#include "briefing/timeline_document.h"
#include "briefing/timeline_search.h"

namespace velmor::ipc {

std::string BriefingDocuments::build_briefing_json(const briefing::BriefingContext& context) {
    return briefing::build_briefing_json(context);
}

std::string BriefingDocuments::build_timeline_json(const briefing::BriefingContext& context, std::int32_t limit,
                                                   std::uint64_t before_ms, bool with_moments) {
    // Limit, before_ms and with_moments are not checked or adjusted here.
    return briefing::build_timeline_json(context, limit, before_ms, with_moments);
}

std::string BriefingDocuments::build_timeline_search_json(const briefing::BriefingContext& context,
                                                          const std::string& query, std::int32_t limit) {
    return briefing::build_timeline_search_json(context, query, limit);
}

}  // namespace velmor::ipc
