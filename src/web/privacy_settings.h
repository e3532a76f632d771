// The privacy settings file, shared by the privacy routes and the data import.
#pragma once

namespace velmor { class PrivacyManager; }

namespace velmor::web::detail {

// Saves the manager's settings where it loaded them; nothing without HOME.
// Whether the file was written.
bool persist_privacy(PrivacyManager& manager);

}  // namespace velmor::web::detail
