// The privacy routes' door and the complete data wipe behind it. Every POST is
// checked for its origin before any route; the wipe then needs the strict token,
// or a local client of the daemon's own user, a local origin and "confirm" with
// "WIPE" in the body.

#include <cstdlib>
#include <string>
#include <string_view>

#include "activity/activity_store.h"
#include "claims/agent_ingestion_service.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "web/privacy_settings.h"
#include "web/web_handler.h"

namespace velmor::web {

bool detail::persist_privacy(PrivacyManager& manager) {
    if (std::getenv("HOME") == nullptr) return false;
    return manager.save();
}

namespace {

WebResponse privacy_error(int status, std::string_view message) {
    return WebResponse(status, "application/json",
                       "{\"status\":\"error\",\"message\":\"" + std::string(message) + "\"}");
}

bool contains(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

}  // namespace

WebResponse WebHandler::handle_privacy_api(const WebRequest& request) {
    // A page of another origin may not change privacy state, whatever path it names.
    if (request.method == "POST" && !detail::origin_is_local(request) && !check_auth_strict(request))
        return privacy_error(403, "cross-origin request rejected");

    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    if (request.method != "POST" || path != "/api/v1/privacy/wipe")
        return json_response("{\"status\":\"error\",\"message\":\"unknown privacy endpoint\"}");

    // The loopback confirmation counts only from the daemon's own user: any
    // local account could otherwise wipe another's data.
    const bool authorised = check_auth_strict(request) ||
                            (is_local_client(request) && detail::origin_is_local(request) &&
                             contains(request.body, "\"confirm\"") && contains(request.body, "WIPE"));
    if (!authorised) return json_response("{\"status\":\"error\",\"message\":\"token or local confirm:WIPE required\"}");

    std::size_t not_removed = 0;
    if (data_wipe) {
        not_removed = data_wipe();
    } else {
        not_removed = PrivacyManager::get_instance().wipe_all_data().size();
        if (activity_store) {
            activity_store->clear_all();
            activity_store->save();
        }
        if (agent_ingestion) agent_ingestion->clear_claims();
        if (graph) graph->clear_all();
        if (memory_engine) memory_engine->clear_all();
        if (knowledge_store) knowledge_store->clear_all();
    }
    if (not_removed > 0)
        return json_response("{\"status\":\"error\",\"message\":\"wipe incomplete: " + std::to_string(not_removed) +
                             " item(s) could not be removed\"}");
    return json_response("{\"status\":\"ok\",\"wiped\":true}");
}

}  // namespace velmor::web
