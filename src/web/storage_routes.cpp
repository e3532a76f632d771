// The storage tiers' figures and compaction, and the knowledge store's door:
// its export, and its import behind the strict token, since an import
// rewrites what every later narrative is built from.

#include <string>

#include "intelligence/knowledge/knowledge_store.h"
#include "storage/storage_engine.h"
#include "web/save_failure.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

WebResponse ok_with(const std::string& members) { return WebHandler::json_response("{\"status\":\"ok\"" + members + "}"); }

constexpr const char* kNoStore = ",\"error\":\"knowledge_store not initialized\"";

}  // namespace

WebResponse WebHandler::handle_storage_api(const WebRequest& request) {
    const std::string path = request.path.substr(0, request.path.find('?'));
    if (path == "/api/v1/storage/stats") {
        if (storage_engine == nullptr) return ok_with(",\"stats\":{}");
        return ok_with(std::string(",\"stats\":{\"running\":") + (storage_engine->is_running() ? "true" : "false") +
                       ",\"warm_edges\":" + std::to_string(storage_engine->get_warm_edge_count()) +
                       ",\"archive_segments\":" + std::to_string(storage_engine->get_archive_segment_count()) + '}');
    }
    if (path == "/api/v1/storage/compact") {
        if (request.method != "POST") {
            return WebResponse(405, "application/json",
                               "{\"status\":\"error\",\"message\":\"POST required to compact storage\"}");
        }
        if (storage_engine == nullptr) return ok_with(",\"compacted\":true");
        // "compacted" is only said once the old warm hours are in the archive;
        // the pass holds the warm tier's lock per segment, as the engine's own
        // thread does, so the two never move one segment twice.
        const storage::StorageEngine::Promotion promoted = storage_engine->promote_old_segments();
        if (promoted.not_moved > 0) return not_saved_response("compaction", {{kArchive, promoted.error}});
        return ok_with(std::string(",\"compacted\":true,\"running\":") +
                       (storage_engine->is_running() ? "true" : "false"));
    }
    if (path == "/api/v1/store/export" || path == "/api/v1/storage/export") {
        if (knowledge_store == nullptr) return ok_with(kNoStore);
        return json_response(knowledge_store->export_json());
    }
    if (path == "/api/v1/store/import") {
        if (request.method != "POST") {
            return WebResponse(405, "application/json",
                               "{\"status\":\"error\",\"message\":\"POST required for import\"}");
        }
        if (!check_auth_strict(request)) {
            return json_response("{\"status\":\"error\",\"message\":\"token required for store import\"}");
        }
        if (knowledge_store == nullptr) return ok_with(kNoStore);
        return ok_with(",\"imported\":" + std::to_string(knowledge_store->import_json(request.body)));
    }
    return ok_with(",\"error\":\"unknown endpoint\"");
}

}  // namespace velmor::web
