#include "daemon/entry.h"

namespace velmor::daemon {

int run(int, char**) { return 0; }

}  // namespace velmor::daemon
