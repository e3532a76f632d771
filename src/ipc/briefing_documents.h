// The socket's briefing, timeline and search documents as the daemon serves
// them: straight from the journal's document builders.
#pragma once

#include "ipc/ipc_services.h"

namespace velmor::ipc {

class BriefingDocuments final : public BriefingReader {
public:
    std::string build_briefing_json(const briefing::BriefingContext& context) override;
    std::string build_timeline_json(const briefing::BriefingContext& context, std::int32_t limit,
                                    std::uint64_t before_ms, bool with_moments) override;
    std::string build_timeline_search_json(const briefing::BriefingContext& context, const std::string& query,
                                           std::int32_t limit) override;
};

}  // namespace velmor::ipc
