// The inferred-pattern summary, the attention engine's salient entities and
// priorities, and feedback that tunes the edge scorer.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_pattern_routes() {}

WebResponse WebHandler::handle_patterns_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_attention_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_feedback_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
