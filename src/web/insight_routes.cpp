// Insight cards from the activity journal, and the goal engine's goals.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_insight_routes() {}

WebResponse WebHandler::handle_insight_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_insights_ranked_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_goals_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_goal_alignment_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
