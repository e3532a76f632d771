// The daemon's privacy start-up: configuration seed, privacy.json overlay from
// the journal's folder, the consent gate on connectors, the collector clamps
// per mode, and the log and save that end it. HOME is a temporary folder.

#include "privacy/privacy_startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/env_guard.h"
#include "privacy/privacy_manager.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// The cases expect the settings file to take the journal's folder, including a folder given with a
// trailing slash or the root itself. A bare or empty journal path gives just the file name, so the
// journal's own path is never returned.
TEST(PrivacySettingsPathTest, SitsBesideTheJournalAndNeverIsTheJournal) {
    struct Case {
        const char* activity;
        const char* expected;
    } cases[] = {
        {"/home/a/.velmor/activity.json", "/home/a/.velmor/privacy.json"},
        {"/data/", "/data/privacy.json"},
        {"/activity.json", "/privacy.json"},
        {"activity.json", "privacy.json"},
        {"", "privacy.json"},
    };
    // Each failure is tagged with its input path, so the case that broke is visible in the output.
    for (const auto& c : cases) EXPECT_EQ(privacy_settings_path_for(c.activity), c.expected) << c.activity;
}

class PrivacyStartupTest : public ::testing::Test {
protected:
    // HOME points at the temporary folder, so nothing the start-up reads or writes reaches the
    // real home. The journal sits in data/ rather than .velmor/ so the later checks can tell which
    // folder the settings are saved in.
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        config_.activity_path = home_.file("data/activity.json");
        // The manager is a process-wide instance, so it is reset to defaults before and after each
        // test; otherwise a mode or consent left by one test would change the next.
        PrivacyManager::get_instance().configure(PrivacyConfig{});
    }
    void TearDown() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // Start-up reports through standard output, so run captures and returns that text for the log
    // checks. config_ is handed over and changed in place, which is why the tests read its
    // connector and collector flags afterwards.
    std::string run() {
        ::testing::internal::CaptureStdout();
        run_privacy_startup(config_);
        return ::testing::internal::GetCapturedStdout();
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    VelmorConfig config_;
};

// Email is requested but no consent is recorded, so every sensitive connector must stay closed
// while both Darwin collectors stay on under STANDARD.
TEST_F(PrivacyStartupTest, WithoutConsentConnectorsCloseAndTheModeIsLoggedAndSaved) {
    config_.privacy.email = true;
    std::string out = run();
    EXPECT_NE(out.find("[WARN] [Daemon] No privacy consent recorded \xE2\x80\x94 sensitive connectors disabled\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] [Privacy] Runtime mode: STANDARD\n"), std::string::npos) << out;
    EXPECT_FALSE(config_.connector_email || config_.connector_calendar || config_.connector_browser ||
                 config_.connector_document || config_.connector_communication);
    EXPECT_TRUE(config_.darwin_app_focus && config_.darwin_fd_sampling);
    // The settings are saved in the journal's folder, data/, where the next start reads them, and
    // not in .velmor/.
    EXPECT_TRUE(fs::exists(home_.file("data/privacy.json"))) << "saved where it is read";
    EXPECT_FALSE(fs::exists(home_.file(".velmor/privacy.json")));

    // The second start uses a fresh configuration with consent and only calendar requested: the
    // warning is absent, calendar opens and email stays closed.
    config_ = VelmorConfig{};
    config_.activity_path = home_.file("data/activity.json");
    config_.privacy.consent_given = true;
    config_.privacy.calendar = true;
    out = run();
    EXPECT_EQ(out.find("No privacy consent"), std::string::npos) << out;
    EXPECT_TRUE(config_.connector_calendar);
    EXPECT_FALSE(config_.connector_email);
}

// The file's mode, where a file exists, outranks the configuration's. Requesting FULL in the file
// without consent logs STANDARD, yet fd sampling stays off, unlike plain STANDARD. Mode 7 leaves
// both collectors on, logs UNKNOWN and is kept as is by the manager.
TEST_F(PrivacyStartupTest, TheSavedModeDecidesWhichCollectorsAreClamped) {
    struct Case {
        const char* name;
        const char* file;  // privacy.json beside the journal; nullptr: none
        std::int32_t config_mode;
        bool app_focus, fd_sampling;
        const char* logged;
        PrivacyMode final_mode;
    } cases[] = {
        {"standard", nullptr, 1, true, true, "STANDARD", PrivacyMode::STANDARD},
        {"paused from the file", R"({"mode":3})", 1, false, false, "PAUSED", PrivacyMode::PAUSED},
        {"minimal from the configuration", nullptr, 0, true, false, "MINIMAL", PrivacyMode::MINIMAL},
        {"full without consent", R"({"mode":2})", 1, true, false, "STANDARD", PrivacyMode::STANDARD},
        {"full with consent in the file", R"({"mode":2,"consent_given":true})", 1, true, true, "FULL",
         PrivacyMode::FULL},
        {"unknown mode", R"({"mode":7})", 1, true, true, "UNKNOWN", static_cast<PrivacyMode>(7)},
    };
    for (const auto& c : cases) {
        // Each case starts without a data folder, so the privacy.json saved by the previous case
        // cannot feed into this one.
        fs::remove_all(home_.file("data"));
        if (c.file) home_.write("data/privacy.json", c.file);
        config_ = VelmorConfig{};
        config_.activity_path = home_.file("data/activity.json");
        config_.privacy.mode = static_cast<PrivacyMode>(c.config_mode);
        std::string out = run();
        EXPECT_EQ(config_.darwin_app_focus, c.app_focus) << c.name;
        EXPECT_EQ(config_.darwin_fd_sampling, c.fd_sampling) << c.name;
        // The trailing newline in the search makes the logged name match whole rather than as a
        // prefix of a longer one.
        EXPECT_NE(out.find(std::string("Runtime mode: ") + c.logged + "\n"), std::string::npos) << c.name << out;
        EXPECT_EQ(PrivacyManager::get_instance().mode(), c.final_mode) << c.name;
    }
}

// The file requests FULL without consent, so the mode falls back to STANDARD. The file's
// exclusions, categories and retention still survive, and its exclusion list replaces the
// configuration's FromConfig rather than merging with it.
TEST_F(PrivacyStartupTest, FullModeWithoutConsentKeepsTheSavedExclusionsAndCategories) {
    home_.write("data/privacy.json",
                R"({"mode":2,"excluded_apps":["Terminal"],"app_categories":{"Diary":2},"retention_days":3})");
    config_.privacy.excluded_apps = {"FromConfig"};
    run();
    PrivacyConfig now = PrivacyManager::get_instance().config();
    EXPECT_EQ(now.mode, PrivacyMode::STANDARD);
    EXPECT_EQ(now.excluded_apps, std::vector<std::string>{"Terminal"});
    EXPECT_EQ(now.app_categories.at("Diary"), AppCategory::PRIVATE);
    EXPECT_EQ(now.retention_days, 3u);

    // What was saved is the kept record: a second start-up reads it back.
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    // After a reset, loading the saved file must reproduce the post-start configuration exactly,
    // so the save wrote the lowered mode together with the kept fields.
    ASSERT_TRUE(PrivacyManager::get_instance().load(home_.file("data/privacy.json")));
    EXPECT_EQ(PrivacyManager::get_instance().config(), now);
}

}  // namespace
}  // namespace velmor
