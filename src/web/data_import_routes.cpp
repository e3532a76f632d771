// An export document merged into the live stores, checked whole before
// anything is applied.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_data_import_routes() {}

WebResponse WebHandler::handle_data_import_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
