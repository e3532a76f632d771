// The daemon's privacy start-up: seed the manager from the configuration,
// overlay the saved settings beside the activity journal, gate the sensitive
// connectors on consent, clamp the collectors the privacy mode forbids, then
// log the mode and save.
#pragma once

#include <string>

#include "config/velmor_config.h"
#include "privacy/wipe_files.h"

namespace velmor {

// "privacy.json" in the folder of the activity journal's file; in the working
// folder when the journal's path names no folder.
std::string privacy_settings_path_for(const std::string& activity_path);

// Runs the start-up steps on the process-wide manager, writing the connector
// and collector clamps into config.
void run_privacy_startup(VelmorConfig& config);

// A start that finds the marker of an interrupted wipe logs WARN "Completing an
// interrupted data wipe" and removes the same things again before any store
// reads its file. Returns whether a marker was found. Something other than a
// regular file at the marker's path is no marker: it is kept aside as
// "wipe.pending.bad-<UTC>" with a WARN, and nothing is wiped.
bool complete_interrupted_wipe(const privacy::WipeTargets& configured);

}  // namespace velmor
