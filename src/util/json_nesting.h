// A guard run before parsing a JSON state file: a document nested deeper than
// any file of ours would only cost memory and stack to parse.
#pragma once

#include <string>

namespace velmor::util {

// False once brackets outside strings nest deeper than max_depth.
bool json_nesting_within(const std::string& text, int max_depth);

}  // namespace velmor::util
