// Pages of the graph's entity and edge tables, its statistics and query
// metrics, and the histories of one entity or edge.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_graph_routes() {}

WebResponse WebHandler::handle_graph_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_entity_history_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_edge_history_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
