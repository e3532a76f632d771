// The shared name rules: which labels are noise, how processes are relabelled
// and how sessions and edges are phrased.
#include <gtest/gtest.h>

#include <string>

#include "briefing/journal_names.h"

namespace velmor::briefing {
namespace {

// The rows fix the boundaries: the product name counts only as the whole reduced label or a known
// variant, "dock" only as a prefix, "Slack Helper" is noise while Chrome helpers are not, and
// "running" only after a space.
TEST(JournalNamesTest, TimelineNoise) {
    const std::pair<std::string, bool> cases[] = {
        {"velmord", true},
        {"Velmor", true},
        {"You were in velmord", true},
        {"/usr/local/bin/velmord", true},
        {"VelmorMenuBar", true},
        {"velmor-notes", false},  // merely contains the name
        {"Dock", true},
        {"Docker", true},  // begins with "dock"
        {"MyDock", false},
        {"WindowServer", true},
        {"SecurityAgent", true},
        {"mdworker_shared", true},
        {"ControlCenter", true},
        {"Spotlight", true},
        {"Slack Helper", true},
        {"Google Chrome Helper", false},
        {"Google Chrome Helper (Renderer)", false},
        {"Backup running", true},
        {"running", false},
        {" running", true},
        {"Safari", false},
        {"/Applications/Safari.app", false},
        {"", false},  // abstracts to Unknown
    };
    // Streams the name so a failing row identifies itself.
    for (const auto& [name, noise] : cases) EXPECT_EQ(is_timeline_noise(name), noise) << name;
}

// Unlike timeline noise, these fragments match anywhere in the label, and reverse-domain names are
// judged on the full string.
TEST(JournalNamesTest, HealthNoise) {
    const std::pair<std::string, bool> cases[] = {
        {"mdworker_shared", true},
        {"Bird", true},
        {"blogd", true},  // fragments match anywhere
        {"secdx", true},
        {"Dock", true},
        {"kernel_task", true},
        // Reverse-domain names are judged whole, not as the "com" their ".app" cut leaves.
        {"com.apple.WebKit.WebContent", true},
        {"com.apple.Safari", true},
        {"/System/Library/Frameworks/WebKit.framework/XPCServices/com.apple.WebKit.Networking", true},
        {"com.microsoft.teams2", false},
        {"com.docker.backend", true},  // "dock" anywhere
        {"com", false},
        {"Safari", false},
        {"/Applications/Safari.app/Contents/MacOS/Safari", false},
        {"Slack", false},
        {"", false},
    };
    for (const auto& [name, noise] : cases) EXPECT_EQ(is_health_process_noise(name), noise) << name;
}

// Known system processes get friendly labels regardless of case; WebKit.WebContent matches
// anywhere; other labels fall back to the application-name reduction, which turns
// "com.apple.Safari" into "com" and empty into "Unknown".
TEST(JournalNamesTest, ProcessDisplayName) {
    const std::pair<std::string, std::string> cases[] = {
        {"MDWorker_Shared", "Spotlight indexing"},
        {"mdworker", "Spotlight indexing"},
        {"mdworker_foo", "Spotlight indexing"},
        {"mds_stores", "Spotlight indexing"},
        {"WindowServer", "Window Server"},
        {"kernel_task", "macOS kernel"},
        {"velmord", "Velmor daemon"},
        {"WebKit.WebContent", "Safari/Chrome web content"},
        {"com.apple.WebKit.WebContent", "Safari/Chrome web content"},
        {"x.WebKit.WebContent.y", "Safari/Chrome web content"},
        {"You were in Cursor", "Cursor"},
        {"/Applications/Safari.app", "Safari"},
        {"SomeTool", "SomeTool"},
        {"com.apple.Safari", "com"},
        {"", "Unknown"},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(human_process_display_name(name), label) << name;
}

// Strips a trailing "-YYYY-MM-DD-HHMMSS" stamp only when it ends the stem with exactly these digit
// widths; anything else comes back unchanged, and a stem that is only a stamp yields "".
TEST(JournalNamesTest, CrashReportStem) {
    const std::pair<std::string, std::string> cases[] = {
        {"Safari-2024-03-01-101112", "Safari"},
        {"Google Chrome Helper-2024-03-01-101112", "Google Chrome Helper"},
        {"Safari-2024-03-01-101112.ips", "Safari-2024-03-01-101112.ips"},  // stamp not at the end
        {"Safari-2024-3-01-101112", "Safari-2024-3-01-101112"},
        {"Safari-2024-03-01-10111", "Safari-2024-03-01-10111"},
        {"Safari", "Safari"},
        {"-2024-03-01-101112", ""},
        {"", ""},
    };
    for (const auto& [stem, process] : cases) EXPECT_EQ(crash_process_from_report_stem(stem), process) << stem;
}

// End 0 or an end after now reads "active now"; under one minute reads "just now"; otherwise
// minutes are floored, so 119,999 ms gives 1 min and 150,000 ms gives 2 min. A start after the end
// gives "just now" instead of a wrapped length.
TEST(JournalNamesTest, SessionSubtitle) {
    constexpr std::uint64_t t = 1'700'000'000'000ULL;
    struct Case {
        std::uint64_t start, end, now;
        const char* text;
    };
    const Case cases[] = {
        {t, 0, t + 3'600'000, "active now"},
        {0, 0, 0, "active now"},
        {t, t + 60'000, t + 59'999, "active now"},  // ends after now
        {t, t + 59'999, t + 60'000, "just now"},
        {t, t + 60'000, t + 60'000, "1 min"},
        {t, t + 119'999, t + 200'000, "1 min"},
        {t, t + 150'000, t + 200'000, "2 min"},
        {t, t + 25 * 60'000, t + 25 * 60'000, "25 min"},
        {t, t, t, "just now"},
        {t + 5, t, t, "just now"},  // start after end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(human_session_subtitle(c.start, c.end, c.now), c.text) << c.start << " " << c.end << " " << c.now;
    }
}

// Kinds 0 to 3 have their own phrase; 4 and any other value, including -1, fall back to "connected
// to".
TEST(JournalNamesTest, EdgePhraseAndTitle) {
    EXPECT_EQ(human_edge_phrase("cc", "ld", 0), "cc was waiting on ld");
    EXPECT_EQ(human_edge_phrase("cc", "ld", 1), "cc sent data to ld");
    EXPECT_EQ(human_edge_phrase("make", "cc", 2), "make started cc");
    EXPECT_EQ(human_edge_phrase("a", "b", 3), "a competed with b");
    EXPECT_EQ(human_edge_phrase("a", "b", 4), "a connected to b");
    EXPECT_EQ(human_edge_phrase("a", "b", -1), "a connected to b");

    // The title is built from the reduced name, is not prefixed twice, and reduces back to the
    // same name.
    EXPECT_EQ(human_app_session_title("/Applications/Safari.app"), "You were in Safari");
    EXPECT_EQ(human_app_session_title("You were in Cursor"), "You were in Cursor");
    EXPECT_EQ(abstract_app_name(human_app_session_title("Slack")), "Slack");
    EXPECT_EQ(human_app_session_title(""), "You were in Unknown");
}

// Invalid UTF-8, control bytes with an embedded NUL, a slash-only label and 8 KiB labels must be
// handled without failure.
TEST(JournalNamesTest, HostileLabelsAreBounded) {
    using namespace std::string_literals;
    const std::string long_label(8192, 'x');
    const std::string weird[] = {
        "\xff\xfe\x80/\xc3(.app"s,
        "You were in \0\x01\x1b[31m"s,
        "////",
        long_label + "-2024-03-01-101112",
        long_label,
    };
    for (const std::string& s : weird) {
        (void)is_timeline_noise(s);
        (void)is_health_process_noise(s);
        (void)human_process_display_name(s);
        // The reduction never yields an empty label for any of these inputs.
        EXPECT_FALSE(abstract_app_name(s).empty());
    }
    // Stamp stripping also works on an 8 KiB process name.
    EXPECT_EQ(crash_process_from_report_stem(long_label + "-2024-03-01-101112"), long_label);
    EXPECT_EQ(abstract_app_name("////"), "////");
}

}  // namespace
}  // namespace velmor::briefing
