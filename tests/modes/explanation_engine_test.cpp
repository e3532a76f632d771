// The explanation sentences, each as one row of a table, written once under
// the "C" locale and once under a global locale whose decimal mark is a comma.

#include "modes/explanation_engine.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>
#include <vector>

namespace velmor {
namespace {

// A facet with ',' as decimal mark and '.' grouping in threes: any number formatted through the
// C++ global locale would print 1500 as "1.500" and 3.2 as "3,2", so unchanged sentences show the
// engine does not depend on it.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Runs `check` in the "C" locale, then with a comma-decimal C++ global locale
// and, where the system has one, a comma-decimal C locale.
template <class Check>
void in_each_locale(Check check) {
    {
        SCOPED_TRACE("C locale");
        check();
    }
    // A locale built from a facet has no name, so installing it globally leaves the C locale
    // alone; setlocale is therefore called separately below.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    // Tries two comma-decimal C locales for printf-style formatting; when neither is installed,
    // c_locale stays null and only the C++ locale differs in the second run.
    const char* c_locale = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    if (!c_locale) c_locale = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    {
        SCOPED_TRACE("comma-decimal locale");
        check();
    }
    // Both locales go back to what the first run had, so later tests format numbers as usual.
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(previous);
}

TEST(ExplanationEngineTest, DeltaSentences) {
    struct Case {
        const char* name;
        double cpu_before, cpu_after, memory_before, memory_after;
        bool started, stopped;
        // Started wins over stopped; memory is printed as whole megabytes and CPU with one decimal
        // (3.25 prints as 3.2), and small figures like 0.05% are left out. Which sentence is
        // chosen compares the memory change with 20 times the CPU change, and a rise of exactly
        // 200 MB is still not sharp.
        const char* want;
    } cases[] = {
        {"Xcode", 0, 0, 0, 1500, true, false, "Xcode started (1500 MB)."},
        {"Xcode", 0, 3.25, 0, 0.5, true, false, "Xcode started (3.2% CPU)."},
        {"Xcode", 0, 0.05, 0, 0.5, true, false, "Xcode started."},
        {"Xcode", 0, 3.0, 0, 1.0, true, false, "Xcode started (1 MB)."},
        {"Xcode", 0, 3.0, 0, 1.0, true, true, "Xcode started (1 MB)."},  // started wins
        {"make", 12.25, 0, 300, 0, false, true, "make stopped (was 12.2% CPU)."},
        {"make", 0.05, 0, 300, 0, false, true, "make stopped."},
        {"make", 10.0, 10.5, 200, 210, false, false, "make changed slightly."},
        {"mds", 12.0, 2.0, 300, 305, false, false, "mds's CPU dropped from 12.0% to 2.0%."},
        {"mds", 2.0, 12.5, 300, 305, false, false, "mds's CPU rose from 2.0% to 12.5%."},
        {"cc", 1.0, 3.0, 100, 125, false, false, "cc's CPU rose from 1.0% to 3.0%."},      // 25 < 20 × 2
        {"cc", 1.0, 2.0, 100, 125, false, false, "cc's memory rose (100 MB \u2192 125 MB)."},  // 25 ≥ 20 × 1
        {"cc", 1.0, 1.0, 100, 350, false, false, "cc's memory rose sharply (100 MB \u2192 350 MB)."},
        {"cc", 1.0, 1.0, 100, 300, false, false, "cc's memory rose (100 MB \u2192 300 MB)."},  // exactly 200
        {"cc", 1.0, 1.0, 900.4, 600.6, false, false, "cc's memory dropped sharply (900 MB \u2192 601 MB)."},
        {"cc", 1.0, 1.0, 2000, 1980, false, false, "cc's memory dropped (2000 MB \u2192 1980 MB)."},
    };
    const ExplanationEngine engine;
    in_each_locale([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(engine.explain_delta(c.name, c.cpu_before, c.cpu_after, c.memory_before, c.memory_after,
                                           c.started, c.stopped),
                      c.want);
        }
    });
    // The arrow is U+2192 in UTF-8 with a blank either side.
    EXPECT_NE(engine.explain_delta("cc", 1, 1, 100, 125, false, false).find(" \xE2\x86\x92 "), std::string::npos);
}

TEST(ExplanationEngineTest, ChainSentences) {
    struct Case {
        std::vector<ExplanationNode> nodes;
        // An empty chain gives a fixed sentence and one node gives its name alone; each known
        // relation becomes a phrase joining a node to the next, the last node's relation is never
        // used, and unknown relations, including lowercase "blocks", are shown as "->".
        const char* want;
    } cases[] = {
        {{}, "No causal chain found."},
        {{{"git", "BLOCKS"}}, "git."},
        {{{"git", "BLOCKS"}, {"index.lock", "CAUSES"}, {"vim", "WAITS_ON"}, {"ssh", "DEPENDS_ON"}, {"agent", ""}},
         "git is blocked by index.lock leads to vim is waiting on ssh depends on agent."},
        {{{"a", "blocks"}, {"b", "SPAWNED"}, {"c", "CAUSES"}}, "a -> b -> c."},
    };
    const ExplanationEngine engine;
    for (const auto& c : cases) EXPECT_EQ(engine.explain_chain(c.nodes), c.want);
}

TEST(ExplanationEngineTest, SystemStatusAndThermalLabels) {
    struct Case {
        double cpu, battery;
        bool charging;
        unsigned processes;
        int thermal;
        // A negative battery or thermal level leaves its sentence out while 0% battery is printed;
        // battery is rounded to a whole number, CPU keeps one decimal with no grouping even under
        // the comma locale, and a thermal level above the table reads "unknown".
        const char* want;
    } cases[] = {
        {37.46, -1, false, 412, -1, "System: 37.5% total CPU across 412 processes."},
        {5.0, 80.4, true, 3, 0,
         "System: 5.0% total CPU across 3 processes. Battery at 80% (charging). Thermal pressure: nominal."},
        {5.0, 0, false, 3, 7, "System: 5.0% total CPU across 3 processes. Battery at 0%. Thermal pressure: unknown."},
        {1234.56, -0.5, true, 0, 4, "System: 1234.6% total CPU across 0 processes. Thermal pressure: sleeping."},
    };
    const ExplanationEngine engine;
    in_each_locale([&] {
        for (const auto& c : cases) {
            EXPECT_EQ(engine.explain_system_status(c.cpu, c.battery, c.charging, c.processes, c.thermal), c.want);
        }
    });

    // Levels 0 to 4 have names; -1 and 5 fall outside and both read "unknown".
    const std::pair<int, const char*> labels[] = {{-1, "unknown"}, {0, "nominal"},  {1, "moderate"}, {2, "heavy"},
                                                  {3, "trapping"}, {4, "sleeping"}, {5, "unknown"}};
    for (const auto& [level, label] : labels) EXPECT_EQ(engine.thermal_label(level), label) << level;
}

}  // namespace
}  // namespace velmor
