// The knowledge store's items: list and search, one item, its history and
// its provenance chain.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

WebResponse WebHandler::handle_knowledge_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
