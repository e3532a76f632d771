// A journal in a private folder on a manual clock, with the default privacy
// settings and a HOME of its own; and the checks its tests share: what a store
// reloaded from the same file holds, and whether ids repeat.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "privacy/privacy_manager.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::activity {

// Failures name the records, not their bytes.
inline void PrintTo(const AppSession& s, std::ostream* os) {
    *os << "{" << s.id << ", " << s.app_name << ", " << s.bundle_id << ", " << s.start_ms << ", " << s.end_ms << "}";
}
inline void PrintTo(const FileEdit& e, std::ostream* os) {
    *os << "{" << e.id << ", " << e.path << ", " << e.basename << ", " << e.touched_ms << "}";
}

}  // namespace velmor::activity

namespace velmor::activity::testcase {

constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;

class JournalCase : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ManualClock clock{kNowMs * 1'000'000ULL};
    std::string file = dir.file("activity.json");

    void SetUp() override {
        setenv("HOME", dir.file("home").c_str(), 1);
        PrivacyManager::get_instance().configure(PrivacyConfig{});
    }
    void TearDown() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // The next start: a new store on the same file and cap, loaded.
    std::unique_ptr<ActivityStore> restart(std::uint64_t cap = ActivityStore::kMaxFileBytes) {
        auto store = std::make_unique<ActivityStore>(file, clock, cap);
        store->load();
        return store;
    }
};

// Ids that more than one record of the list holds.
template <class Record>
std::vector<std::string> repeated_ids(const std::vector<Record>& records) {
    std::set<std::string> seen;
    std::vector<std::string> repeated;
    for (const auto& r : records) {
        if (!seen.insert(r.id).second) repeated.push_back(r.id);
    }
    return repeated;
}

}  // namespace velmor::activity::testcase
