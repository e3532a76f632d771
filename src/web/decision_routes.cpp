// The decision records: list, summary, one record and its outcome.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_decision_routes() {}

WebResponse WebHandler::handle_decisions_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
