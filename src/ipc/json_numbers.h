// Locale-independent number texts for hand-built JSON replies. A NaN or an
// infinity is written 0: neither is valid JSON.
#pragma once

#include <string>

namespace velmor::ipc {

// General notation, six significant digits: 0.85, 1, 0.333333, 1e-05.
std::string format_general(double value);

// Fixed notation with the given number of decimals: format_fixed(2.25, 1) is "2.2".
std::string format_fixed(double value, int decimals);

}  // namespace velmor::ipc
