// Reading the key=value configuration file: every key, the line syntax, sections,
// value conversions, and the sample that --generate-config prints.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

#include "config/velmor_config.h"
#include "key_cases.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using testing::all_key_cases;
using testing::TempDir;

// Each call overwrites velmor.conf in the same directory and expects the load to succeed.
VelmorConfig load_text(const TempDir& dir, const std::string& text) {
    VelmorConfig c;
    EXPECT_TRUE(c.load_file(dir.write("velmor.conf", text)));
    return c;
}

TEST(ConfigFile, EveryKeyReachesItsField) {
    const auto& cases = all_key_cases();
    // The key table has 107 entries, and the set below checks that no key name appears twice.
    ASSERT_EQ(cases.size(), 107u);
    std::set<std::string> keys;
    for (const auto& kc : cases) keys.insert(kc.key);
    ASSERT_EQ(keys.size(), 107u) << "a key appears twice in the table";

    // Each key in one of three line shapes, so blanks, trailing comments and CRLF
    // endings are exercised on every type of field.
    std::string text = "# generated\n\n";
    // Rotates three line shapes by index: plain; indented with a space before = and a tab after,
    // plus a trailing comment; and a CRLF ending.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& kc = cases[i];
        switch (i % 3) {
            case 0: text += kc.key + "=" + kc.value + "\n"; break;
            case 1: text += "  " + kc.key + " =\t" + kc.value + "   # note\n"; break;
            case 2: text += kc.key + "=" + kc.value + "\r\n"; break;
        }
    }
    TempDir dir;
    VelmorConfig c = load_text(dir, text);
    // Each table value must differ from the default and be present after loading, so a key that is
    // silently ignored cannot pass by matching the default.
    const VelmorConfig defaults;
    for (const auto& kc : cases) {
        EXPECT_FALSE(kc.has_value(defaults)) << kc.key << ": table value equals the default";
        EXPECT_TRUE(kc.has_value(c)) << kc.key << " was not read from the file";
    }
}

TEST(ConfigFile, FieldsWithoutKeysCannotBeSet) {
    TempDir dir;
    // Lists fields that exist but have no key, the short word "mode", an upper-case spelling of a
    // real key, and an unknown key. None of these may change anything, which shows that keys match
    // case-sensitively.
    VelmorConfig c = load_text(dir,
                               "attention_weight_novelty=0.9\nattention_processing_capacity=3\n"
                               "knowledge_store_path=/x\nattention_history_path=/y\nconnector_email=false\n"
                               "agent_claims=false\nconsent_timestamp=5\nonboarding_complete=true\n"
                               "mode=full\nTTL_SECONDS=5\nnot_a_key=1\n");
    const VelmorConfig d;
    EXPECT_EQ(c.attention_weight_novelty, d.attention_weight_novelty);
    EXPECT_EQ(c.attention_processing_capacity, d.attention_processing_capacity);
    EXPECT_EQ(c.knowledge_store_path, d.knowledge_store_path);
    EXPECT_EQ(c.attention_history_path, d.attention_history_path);
    // connector_email and agent_claims default to true, so "=false" in the file would have changed
    // them had the keys been accepted.
    EXPECT_TRUE(c.connector_email);
    EXPECT_TRUE(c.privacy.agent_claims);
    EXPECT_EQ(c.privacy.consent_timestamp, 0);
    EXPECT_FALSE(c.privacy.onboarding_complete);
    // Every keyed field also stays at its default.
    for (const auto& kc : all_key_cases()) EXPECT_TRUE(kc.same(c, d)) << kc.key;
}

// One line-syntax scenario: the file text and the checks run on the record loaded from it.
struct SyntaxCase {
    const char* name;
    const char* text;
    std::function<void(const VelmorConfig&)> check;
};

TEST(ConfigFile, LineSyntaxSectionsAndConversions) {
    // Under a known section, short keys map to that section's prefixed fields, and full keys still
    // work. An unknown or mis-cased section ends that mapping. Booleans accept only "true" or "1".
    // Numbers take their leading digits, and unsigned values are cut to their width: 70000 − 65536
    // = 4464, and 4294967297 − 2^32 = 1. Negative or out-of-range values leave the field
    // unchanged.
    const SyntaxCase cases[] = {
        {"blanks and comment dropped", "ttl_seconds = 3600 # one hour\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.ttl_seconds, 3600u); }},
        {"hash cuts a value", "cors_origin=http://a#b\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.cors_origin, "http://a"); }},
        // Unset, the web side answers for the daemon's own origin on whatever
        // port it listens on; the old fixed default, when written, is kept as written.
        {"cors_origin unset", "web_port=9480\n", [](const VelmorConfig& c) { EXPECT_EQ(c.cors_origin, ""); }},
        {"cors_origin written as the old default", "web_port=9480\ncors_origin=http://127.0.0.1:9477\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.cors_origin, "http://127.0.0.1:9477"); }},
        {"value keeps further =", "log_level=a=b\n", [](const VelmorConfig& c) { EXPECT_EQ(c.log_level, "a=b"); }},
        {"empty string value", "web_root=\n", [](const VelmorConfig& c) { EXPECT_EQ(c.web_root, ""); }},
        {"last value wins", "ttl_seconds=10\nttl_seconds=20\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.ttl_seconds, 20u); }},
        {"lines without = or key skipped", "ttl_seconds\n=5\njust words\nbatch_size=7\n",
         [](const VelmorConfig& c) {
             // 86400 is the TTL default, kept because "ttl_seconds" without = and "=5" without a
             // key are both skipped.
             EXPECT_EQ(c.ttl_seconds, 86400u);
             EXPECT_EQ(c.batch_size, 7u);
         }},
        {"last line without newline", "batch_size=9", [](const VelmorConfig& c) { EXPECT_EQ(c.batch_size, 9u); }},

        {"padded section line", "  [darwin]  \nfsevents=false\n",
         [](const VelmorConfig& c) { EXPECT_FALSE(c.darwin_fsevents); }},
        {"blanks inside brackets", "[ darwin ]\nfd_max_pids=7\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.darwin_fd_max_pids, 7u); }},
        {"short key outside a section", "fsevents=false\n",
         [](const VelmorConfig& c) { EXPECT_TRUE(c.darwin_fsevents); }},
        {"section name is case-sensitive", "[Darwin]\nfsevents=false\n",
         [](const VelmorConfig& c) { EXPECT_TRUE(c.darwin_fsevents); }},
        {"full key inside a section", "[darwin]\ndarwin_fd_max_pids=50\nttl_seconds=5\n",
         [](const VelmorConfig& c) {
             EXPECT_EQ(c.darwin_fd_max_pids, 50u);
             EXPECT_EQ(c.ttl_seconds, 5u);
         }},
        {"every darwin short key",
         "[darwin]\nproc_poll_interval_ms=11\nfd_sampling=false\nfd_poll_interval_ms=12\napp_focus=0\n"
         "app_focus_interval_ms=13\nfsevents_paths=/p\nfsevents_debounce_ms=14\ngit_local=true\n",
         [](const VelmorConfig& c) {
             EXPECT_EQ(c.darwin_proc_poll_interval_ms, 11u);
             EXPECT_FALSE(c.darwin_fd_sampling);
             EXPECT_EQ(c.darwin_fd_poll_interval_ms, 12u);
             EXPECT_FALSE(c.darwin_app_focus);
             EXPECT_EQ(c.darwin_app_focus_interval_ms, 13u);
             EXPECT_EQ(c.darwin_fsevents_paths, "/p");
             EXPECT_EQ(c.darwin_fsevents_debounce_ms, 14u);
             EXPECT_TRUE(c.git_local_enabled);
             // The windows interval keeps its default of 1000, since only darwin short keys were
             // given.
             EXPECT_EQ(c.windows_proc_poll_interval_ms, 1000u);
         }},
        {"windows, connectors and intelligence sections",
         "[windows]\nproc_poll_interval_ms=7\n[connectors]\nmacos_app_focus=1\ncalendar=true\n"
         "[intelligence]\nenabled=false\n",
         [](const VelmorConfig& c) {
             EXPECT_EQ(c.windows_proc_poll_interval_ms, 7u);
             EXPECT_EQ(c.darwin_proc_poll_interval_ms, 1000u);
             EXPECT_TRUE(c.macos_app_focus_connector_enabled);
             EXPECT_TRUE(c.calendar_connector_enabled);
             EXPECT_FALSE(c.intelligence_enabled);
         }},
        {"short key of another section", "[windows]\nfsevents=false\n",
         [](const VelmorConfig& c) { EXPECT_TRUE(c.darwin_fsevents); }},
        {"unknown section ends the renaming", "[darwin]\n[other]\nfsevents=false\nbatch_size=3\n",
         [](const VelmorConfig& c) {
             EXPECT_TRUE(c.darwin_fsevents);
             EXPECT_EQ(c.batch_size, 3u);
         }},

        {"bool only true or 1", "force_simulation=yes\ndarwin_fsevents=TRUE\ngit_local_enabled=1\n",
         [](const VelmorConfig& c) {
             EXPECT_FALSE(c.force_simulation);
             EXPECT_FALSE(c.darwin_fsevents);
             EXPECT_TRUE(c.git_local_enabled);
         }},
        {"empty bool value is false", "force_simulation=1\nforce_simulation=\n",
         [](const VelmorConfig& c) { EXPECT_FALSE(c.force_simulation); }},
        {"unparsable number ignored", "batch_size=abc\ndecay_factor=x\nquiet_battery_threshold=\n",
         [](const VelmorConfig& c) {
             // These are the defaults, since none of the three values parsed.
             EXPECT_EQ(c.batch_size, 256u);
             EXPECT_EQ(c.decay_factor, 0.01f);
             EXPECT_EQ(c.quiet_battery_threshold, 20);
         }},
        {"leading number taken", "batch_size=12abc\ndecay_factor=0.5x\nquiet_battery_threshold=+30%\n",
         [](const VelmorConfig& c) {
             // "+30%" yields 30: the sign is accepted and the text after the digits is dropped.
             EXPECT_EQ(c.batch_size, 12u);
             EXPECT_EQ(c.decay_factor, 0.5f);
             EXPECT_EQ(c.quiet_battery_threshold, 30);
         }},
        {"u16 keeps the low 16 bits", "web_port=70000\n", [](const VelmorConfig& c) { EXPECT_EQ(c.web_port, 4464u); }},
        {"u32 keeps the low 32 bits", "ring_buf_sz=4294967297\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.ring_buf_sz, 1u); }},
        {"negative never wraps an unsigned key",
         "ttl_seconds=-1\nweb_port=-1\nring_buf_sz=-5\nprivacy_retention_days=-1\nbatch_size= -0\n",
         [](const VelmorConfig& c) {
             // Each field keeps its default, including batch_size for " -0", so a minus sign is
             // refused even when the value is zero.
             EXPECT_EQ(c.ttl_seconds, 86400u);
             EXPECT_EQ(c.web_port, 9477u);
             EXPECT_EQ(c.ring_buf_sz, 4194304u);
             EXPECT_EQ(c.privacy.retention_days, 7u);
             EXPECT_EQ(c.batch_size, 256u);
         }},
        {"explicit plus sign", "ttl_seconds=+60\n", [](const VelmorConfig& c) { EXPECT_EQ(c.ttl_seconds, 60u); }},
        {"out of range leaves the key",
         "ttl_seconds=18446744073709551616\nquiet_battery_threshold=2147483648\ndecay_factor=1e50\n",
         [](const VelmorConfig& c) {
             // 2^64 overflows the unsigned TTL, 2^31 overflows the int threshold and 1e50
             // overflows the float, so all three keep their defaults.
             EXPECT_EQ(c.ttl_seconds, 86400u);
             EXPECT_EQ(c.quiet_battery_threshold, 20);
             EXPECT_EQ(c.decay_factor, 0.01f);
         }},
        {"privacy mode words are exact", "privacy_mode=full\nprivacy_mode=Paused\n",
         [](const VelmorConfig& c) { EXPECT_EQ(c.privacy.mode, PrivacyMode::FULL); }},
        {"excluded apps list is replaced", "privacy_excluded_apps=A,B\nprivacy_excluded_apps= , ,\n",
         [](const VelmorConfig& c) { EXPECT_TRUE(c.privacy.excluded_apps.empty()); }},
    };
    // One directory for all cases; load_text rewrites the same file each time.
    TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.check(load_text(dir, tc.text));
    }
}

TEST(ConfigFile, MissingOrUnreadableFileLeavesRecordUntouched) {
    TempDir dir;
    VelmorConfig c;
    c.ttl_seconds = 5;
    // An absent path and a directory both return false and leave the preset TTL of 5 in place.
    EXPECT_FALSE(c.load_file(dir.file("absent.conf")));
    EXPECT_FALSE(c.load_file(dir.path().string()));  // a folder
    EXPECT_EQ(c.ttl_seconds, 5u);

    VelmorConfig only_comments;
    // A file with only comments and blanks still counts as loaded, and it leaves every keyed field
    // at its default.
    EXPECT_TRUE(only_comments.load_file(dir.write("c.conf", "# nothing\n\n   \n# ttl_seconds=1\n")));
    const VelmorConfig d;
    for (const auto& kc : all_key_cases()) EXPECT_TRUE(kc.same(only_comments, d)) << kc.key;
}

// Special and oversized files are refused at once, never read without bound
// or waited on; a file that is simply not there is not refused.
TEST(ConfigFile, SpecialAndOversizedFilesAreRefused) {
    TempDir dir;
    const std::string fifo = dir.file("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 2 << 20 is 2 MiB of '#' after the TTL line, which puts the file over the size cap.
    const std::string big = dir.write("big.conf", "ttl_seconds=7\n" + std::string(2 << 20, '#'));
    // The TTL line "ttl_seconds=7\n" is 14 bytes, so this file is exactly kMaxConfigFileBytes long
    // and must still load; the cap is inclusive.
    const std::string at_cap =
        dir.write("cap.conf", "ttl_seconds=7\n" + std::string(VelmorConfig::kMaxConfigFileBytes - 14, '#'));
    using S = VelmorConfig::FileStatus;
    const struct {
        std::string path;
        S status;
    } cases[] = {
        {"/dev/zero", S::REFUSED}, {fifo, S::REFUSED}, {big, S::REFUSED},
        {dir.file("absent.conf"), S::NOT_OPENED}, {dir.path().string(), S::NOT_OPENED}, {at_cap, S::LOADED},
    };
    for (const auto& c : cases) {
        VelmorConfig config;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(config.read_file(c.path), c.status) << c.path;
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The TTL becomes 7 only when the file was loaded; otherwise it stays at the default.
        EXPECT_EQ(config.ttl_seconds, c.status == S::LOADED ? 7u : VelmorConfig{}.ttl_seconds) << c.path;
        // The "Refusing configuration file" error line is printed for refused files and only for
        // them.
        EXPECT_EQ(out.find("[ERROR] [Config] Refusing configuration file " + c.path + ": ") != std::string::npos,
                  c.status == S::REFUSED)
            << c.path << out;
        // load_file returns true only for the LOADED status of read_file.
        EXPECT_EQ(config.load_file(c.path), c.status == S::LOADED) << c.path;
    }
}

TEST(ConfigFile, SampleRunsOnDefaultsExceptTwoValues) {
    std::string sample = VelmorConfig::sample_config();
    // rfind at position 0 checks that the sample starts with the header line.
    ASSERT_EQ(sample.rfind("# Velmor Configuration File\n", 0), 0u);
    ASSERT_EQ(sample.back(), '\n');

    TempDir dir;
    // Loading the printed sample reproduces the defaults, except that attention_alert_threshold
    // becomes 0.85 and privacy_fd_links becomes false.
    VelmorConfig c = load_text(dir, sample);
    const VelmorConfig d;
    EXPECT_FLOAT_EQ(d.attention_alert_threshold, 0.8f);
    EXPECT_EQ(c.attention_alert_threshold, 0.85f);
    EXPECT_TRUE(d.privacy.fd_links);
    EXPECT_FALSE(c.privacy.fd_links);
    for (const auto& kc : all_key_cases()) {
        if (kc.key == "attention_alert_threshold" || kc.key == "privacy_fd_links") continue;
        EXPECT_TRUE(kc.same(c, d)) << kc.key << " differs from its default after loading the sample";
    }
}

TEST(ConfigFile, TrimRemovesOnlyBlanksAtTheEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t a b \r\n", "a b"}, {"\r\n\t ", ""}, {"", ""}, {"x", "x"}, {"\va\v", "\va\v"}};
    for (const auto& [in, out] : cases) {
        std::string s = in;
        VelmorConfig::trim(s);
        EXPECT_EQ(s, out);
    }
}

}  // namespace
}  // namespace velmor
