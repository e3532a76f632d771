// The privacy manager's record and mode: defaults, the mode tests, replacing
// the record, and the copy it hands out.

#include "privacy/privacy_manager.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(PrivacyManagerTest, StartsInStandardModeAsOneSharedInstance) {
    PrivacyManager& manager = PrivacyManager::get_instance();
    EXPECT_EQ(&manager, &PrivacyManager::get_instance());
    EXPECT_EQ(manager.mode(), PrivacyMode::STANDARD);
    EXPECT_TRUE(manager.is_standard());
    EXPECT_FALSE(manager.is_paused() || manager.is_minimal() || manager.is_full());
}

TEST(PrivacyManagerTest, ModeTestsAnswerForExactlyTheirModeAndNamesFollow) {
    struct Case {
        std::int32_t value;
        bool minimal, standard, full, paused;
        const char* name;
    } cases[] = {
        {0, true, false, false, false, "MINIMAL"},
        {1, false, true, false, false, "STANDARD"},
        {2, false, false, true, false, "FULL"},
        {3, false, false, false, true, "PAUSED"},
        // A number from outside is kept, and then matches no mode.
        {7, false, false, false, false, "UNKNOWN"},
        {-1, false, false, false, false, "UNKNOWN"},
    };
    PrivacyManager& manager = PrivacyManager::get_instance();
    for (const auto& c : cases) {
        auto mode = static_cast<PrivacyMode>(c.value);
        manager.set_mode(mode);
        EXPECT_EQ(manager.mode(), mode) << c.value;
        EXPECT_EQ(manager.is_minimal(), c.minimal) << c.value;
        EXPECT_EQ(manager.is_standard(), c.standard) << c.value;
        EXPECT_EQ(manager.is_full(), c.full) << c.value;
        EXPECT_EQ(manager.is_paused(), c.paused) << c.value;
        EXPECT_STREQ(privacy_mode_to_string(mode), c.name);
    }
    manager.set_mode(PrivacyMode::STANDARD);
}

TEST(PrivacyManagerTest, ConfigureReplacesTheRecordAndConfigHandsOutACopy) {
    PrivacyManager& manager = PrivacyManager::get_instance();
    PrivacyConfig record;
    record.mode = PrivacyMode::MINIMAL;
    record.excluded_apps = {"Mail"};
    manager.configure(record);
    EXPECT_TRUE(manager.is_minimal());

    PrivacyConfig copy = manager.config();
    EXPECT_EQ(copy.excluded_apps, std::vector<std::string>{"Mail"});
    copy.mode = PrivacyMode::PAUSED;
    EXPECT_TRUE(manager.is_minimal()) << "changing the copy leaves the manager alone";

    // Setting the mode keeps the rest of the record.
    manager.set_mode(PrivacyMode::FULL);
    EXPECT_EQ(manager.config().excluded_apps, std::vector<std::string>{"Mail"});
    manager.configure(PrivacyConfig{});
}

}  // namespace
}  // namespace velmor
