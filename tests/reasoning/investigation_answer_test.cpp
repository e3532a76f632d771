// The investigation's plain-language answer and evidence lines: the four answer
// shapes over fake machine figures, their number formats, and the changes
// shape over a real delta tracker driven by a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "modes/explanation_engine.h"
#include "modes/temporal_delta_tracker.h"
#include "reasoning/investigation_answer.h"
#include "support/manual_clock.h"

namespace velmor::intelligence {
namespace {

// Nanoseconds per second, used for the 30-second clock steps between recorded snapshots.
constexpr std::uint64_t kSec = 1'000'000'000ULL;
// Space, em dash, space: the separator between a name and its figures in list and blocking lines.
const std::string kDash = " \u2014 ";

// Bundles the answer text with the evidence lines that generate_answer writes alongside it.
struct Answer {
    std::string text;
    std::vector<std::string> evidence;
};

// generate_answer returns the text and fills the evidence vector through the pointer, one entry
// per answer line or sentence.
Answer ask(const std::string& question, const AnswerInputs& inputs) {
    Answer a;
    a.text = generate_answer(question, inputs, &a.evidence);
    return a;
}

// Two Chrome helpers (one application), a related Canary, a busy Slack, a
// memory-only python and a process that uses nothing.
std::vector<ProcessStats> machine() {
    // Six processes that aggregate to five apps: the two Chrome spellings differ only by case and
    // merge, Canary only contains chrome, and idle has zero figures and appears in no expected
    // list.
    return {
        {"Google Chrome", 101, 12.5, 1024.0}, {"Slack", 102, 30.0, 400.0},  {"Chrome Canary", 103, 1.0, 300.0},
        {"google chrome", 104, 2.5, 512.0},   {"python", 105, 0.0, 200.4}, {"idle", 106, 0.0, 0.0},
    };
}

AnswerInputs inputs_with(std::vector<ProcessStats> processes, std::uint64_t blocking, double battery,
                         bool charging = false) {
    // process_total is fixed at 42 whatever the list holds, which is where every "42 processes" in
    // the expected text comes from; a negative battery_percent is what the cases use for no
    // battery line.
    AnswerInputs in;
    in.processes = std::move(processes);
    in.process_total = 42;
    in.blocking_total = blocking;
    in.battery_percent = battery;
    in.charging = charging;
    return in;
}

// Below 1024 MB the value rounds to whole megabytes (99.5 to 100, 1023.6 to 1024 MB rather than
// 1.0 GB); from 1024 MB it is gigabytes with one decimal, 1536 / 1024 = 1.5.
TEST(InvestigationAnswerFormat, MemoryFigures) {
    const struct {
        double mb;
        const char* text;
    } cases[] = {
        {1536.0, "1.5 GB"}, {512.4, "512 MB"}, {0.0, "0 MB"},        {1024.0, "1.0 GB"},
        {1023.4, "1023 MB"}, {1023.6, "1024 MB"}, {10240.0, "10.0 GB"}, {99.5, "100 MB"},
    };
    // Streaming the input makes a failure show which megabyte value broke.
    for (const auto& c : cases) EXPECT_EQ(format_memory(c.mb), c.text) << c.mb;
}

TEST(InvestigationAnswerAggregate, GroupsByLowerCasedNameKeepingTheFirstSpelling) {
    // An empty list gives no groups.
    EXPECT_TRUE(aggregate_by_name({}).empty());
    // Chrome's group sums 12.5 + 2.5 = 15.0 CPU and 1024 + 512 = 1536 MB over two processes, and
    // keeps the spelling seen first.
    const std::vector<AggregatedAppStats> apps = aggregate_by_name(machine());
    ASSERT_EQ(apps.size(), 5u);
    const AggregatedAppStats* chrome = nullptr;
    for (const AggregatedAppStats& app : apps) {
        if (app.name == "Google Chrome") chrome = &app;
        // The later lower-case spelling must not become a group name of its own.
        EXPECT_NE(app.name, "google chrome");
    }
    ASSERT_NE(chrome, nullptr);
    EXPECT_DOUBLE_EQ(chrome->cpu_percent, 15.0);
    EXPECT_DOUBLE_EQ(chrome->memory_mb, 1536.0);
    EXPECT_EQ(chrome->process_count, 2);

    // A nameless process keeps its group's empty name until a named one joins
    // under the same key, which only another empty name can.
    const std::vector<AggregatedAppStats> nameless = aggregate_by_name({{"", 1, 1.0, 1.0}, {"", 2, 1.0, 1.0}});
    // Both empty names share one key, so they form a single group of two.
    ASSERT_EQ(nameless.size(), 1u);
    EXPECT_EQ(nameless[0].process_count, 2);
}

// Whole answers for each shape, so every piece, separator and line break is checked.
TEST(InvestigationAnswerShapes, FullTextAndEvidence) {
    // Each case fixes the question, which chooses the shape, and the figures, then compares whole
    // strings. Worked figures: battery 79.6 prints as 80%, python's 200.4 MB as 200 MB, Docker's
    // 4.25 CPU as 4.2%. Evidence lines follow the text lines but drop the closing period on
    // blocking and battery lines, and slowness evidence leaves out the "Also heavy right now"
    // heading.
    const struct {
        const char* name;
        std::string question;
        AnswerInputs inputs;
        std::string text;
        std::vector<std::string> evidence;
    } cases[] = {
        {"slowness, target matched by containment: the larger of two related apps is described and both are left out",
         "Why is Chrome so slow?",
         inputs_with(machine(), 0, 80.0, true),
         "Google Chrome is using 1.5 GB of memory and 15.0% CPU across 2 processes.\nAlso heavy right now:\n"
         "  Slack" + kDash + "30.0% CPU, 400 MB memory\n  python" + kDash + "200 MB memory\nBattery at 80% (charging).",
         {"Google Chrome is using 1.5 GB of memory and 15.0% CPU across 2 processes.",
          "Slack" + kDash + "30.0% CPU, 400 MB memory", "python" + kDash + "200 MB memory",
          "Battery at 80% (charging)"}},
        {"slowness, target not running, no battery line",
         "zoom keeps freezing",
         inputs_with({{"Slack", 1, 0.2, 0.0}}, 2, -1.0),
         "zoom is not currently running.\nAlso heavy right now:\n  Slack" + kDash + "0.2% CPU\n",
         {"zoom is not currently running.", "Slack" + kDash + "0.2% CPU"}},
        {"slowness without a target: top users by CPU then memory, blocking sentence A singular, battery",
         "everything is sluggish",
         inputs_with(machine(), 1, 79.6),
         "Your top resource users right now:\n  Slack" + kDash + "30.0% CPU, 400 MB memory\n"
         "  Google Chrome (2 processes)" + kDash + "15.0% CPU, 1.5 GB memory\n"
         "  Chrome Canary" + kDash + "1.0% CPU, 300 MB memory\n  python" + kDash + "200 MB memory\n"
         "1 blocking relationship exists between processes" + kDash + "some tasks may be waiting on others."
         "\nBattery at 80%.",
         {"Slack" + kDash + "30.0% CPU, 400 MB memory", "Google Chrome (2 processes)" + kDash + "15.0% CPU, 1.5 GB memory",
          "Chrome Canary" + kDash + "1.0% CPU, 300 MB memory", "python" + kDash + "200 MB memory",
          "1 blocking relationship exists between processes" + kDash + "some tasks may be waiting on others",
          "Battery at 80%"}},
        {"overview: memory and CPU sections, blocking sentence A plural, count and battery",
         "is anything unusual with memory",
         inputs_with(machine(), 3, 55.0),
         "Top memory consumers:\n  Google Chrome" + kDash + "1.5 GB across 2 processes\n  Slack" + kDash +
             "400 MB\n  Chrome Canary" + kDash + "300 MB\n  python" + kDash + "200 MB\nTop CPU consumers:\n  Slack" +
             kDash + "30.0% CPU\n  Google Chrome" + kDash + "15.0% CPU across 2 processes\n  Chrome Canary" + kDash +
             "1.0% CPU\n3 blocking relationships exist between processes" + kDash +
             "some tasks may be waiting on others.\n42 processes tracked. Battery at 55%.",
         {"Google Chrome" + kDash + "1.5 GB across 2 processes", "Slack" + kDash + "400 MB",
          "Chrome Canary" + kDash + "300 MB", "python" + kDash + "200 MB", "Slack" + kDash + "30.0% CPU",
          "Google Chrome" + kDash + "15.0% CPU across 2 processes", "Chrome Canary" + kDash + "1.0% CPU",
          "3 blocking relationships exist between processes" + kDash + "some tasks may be waiting on others",
          "42 processes tracked", "Battery at 55%"}},
        {"overview with nothing above 0.5% CPU and no memory: no CPU section, heading included",
         "how is my cpu doing",
         inputs_with({{"a", 1, 0.5, 0.0}, {"b", 2, 0.0, 0.0}}, 0, -1.0),
         "Top memory consumers:\n  (no significant memory usage detected)\n42 processes tracked.",
         {"No significant memory usage detected", "42 processes tracked"}},
        {"a named app that is not running under a memory question takes the overview, never naming it",
         "does zoom use much memory",
         inputs_with({{"Slack", 1, 0.0, 100.0}}, 0, -1.0),
         "Top memory consumers:\n  Slack" + kDash + "100 MB\n42 processes tracked.",
         {"Slack" + kDash + "100 MB", "42 processes tracked"}},
        {"default with a target: blocking sentence B singular after a space, never a battery line",
         "tell me about slack",
         inputs_with(machine(), 1, 80.0),
         "Slack is using 400 MB of memory and 30.0% CPU. There is 1 active blocking relationship between processes "
         "right now.",
         {"Slack is using 400 MB of memory and 30.0% CPU.",
          "There is 1 active blocking relationship between processes right now"}},
        {"default with a target: blocking sentence B plural; a memory-only app",
         "tell me about python",
         inputs_with(machine(), 3, -1.0),
         "python is using 200 MB. There are 3 active blocking relationships between processes right now.",
         {"python is using 200 MB.", "There are 3 active blocking relationships between processes right now"}},
        {"default with a CPU-only app",
         "what is docker doing",
         inputs_with({{"Docker", 1, 4.25, 0.0}}, 0, -1.0),
         "Docker is using 4.2% CPU.",
         {"Docker is using 4.2% CPU."}},
        {"default without a target or processes: the tracking sentence, then the battery after a line break",
         "hello there",
         inputs_with({}, 0, 80.0),
         "I'm tracking 42 processes but nothing stands out as heavy right now.\n\nBattery at 80%.",
         {"No heavy resource users detected among 42 processes", "Battery at 80%"}},
        {"changes without a tracker: warming up, battery after a space",
         "what changed today",
         inputs_with(machine(), 5, 80.0, true),
         "Still building up history \u2014 ask again in a few minutes.\nCurrently tracking 42 processes.\n Battery at "
         "80% (charging).",
         {"Temporal history still warming up (need more snapshots)", "42 processes currently tracked",
          "Battery at 80% (charging)"}},
        {"changes take precedence over slowness",
         "was it slow earlier",
         inputs_with(machine(), 0, -1.0),
         "Still building up history \u2014 ask again in a few minutes.\nCurrently tracking 42 processes.\n",
         {"Temporal history still warming up (need more snapshots)", "42 processes currently tracked"}},
    };
    // Text and evidence are checked separately, so a failure shows which of the two diverged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(c.question, c.inputs);
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(a.evidence, c.evidence);
    }
}

TEST(InvestigationAnswerShapes, SlownessWithMemoryTakesTheSlownessShape) {
    // The question names both slowness and memory; rfind at position 0 is a prefix check, showing
    // that the slowness opening is the one used.
    const Answer a = ask("slack is slow and eating memory", inputs_with(machine(), 0, -1.0));
    EXPECT_EQ(a.text.rfind("Slack is using 400 MB of memory and 30.0% CPU.\nAlso heavy right now:\n", 0), 0u) << a.text;
}

TEST(InvestigationAnswerShapes, FindAppPrefersExactNameThenMostMemoryFirstOnTies) {
    // Every case asks "chrome info", so the answer opens with the name of the app chosen for the
    // target; in the last case the empty name is contained in every target and its 70 MB beats 60
    // MB, so the text starts with a bare " is using".
    const struct {
        const char* name;
        std::vector<ProcessStats> processes;
        std::string described;
    } cases[] = {
        {"exact name beats a larger related one", {{"Chrome Helper", 1, 0, 900}, {"CHROME", 2, 0, 10}}, "CHROME is using"},
        {"equal memory keeps the first candidate", {{"chrome a", 1, 0, 50}, {"chrome b", 2, 0, 50}}, "chrome a is using"},
        {"a name contained in the target counts", {{"chrom", 1, 0, 5}, {"other", 2, 0, 500}}, "chrom is using"},
        {"an empty name is contained in every target", {{"", 1, 0, 70}, {"chrome x", 2, 0, 60}}, " is using 70 MB."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask("chrome info", inputs_with(c.processes, 0, -1.0));
        EXPECT_EQ(a.text.rfind(c.described, 0), 0u) << a.text;
    }
}

TEST(InvestigationAnswerShapes, ListsAreBounded) {
    std::vector<ProcessStats> many;
    // Twelve processes whose CPU and memory both rise with the index, so x11 leads both orders.
    for (int i = 0; i < 12; ++i) many.push_back({"x" + std::to_string(i), i + 1, 1.0 + i, 100.0 + i});
    auto lines = [](const std::string& text) {
        int n = 0;
        // Counts only indented list lines, which start after a newline with two spaces.
        for (std::size_t p = text.find("\n  "); p != std::string::npos; p = text.find("\n  ", p + 1)) ++n;
        return n;
    };
    // 5 memory and 5 CPU lines; 4 others after the described app; 3 top users
    // by CPU, then 3 more by memory that the CPU order did not already pick.
    EXPECT_EQ(lines(ask("overview please", inputs_with(many, 0, -1.0)).text), 10);
    // No process here is named slack, yet the list of other heavy apps is still capped at four.
    EXPECT_EQ(lines(ask("slack is slow", inputs_with(many, 0, -1.0)).text), 4);
    // By CPU the top three are x11, x10 and x9; memory then adds x8, x7 and x6, since the first
    // three are already taken.
    EXPECT_EQ(lines(ask("it is slow", inputs_with(many, 0, -1.0)).text), 6);
}

TEST(InvestigationAnswerShapes, NonFiniteFiguresStillAnswer) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ProcessStats> odd = {{"a", 1, nan, 5.0}, {"b", 2, 3.0, nan}, {"c", 3, 1.0, 1.0}};
    // Forty processes with NaN for both figures, more than any list shows, so sorting and
    // formatting meet NaN throughout the list.
    for (int i = 0; i < 40; ++i) odd.push_back({"n" + std::to_string(i), 10 + i, nan, nan});
    const Answer a = ask("overview", inputs_with(odd, 0, -1.0));
    EXPECT_EQ(a.text.rfind("Top memory consumers:\n", 0), 0u);
    // Only the heading and the count line are pinned, leaving where NaN figures land in the
    // ordering open.
    EXPECT_NE(a.text.find("42 processes tracked."), std::string::npos);
}

// Only list names and process figures reach the answer, never the question's
// own bytes, so hostile questions still give clean text.
TEST(InvestigationAnswerShapes, HostileQuestionsNeverEchoTheirBytes) {
    // Empty, oversized, control and escape bytes with invalid UTF-8, and an embedded NUL; the
    // explicit length 19 keeps the NUL and " today" in the string.
    const std::string cases[] = {
        "",
        std::string(8192, 'x') + " chrome slow",
        std::string("why\x01\x1b[2J is \xff\xfe chrome\n slow"),
        std::string("what changed\0 today", 19),
    };
    for (const std::string& q : cases) {
        const Answer a = ask(q, inputs_with(machine(), 1, 50.0));
        EXPECT_FALSE(a.text.empty());
        // None of the hostile bytes may appear, and the absence of "xxxx" shows the 8192-byte run
        // is not echoed either.
        for (char bad : {'\x01', '\x1b', '\xff', '\xfe', '\0'}) EXPECT_EQ(a.text.find(bad), std::string::npos);
        EXPECT_EQ(a.text.find("xxxx"), std::string::npos);
    }
}

TEST(InvestigationAnswerShapes, NullEvidenceIsAllowed) {
    // A null evidence pointer is accepted and the text is still produced.
    EXPECT_FALSE(generate_answer("why is chrome slow", inputs_with(machine(), 1, 50.0), nullptr).empty());
}

// The changes shape over a real tracker: fewer than two snapshots, two
// without a change, and nine changes of which eight are listed.
class InvestigationAnswerChanges : public ::testing::Test {
protected:
    testing::ManualClock clock;
    // The tracker takes its time from the manual clock, so snapshot times move only when record
    // advances it.
    TemporalDeltaTracker tracker{clock};
    ExplanationEngine explainer;

    // An empty process list and no blocking; the explanation engine may be null, which switches
    // the change lines to the tracker's own wording.
    AnswerInputs with_tracker(const ExplanationEngine* engine, double battery = -1.0, bool charging = false) {
        AnswerInputs in = inputs_with({}, 0, battery, charging);
        in.delta_tracker = &tracker;
        in.explanation_engine = engine;
        return in;
    }
    // Advancing after each snapshot gives the next one a time 30 seconds later.
    void record(std::vector<AppSnapshot> apps) {
        tracker.record_snapshot(std::move(apps));
        clock.advance_ns(30 * kSec);
    }
    // gone stops, keep grows, new1..new7 start with growing memory: nine changes,
    // ranked gone, keep, new7 .. new1, so new1 is the one left out.
    void nine_changes() {
        record({{"keep", 1.0, 100.0, 1}, {"gone", 20.0, 50.0, 1}});
        // keep goes from 1.0 to 9.0% CPU and from 100 to 300.4 MB, printed as 300 MB, and gains a
        // second process.
        std::vector<AppSnapshot> now = {{"keep", 9.0, 300.4, 2}};
        // newk starts with 10k MB, so new7 has 70 MB and new1 10 MB, which puts new1 last and
        // leaves it out.
        for (int k = 1; k <= 7; ++k) now.push_back({"new" + std::to_string(k), 0.0, 10.0 * k, 1});
        record(now);
    }
};

TEST_F(InvestigationAnswerChanges, FewerThanTwoSnapshotsIsStillWarmingUp) {
    const std::string warming = "Still building up history \u2014 ask again in a few minutes.\nCurrently tracking 42 "
                                "processes.\n Battery at 80% (charging).";
    // No snapshot at all and a single snapshot both give the same warming-up text.
    EXPECT_EQ(ask("what changed today", with_tracker(&explainer, 80.0, true)).text, warming);
    record({{"keep", 1.0, 100.0, 1}});
    const Answer a = ask("what changed today", with_tracker(&explainer, 80.0, true));
    EXPECT_EQ(a.text, warming);
    EXPECT_EQ(a.evidence, (std::vector<std::string>{"Temporal history still warming up (need more snapshots)",
                                                     "42 processes currently tracked", "Battery at 80% (charging)"}));
}

TEST_F(InvestigationAnswerChanges, TwoSnapshotsWithoutAChange) {
    record({{"keep", 1.0, 100.0, 1}});
    // A rise of 0.2% CPU and 5 MB is below what counts as a change, so the answer reports nothing
    // changed.
    record({{"keep", 1.2, 105.0, 1}});
    // The battery stays at the default -1, so neither text nor evidence has a battery line.
    const Answer a = ask("anything different lately", with_tracker(nullptr));
    EXPECT_EQ(a.text, "No significant changes detected in the last hour.\nCurrently tracking 42 processes.\n");
    EXPECT_EQ(a.evidence, (std::vector<std::string>{"No significant app resource changes in the last hour",
                                                     "42 processes currently tracked"}));
}

TEST_F(InvestigationAnswerChanges, NineChangesListEightInOwnWordsWithoutExplanationEngine) {
    nine_changes();
    // Eight apps now (keep and new1 to new7) against two before (keep and gone) gives "Tracking 8
    // apps currently (was 2)".
    const Answer a = ask("what changed in the last hour", with_tracker(nullptr, 33.0));
    EXPECT_EQ(a.text,
              "Changes in the last hour:\n  gone (disappeared)\n  keep CPU: 1.0% -> 9.0% Memory: 100 MB -> 300 MB\n"
              "  new7 (appeared)\n  new6 (appeared)\n  new5 (appeared)\n  new4 (appeared)\n  new3 (appeared)\n"
              "  new2 (appeared)\nTracking 8 apps currently (was 2).\n Battery at 33%.");
    // Ten entries: eight change lines, the tracking line and the battery line; the heading is not
    // evidence, so index 1 is keep's line.
    ASSERT_EQ(a.evidence.size(), 10u);
    EXPECT_EQ(a.evidence[1], "keep CPU: 1.0% -> 9.0% Memory: 100 MB -> 300 MB");
    EXPECT_EQ(a.evidence[8], "Tracking 8 apps currently (was 2).");
    EXPECT_EQ(a.evidence[9], "Battery at 33%");
}

TEST_F(InvestigationAnswerChanges, NineChangesListEightExplainedSentences) {
    nine_changes();
    const Answer a = ask("what changed in the last hour", with_tracker(&explainer));
    EXPECT_EQ(a.text,
              "Changes in the last hour:\n  gone stopped (was 20.0% CPU).\n"
              "  keep's memory rose sharply (100 MB \u2192 300 MB).\n  new7 started (70 MB).\n  new6 started (60 MB).\n"
              "  new5 started (50 MB).\n  new4 started (40 MB).\n  new3 started (30 MB).\n  new2 started (20 MB).\n"
              "Tracking 8 apps currently (was 2).\n");
    // Nine entries: eight explained sentences and the tracking line, with no battery line since
    // the default -1 is used.
    EXPECT_EQ(a.evidence.size(), 9u);
    EXPECT_EQ(a.evidence.front(), "gone stopped (was 20.0% CPU).");
}

}  // namespace
}  // namespace velmor::intelligence
