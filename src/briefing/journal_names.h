// Shared vocabulary of journal readers: reducing an application or process label
// to one comparable application name.
#pragma once

#include <string>

namespace velmor::briefing {

// "You were in Safari", "/Applications/Safari.app" and "Safari" all give Safari;
// an empty label gives "Unknown"; a label the rules would empty comes back whole.
std::string abstract_app_name(const std::string& label);

}  // namespace velmor::briefing
