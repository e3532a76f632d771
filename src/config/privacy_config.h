// The privacy sub-record of the daemon configuration. Its field names are the keys
// of "privacy.json", which the privacy manager reads and writes; the configuration
// fills it from the privacy_* keys and the manager keeps its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmor {

enum class PrivacyMode : std::int32_t { MINIMAL = 0, STANDARD = 1, FULL = 2, PAUSED = 3 };

// "MINIMAL", "STANDARD", "FULL", "PAUSED"; "UNKNOWN" for any other value.
const char* privacy_mode_to_string(PrivacyMode mode);

// DEFAULT means no explicit category (callers use it to ask for removal).
enum class AppCategory : std::int32_t { DEFAULT = -1, PUBLIC = 0, SEMI_PRIVATE = 1, PRIVATE = 2 };

struct PrivacyConfig {
    PrivacyMode mode = PrivacyMode::STANDARD;
    std::vector<std::string> excluded_apps;
    std::map<std::string, AppCategory> app_categories;
    std::uint64_t retention_days = 7;
    std::uint64_t max_file_edits = 500;
    bool redact_file_paths = true;
    bool email = false;
    bool calendar = false;
    bool browser = false;
    bool document = false;
    bool communication = false;
    bool app_focus = true;
    bool file_activity = true;
    bool agent_claims = true;
    bool process_names = true;
    bool fd_links = true;
    bool window_titles = false;
    bool url_content = false;
    bool message_content = false;
    bool consent_given = false;
    std::uint64_t consent_timestamp = 0;  // seconds since the epoch
    bool onboarding_complete = false;

    bool operator==(const PrivacyConfig&) const = default;
};

}  // namespace velmor
