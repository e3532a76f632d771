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

// Placeholders until the full rules land.
namespace velmor::briefing {
bool is_timeline_noise(const std::string&) { return false; }
bool is_health_process_noise(const std::string&) { return false; }
std::string human_process_display_name(const std::string& name) { return abstract_app_name(name); }
std::string crash_process_from_report_stem(const std::string& stem) { return stem; }
std::string human_session_subtitle(std::uint64_t, std::uint64_t, std::uint64_t) { return "just now"; }
std::string human_edge_phrase(const std::string& s, const std::string& t, int) { return s + " connected to " + t; }
std::string human_app_session_title(const std::string& app) { return "You were in " + abstract_app_name(app); }
}  // namespace velmor::briefing
