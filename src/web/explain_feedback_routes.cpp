// A rating of an explanation: recorded as a decision and felt by the items
// it cited.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

WebResponse WebHandler::handle_explain_feedback_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
