// The daily and end-of-day briefings: journal totals joined with what the
// analysis side holds.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_briefing_day_routes() {}

WebResponse WebHandler::handle_daily_briefing_api(const WebRequest&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }
WebResponse WebHandler::handle_end_of_day_api(const std::string&) { return json_response("{\"status\":\"error\",\"message\":\"unknown endpoint\"}"); }

}  // namespace velmor::web
