/*
 * Scans the text once, tracking whether each character sits inside a quoted string, and fails as
 * soon as brackets outside strings open deeper than max_depth.
 */
#include "util/json_nesting.h"

namespace velmor::util {

bool json_nesting_within(const std::string& text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote never ends the
            // string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            // With max_depth 2, "[[[" fails at the third bracket.
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

}  // namespace velmor::util
