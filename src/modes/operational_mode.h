// The daemon's three operational modes. The mode decides how often the
// collectors sample and whether the analysis engines run at all.
#pragma once

#include <cstdint>

namespace velmor {

enum class OperationalMode : std::uint8_t { QUIET = 0, OBSERVE = 1, INVESTIGATE = 2 };

}  // namespace velmor
