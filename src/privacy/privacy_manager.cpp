// Settings record and mode queries of the privacy manager.

#include "privacy/privacy_manager.h"

namespace velmor {

PrivacyManager& PrivacyManager::get_instance() {
    static PrivacyManager instance;
    return instance;
}

void PrivacyManager::configure(const PrivacyConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

PrivacyConfig PrivacyManager::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

PrivacyMode PrivacyManager::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.mode;
}

void PrivacyManager::set_mode(PrivacyMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.mode = mode;
}

bool PrivacyManager::is_paused() const { return mode() == PrivacyMode::PAUSED; }
bool PrivacyManager::is_minimal() const { return mode() == PrivacyMode::MINIMAL; }
bool PrivacyManager::is_standard() const { return mode() == PrivacyMode::STANDARD; }
bool PrivacyManager::is_full() const { return mode() == PrivacyMode::FULL; }

}  // namespace velmor
