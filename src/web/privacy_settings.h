// The privacy settings file, shared by the privacy routes and the data import.
#pragma once

namespace velmor { class PrivacyManager; }

namespace velmor::web::detail {

// Saves the manager's settings where it loaded them; nothing without HOME,
// where the settings live in memory only by design. False, errno set, when
// the file could not be written: the settings are in effect but not saved.
bool persist_privacy(PrivacyManager& manager);

}  // namespace velmor::web::detail
