// The process-wide privacy manager: the one place every observation path asks
// what it may collect. It keeps its own copy of the privacy settings record
// under one lock; every answer is taken from that copy.
#pragma once

#include <mutex>

#include "config/privacy_config.h"

namespace velmor {

class PrivacyManager {
public:
    // Created on first use with the default settings (standard mode); lives
    // until process exit.
    static PrivacyManager& get_instance();

    PrivacyManager(const PrivacyManager&) = delete;
    PrivacyManager& operator=(const PrivacyManager&) = delete;

    // Replaces the whole record.
    void configure(const PrivacyConfig& config);
    // A copy, never a reference into the record.
    PrivacyConfig config() const;

    PrivacyMode mode() const;
    // Any number is kept, also one outside the four modes (it then matches none).
    void set_mode(PrivacyMode mode);

    bool is_paused() const;
    bool is_minimal() const;
    bool is_standard() const;
    bool is_full() const;

private:
    PrivacyManager() = default;

    // Held for the whole of every operation, so each answer comes from one
    // consistent record. Callers may hold their own locks: this one is always
    // taken last.
    mutable std::mutex mutex_;
    PrivacyConfig config_;
};

}  // namespace velmor
