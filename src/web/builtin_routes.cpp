// The rows the router answers itself: fixed commands run as the query route
// runs its text, the query metrics, the running reply, and the lens's
// explanation and provenance diagram.

#include <string>

#include "web/web_handler.h"

namespace velmor::web {

void WebHandler::install_builtin_routes() {}

}  // namespace velmor::web
