// Privacy start-up rules.

#include "privacy/privacy_startup.h"

#include <sys/stat.h>

#include "logging/logging.h"
#include "privacy/privacy_manager.h"
#include "util/file_io.h"
#include "util/json_escape.h"

namespace velmor {

std::string privacy_settings_path_for(const std::string& activity_path) {
    std::size_t slash = activity_path.rfind('/');
    // Without a folder the settings sit beside the journal in the working
    // folder; they must never be read from, or saved over, the journal itself.
    if (slash == std::string::npos) return "privacy.json";
    return activity_path.substr(0, slash + 1) + "privacy.json";
}

void run_privacy_startup(VelmorConfig& config) {
    PrivacyManager& privacy = PrivacyManager::get_instance();
    privacy.configure(config.privacy);
    privacy.load(privacy_settings_path_for(config.activity_path));

    if (config.privacy.consent_given) {
        config.connector_email = config.privacy.email;
        config.connector_calendar = config.privacy.calendar;
        config.connector_browser = config.privacy.browser;
        config.connector_document = config.privacy.document;
        config.connector_communication = config.privacy.communication;
    } else {
        Logger::log(LogLevel::WARN, "Daemon", "No privacy consent recorded — sensitive connectors disabled");
        config.connector_email = config.connector_calendar = config.connector_browser = false;
        config.connector_document = config.connector_communication = false;
    }

    if (privacy.is_paused()) {
        config.darwin_app_focus = false;
        config.darwin_fd_sampling = false;
    } else if (privacy.is_minimal()) {
        config.darwin_fd_sampling = false;
    } else if (privacy.is_full() && !privacy.has_consent()) {
        // Only the mode falls back: the user's saved exclusions and categories
        // stay, and are what the save below writes back.
        privacy.set_mode(PrivacyMode::STANDARD);
        config.darwin_fd_sampling = false;
    }
    privacy.apply_privacy_runtime();
}

bool complete_interrupted_wipe(const privacy::WipeTargets& configured) {
    const std::string marker = privacy::wipe_marker_path();
    if (!privacy::wipe_marker_present(marker)) {
        // Anything else in its place was never written by a wipe, and no wipe
        // could remove it: it would make every start wipe again, and every
        // wipe fail to write its marker.
        struct stat st {};
        if (!marker.empty() && ::lstat(marker.c_str(), &st) == 0)
            util::keep_aside(marker, "Privacy",
                             "Wipe marker " + util::log_safe(marker) + " is not a regular file, so no wipe left it");
        return false;
    }
    Logger::log(LogLevel::WARN, "Privacy", "Completing an interrupted data wipe");
    // Nothing is in memory yet, so the marker may go as soon as the files have.
    PrivacyManager::get_instance().wipe_all_data(configured);
    return true;
}

}  // namespace velmor
