// Shared vocabulary of journal readers: the one place where application and
// process labels are reduced to one comparable name, filtered as system noise
// and phrased for people. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::briefing {

// "You were in Safari", "/Applications/Safari.app" and "Safari" all give Safari;
// an empty label gives "Unknown"; a label the rules would empty comes back whole.
std::string abstract_app_name(const std::string& label);

// System processes, the daemon and its menu-bar companion: never shown as a
// session in the timeline, the briefing, Recall or the privacy route.
bool is_timeline_noise(const std::string& name);

// Processes hidden from the health route's lists of busy processes.
bool is_health_process_noise(const std::string& name);

// A readable label for a process name ("Spotlight indexing" for mdworker).
std::string human_process_display_name(const std::string& name);

// The process name of a crash-report file stem, its trailing date stamp removed.
std::string crash_process_from_report_stem(const std::string& stem);

// "active now", "just now", "1 min" or "<n> min".
std::string human_session_subtitle(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t now_ms);

// One English clause for a causal edge; edge_type is the EdgeType number.
std::string human_edge_phrase(const std::string& source_name, const std::string& target_name, int edge_type);

// "You were in " + the abstract name of app.
std::string human_app_session_title(const std::string& app);

}  // namespace velmor::briefing
