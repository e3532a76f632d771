// Journal labels reduced to one application name, filtered and phrased. Every
// journal reader goes through these, so they stay plain substring tests on one
// lower-cased copy; the two shared tables are built once and only read after.
#include "briefing/journal_names.h"
#include "util/ascii.h"

#include <array>
#include <regex>
#include <string_view>
#include <unordered_map>

namespace velmor::briefing {
namespace {

using util::ascii_lower;
using util::contains;

// The label with any "You were in " / "You are in " prefix and any directory
// part removed, but before the ".app" cut. Reverse-domain process names
// (com.apple.WebKit.WebContent) survive whole here, while abstract_app_name
// reduces them to "com".
std::string strip_prefix_and_dir(const std::string& label) {
    std::string_view s = label;
    if (s.starts_with("You were in ")) {
        s.remove_prefix(12);
    } else if (s.starts_with("You are in ")) {
        s.remove_prefix(11);
    }
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) s.remove_prefix(slash + 1);
    return std::string(s);
}

const std::unordered_map<std::string, std::string>& display_names() {
    // Function-local static: one-time initialisation that is safe when several
    // threads arrive first together.
    static const std::unordered_map<std::string, std::string> table = {
        {"com.apple.webkit.webcontent", "Safari/Chrome web content"},
        {"webkit.webcontent", "Safari/Chrome web content"},
        {"mdworker_shared", "Spotlight indexing"},
        {"mds_stores", "Spotlight indexing"},
        {"windowserver", "Window Server"},
        {"kernel_task", "macOS kernel"},
        {"velmord", "Velmor daemon"},
    };
    return table;
}

constexpr std::array<std::string_view, 35> kHealthNoise = {
    "mdworker", "mdwrite", "spotlight", "corespotlight", "screencaptureui", "wallpaperimageextension",
    "wallpaperagent", "duetexpertd", "extensionkitservice", "mlhostd", "saextensionorchestrator",
    "amplibraryagent", "photolibrary", "bird", "cloudd", "nsurlsessiond", "trustd", "secd", "sysmond", "logd",
    "diagnosticd", "reportcrash", "windowserver", "windowmanager", "loginwindow", "dock", "controlcenter",
    "notificationcenter", "systemuiserver", "distnoted", "kernel_task", "viewbridge", "com.apple.webkit",
    "webkit.networking", "webkit.gpu",
};

bool health_noise_name(std::string_view n) {
    if (n.starts_with("com.apple.")) return true;
    for (std::string_view fragment : kHealthNoise) {
        if (contains(n, fragment)) return true;
    }
    return false;
}

// Label for a lower-cased name, or nullptr when no rule names it.
const std::string* display_label(const std::string& key) {
    static const std::string web_content = "Safari/Chrome web content";
    static const std::string spotlight = "Spotlight indexing";
    const auto& table = display_names();
    if (auto it = table.find(key); it != table.end()) return &it->second;
    if (contains(key, "webkit.webcontent")) return &web_content;
    if (contains(key, "mdworker")) return &spotlight;
    return nullptr;
}

const std::regex& crash_stem_pattern() {
    static const std::regex pattern(R"(-\d{4}-\d{2}-\d{2}-\d{6}$)", std::regex::ECMAScript);
    return pattern;
}

}  // namespace

std::string abstract_app_name(const std::string& label) {
    if (label.empty()) return "Unknown";
    std::string s = strip_prefix_and_dir(label);
    if (auto app = s.find(".app"); app != std::string::npos) s.erase(app);
    return s.empty() ? label : s;
}

bool is_timeline_noise(const std::string& name) {
    const std::string n = ascii_lower(abstract_app_name(name));
    if (n == "velmor" || n == "velmord") return true;
    for (std::string_view f : {"velmormenubar", "windowmanager", "windowserver", "securityagent", "mdworker",
                               "mdwrite", "distnoted", "loginwindow", "kernel_task", "controlcenter",
                               "notificationcenter", "systemuiserver", "spotlight", "viewbridge"}) {
        if (contains(n, f)) return true;
    }
    if (n.starts_with("dock")) return true;
    if (contains(n, "helper") && !contains(n, "google chrome")) return true;
    // " running" alone is 8 characters, so the length rule is implied by the suffix.
    return n.ends_with(" running");
}

bool is_health_process_noise(const std::string& name) {
    const std::string abstracted = ascii_lower(abstract_app_name(name));
    if (health_noise_name(abstracted)) return true;
    const std::string whole = ascii_lower(strip_prefix_and_dir(name));
    return whole != abstracted && health_noise_name(whole);
}

std::string human_process_display_name(const std::string& name) {
    std::string a = abstract_app_name(name);
    const std::string key = ascii_lower(a);
    if (const std::string* label = display_label(key)) return *label;
    const std::string whole = ascii_lower(strip_prefix_and_dir(name));
    if (whole != key) {
        if (const std::string* label = display_label(whole)) return *label;
    }
    return a;
}

std::string crash_process_from_report_stem(const std::string& stem) {
    return std::regex_replace(stem, crash_stem_pattern(), "");
}

std::string human_session_subtitle(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t now_ms) {
    if (end_ms == 0 || end_ms > now_ms) return "active now";
    if (start_ms < end_ms) {
        const std::uint64_t minutes = (end_ms - start_ms) / 60000;
        if (minutes == 1) return "1 min";
        if (minutes >= 2) return std::to_string(minutes) + " min";
    }
    return "just now";
}

std::string human_edge_phrase(const std::string& source_name, const std::string& target_name, int edge_type) {
    const char* phrase = " connected to ";
    switch (edge_type) {
        case 0: phrase = " was waiting on "; break;
        case 1: phrase = " sent data to "; break;
        case 2: phrase = " started "; break;
        case 3: phrase = " competed with "; break;
        default: break;
    }
    return source_name + phrase + target_name;
}

std::string human_app_session_title(const std::string& app) { return "You were in " + abstract_app_name(app); }

}  // namespace velmor::briefing
