#include "briefing/journal_names.h"

namespace velmor::briefing {

std::string abstract_app_name(const std::string& label) {
    if (label.empty()) return "Unknown";
    std::string s = label;
    if (s.rfind("You were in ", 0) == 0) {
        s.erase(0, 12);
    } else if (s.rfind("You are in ", 0) == 0) {
        s.erase(0, 11);
    }
    if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    if (auto app = s.find(".app"); app != std::string::npos) s.erase(app);
    return s.empty() ? label : s;
}

}  // namespace velmor::briefing
