// The answer shapes of an investigation: what changed lately, why something is
// slow, where the memory and CPU go, or one application's figures. Every figure
// comes from AnswerInputs, so an answer costs no more than the one process-list
// fetch the engine already made.

#include "reasoning/investigation_answer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "modes/explanation_engine.h"
#include "modes/temporal_delta_tracker.h"
#include "reasoning/investigation_question.h"
#include "util/fixed_number.h"
#include "util/ascii.h"

namespace velmor::intelligence {

namespace {

// Formats with one digit after the point, which every CPU figure in the answer uses.
std::string format_cpu(double cpu) { return util::fixed_number(cpu, 1); }

// Only exactly 1 takes the singular form, so a count of 0 reads in the plural ("0 relationships").
std::string plural(std::uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// A NaN figure from a provider must not break the sort's ordering (which std
// algorithms turn into reads out of bounds); it sorts last.
double sort_key(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

// Takes the list by value and returns a sorted copy, so g.apps keeps aggregation order while
// by_cpu and by_memory are separate orders; the pointer-to-member lets one function sort on either
// cpu_percent or memory_mb.
std::vector<AggregatedAppStats> sorted_by(std::vector<AggregatedAppStats> apps, double AggregatedAppStats::*field) {
    // Sorts in descending order, and stable_sort keeps tied apps (for example, several at 0% CPU)
    // in the order their names first appeared in the process list.
    std::stable_sort(apps.begin(), apps.end(), [field](const AggregatedAppStats& a, const AggregatedAppStats& b) {
        return sort_key(a.*field) > sort_key(b.*field);
    });
    return apps;
}

// Example: "chrome" with 3 processes, 12.3 CPU and 2048 MB gives "chrome (3 processes) — 12.3%
// CPU, 2.0 GB memory". A single-process app gets no count, and an app with no CPU shows memory
// alone.
std::string resource_line(const AggregatedAppStats& app) {
    std::string line = app.name;
    if (app.process_count >= 2) line += " (" + std::to_string(app.process_count) + " processes)";
    line += " \u2014 ";
    if (app.cpu_percent > 0) {
        line += format_cpu(app.cpu_percent) + "% CPU";
        if (app.memory_mb > 0) line += ", " + format_memory(app.memory_mb) + " memory";
    } else if (app.memory_mb > 0) {
        line += format_memory(app.memory_mb) + " memory";
    }
    return line;
}

// The percent is rounded to a whole number; callers only call this when battery_percent >= 0,
// because -1 means there is no reading.
std::string battery_line(double percent, bool charging) {
    return "Battery at " + util::fixed_number(percent, 0) + "%" + (charging ? " (charging)" : "");
}

// The phrasing used by the top-users and overview answers.
std::string blocking_sentence_a(std::uint64_t n) {
    return std::to_string(n) + " blocking " + plural(n, "relationship exists", "relationships exist") +
           " between processes \u2014 some tasks may be waiting on others";
}

// The phrasing used by the default answer after a named app.
std::string blocking_sentence_b(std::uint64_t n) {
    return "There " + plural(n, "is", "are") + " " + std::to_string(n) + " active blocking " +
           plural(n, "relationship", "relationships") + " between processes right now";
}

// Builds the answer and its evidence side by side; pieces are only appended.
class AnswerWriter {
public:
    // evidence may be null; evidence lines are then dropped while the answer text still builds.
    explicit AnswerWriter(std::vector<std::string>* evidence) : evidence_(evidence) {}

    // Text goes into the answer only, never into the evidence; it is used for headings and
    // framing.
    void text(std::string_view piece) { answer_ += piece; }
    void evidence(std::string line) {
        // Empty lines never reach the evidence list.
        if (evidence_ != nullptr && !line.empty()) evidence_->push_back(std::move(line));
    }
    // The common case: the same line in the answer (framed) and in the evidence.
    void line(const std::string& prefix, const std::string& line, const std::string& suffix) {
        answer_ += prefix;
        answer_ += line;
        answer_ += suffix;
        evidence(line);
    }
    // Call this once, after the last piece, because it moves the text out.
    std::string take() { return std::move(answer_); }

private:
    std::string answer_;
    std::vector<std::string>* evidence_;
};

// Computed once in generate_answer and read by each branch. `in` refers to the caller's
// AnswerInputs, so a Gathered must not outlive it.
struct Gathered {
    std::vector<AggregatedAppStats> apps;
    std::vector<AggregatedAppStats> by_cpu;
    std::vector<AggregatedAppStats> by_memory;
    QuestionAnalysis analysis;
    const AnswerInputs& in;
};

// Uses two passes. An exact case-insensitive match between the name and target wins outright (the
// first one in aggregation order). Otherwise the related app with the most memory wins. Example:
// target "code" with apps "Code Helper" (300 MB) and "vscode" (500 MB) has no exact match, both
// contain "code", so vscode wins. The result points into apps, or is null when nothing is related.
const AggregatedAppStats* find_app(const std::vector<AggregatedAppStats>& apps, const std::string& target) {
    for (const AggregatedAppStats& app : apps) {
        if (util::ascii_lower(app.name) == target) return &app;
    }
    const AggregatedAppStats* best = nullptr;
    for (const AggregatedAppStats& app : apps) {
        const std::string lowered = util::ascii_lower(app.name);
        // An empty name is contained in every target.
        const bool related = lowered.find(target) != std::string::npos || target.find(lowered) != std::string::npos;
        // The comparison is strict, so on equal memory the earlier app is kept.
        if (related && (best == nullptr || app.memory_mb > best->memory_mb)) best = &app;
    }
    return best;
}

// A null app, or one with no processes, yields "<target> is not currently running." Example: 512
// MB, 3.0% CPU and 2 processes give "X is using 512 MB of memory and 3.0% CPU across 2 processes."
void describe_app(AnswerWriter& w, const AggregatedAppStats* app, const std::string& target) {
    std::string s;
    if (app != nullptr && app->process_count >= 1) {
        s = app->name + " is using ";
        if (app->memory_mb > 0) s += format_memory(app->memory_mb);
        if (app->memory_mb > 0 && app->cpu_percent > 0) s += " of memory and ";
        if (app->cpu_percent > 0) s += format_cpu(app->cpu_percent) + "% CPU";
        if (app->process_count > 1) s += " across " + std::to_string(app->process_count) + " processes";
        s += ".";
    } else {
        s = target + " is not currently running.";
    }
    w.line("", s, "");
}

// Zero, negative and NaN figures all count as no usage, because every comparison with NaN is
// false.
bool shows_usage(const AggregatedAppStats& app) { return app.cpu_percent > 0 || app.memory_mb > 0; }

// Picks up to three apps in CPU order, then up to three more in memory order, skipping names
// already picked, so at most six lines appear. The pointers point into g's sorted copies.
void describe_top_users(AnswerWriter& w, const Gathered& g) {
    std::vector<const AggregatedAppStats*> picked;
    auto pick_from = [&picked](const std::vector<AggregatedAppStats>& order) {
        std::size_t taken = 0;
        for (const AggregatedAppStats& app : order) {
            // `taken` is per call, so the memory pass can still add three new apps after the CPU
            // pass took three.
            if (taken == 3) break;
            if (!shows_usage(app)) continue;
            // by_cpu and by_memory hold copies of the same apps, so an app can come up in both
            // orders; matching on name keeps it from being listed twice.
            const bool seen = std::any_of(picked.begin(), picked.end(),
                                          [&app](const AggregatedAppStats* p) { return p->name == app.name; });
            if (seen) continue;
            picked.push_back(&app);
            ++taken;
        }
    };
    pick_from(g.by_cpu);
    pick_from(g.by_memory);

    // process_total is the graph's entity count, not the length of the process list.
    const std::string total = std::to_string(g.in.process_total);
    if (picked.empty()) {
        w.text("I'm tracking " + total + " processes but nothing stands out as heavy right now.\n");
        w.evidence("No heavy resource users detected among " + total + " processes");
    } else {
        w.text("Your top resource users right now:\n");
        for (const AggregatedAppStats* app : picked) w.line("  ", resource_line(*app), "\n");
    }
    // Follows the last "\n"-ended line directly, with the period as its suffix.
    if (g.in.blocking_total > 0) w.line("", blocking_sentence_a(g.in.blocking_total), ".");
    if (g.in.battery_percent >= 0) w.line("\n", battery_line(g.in.battery_percent, g.in.charging), ".");
}

// Used when there is no explanation engine. Example: CPU 2.0 to 15.5 and memory 300 to 820 give
// "name CPU: 2.0% -> 15.5% Memory: 300 MB -> 820 MB".
std::string own_change_line(const AppDelta& c) {
    // started is checked before stopped, so a delta carrying both flags reads "appeared".
    if (c.started) return c.name + " (appeared)";
    if (c.stopped) return c.name + " (disappeared)";
    return c.name + " CPU: " + util::fixed_number(c.cpu_before, 1) + "% -> " + util::fixed_number(c.cpu_after, 1) +
           "%" + " Memory: " + util::fixed_number(c.memory_before, 0) + " MB -> " +
           util::fixed_number(c.memory_after, 0) + " MB";
}

// Has three outcomes: history with changes, history without changes, and too few snapshots. The
// same battery line closes all three.
void changes_branch(AnswerWriter& w, const Gathered& g) {
    constexpr std::size_t kMaxChanges = 8;
    constexpr std::uint64_t kHourMs = 3'600'000;
    const std::string total = std::to_string(g.in.process_total);
    const TemporalDeltaTracker* tracker = g.in.delta_tracker;
    // A delta needs at least two snapshots to compare; a null tracker takes the same warming-up
    // path.
    if (tracker != nullptr && tracker->snapshot_count() >= 2) {
        // One hour in milliseconds: 60 × 60 × 1000 = 3,600,000.
        const TemporalDelta delta = tracker->compute_delta(kHourMs);
        if (!delta.changes.empty()) {
            w.text("Changes in the last hour:\n");
            // At most 8 changes are listed, in the tracker's order; the rest go unmentioned.
            const std::size_t shown = std::min(delta.changes.size(), kMaxChanges);
            for (std::size_t i = 0; i < shown; ++i) {
                const AppDelta& c = delta.changes[i];
                const std::string line =
                    g.in.explanation_engine != nullptr
                        ? g.in.explanation_engine->explain_delta(c.name, c.cpu_before, c.cpu_after, c.memory_before,
                                                                 c.memory_after, c.started, c.stopped)
                        : own_change_line(c);
                w.line("  ", line, "\n");
            }
            // These app counts come from the delta, not from process_total.
            w.line("",
                   "Tracking " + std::to_string(delta.apps_after) + " apps currently" + " (was " +
                       std::to_string(delta.apps_before) + ").",
                   "\n");
        } else {
            w.text("No significant changes detected in the last hour.\nCurrently tracking " + total +
                   " processes.\n");
            w.evidence("No significant app resource changes in the last hour");
            w.evidence(total + " processes currently tracked");
        }
    } else {
        w.text("Still building up history \u2014 ask again in a few minutes.\nCurrently tracking " + total +
               " processes.\n");
        w.evidence("Temporal history still warming up (need more snapshots)");
        w.evidence(total + " processes currently tracked");
    }
    if (g.in.battery_percent >= 0) w.line(" ", battery_line(g.in.battery_percent, g.in.charging), ".");
}

// With no target app this gives the top-users answer. With one, it describes the target and then
// lists up to four other apps in CPU order.
void slowness_branch(AnswerWriter& w, const Gathered& g) {
    const std::string& target = g.analysis.target_app;
    if (target.empty()) {
        describe_top_users(w, g);
        return;
    }
    describe_app(w, find_app(g.apps, target), target);
    w.text("\nAlso heavy right now:\n");
    constexpr int kMaxOthers = 4;
    int shown = 0;
    for (const AggregatedAppStats& app : g.by_cpu) {
        if (shown == kMaxOthers) break;
        // Skips every app whose lower-cased name contains the target, so the app just described is
        // not listed again among the others.
        if (util::ascii_lower(app.name).find(target) != std::string::npos) continue;
        if (!shows_usage(app)) continue;
        w.line("  ", resource_line(app), "\n");
        ++shown;
    }
    if (g.in.battery_percent >= 0) w.line("", battery_line(g.in.battery_percent, g.in.charging), ".");
}

// The memory list is always written; the CPU list is written only when some app exceeds 0.5% CPU.
void overview_branch(AnswerWriter& w, const Gathered& g) {
    constexpr int kMaxLines = 5;
    auto across = [](const AggregatedAppStats& app) {
        return app.process_count >= 2 ? " across " + std::to_string(app.process_count) + " processes" : std::string();
    };

    w.text("Top memory consumers:\n");
    int shown = 0;
    for (const AggregatedAppStats& app : g.by_memory) {
        if (shown == kMaxLines) break;
        // The negated form skips NaN as well as zero and negative memory.
        if (!(app.memory_mb > 0)) continue;
        w.line("  ", app.name + " \u2014 " + format_memory(app.memory_mb) + across(app), "\n");
        ++shown;
    }
    if (shown == 0) {
        w.text("  (no significant memory usage detected)\n");
        w.evidence("No significant memory usage detected");
    }

    // Once any app is above 0.5%, the list below takes every app above 0, so one at 0.2% can still
    // appear.
    const bool busy = std::any_of(g.apps.begin(), g.apps.end(),
                                  [](const AggregatedAppStats& app) { return app.cpu_percent > 0.5; });
    if (busy) {
        w.text("Top CPU consumers:\n");
        shown = 0;
        for (const AggregatedAppStats& app : g.by_cpu) {
            if (shown == kMaxLines) break;
            if (!(app.cpu_percent > 0)) continue;
            w.line("  ", app.name + " \u2014 " + format_cpu(app.cpu_percent) + "% CPU" + across(app), "\n");
            ++shown;
        }
    }

    if (g.in.blocking_total > 0) w.line("", blocking_sentence_a(g.in.blocking_total), ".\n");
    // Every overview ends with the process count, even when both lists are empty.
    w.line("", std::to_string(g.in.process_total) + " processes tracked", ".");
    if (g.in.battery_percent >= 0) w.line(" ", battery_line(g.in.battery_percent, g.in.charging), ".");
}

// Names a target app (when given) and follows it with the "There is/are" blocking sentence, which
// differs from the one the other answers use.
void default_branch(AnswerWriter& w, const Gathered& g) {
    const std::string& target = g.analysis.target_app;
    if (target.empty()) {
        describe_top_users(w, g);
        return;
    }
    describe_app(w, find_app(g.apps, target), target);
    if (g.in.blocking_total > 0) w.line(" ", blocking_sentence_b(g.in.blocking_total), ".");
}

}  // namespace

// Groups names case-insensitively, in order of first appearance, keeping the first process's
// spelling. Example: [Chrome 10% 200 MB, chrome 5% 100 MB] gives one app "Chrome" with 15%, 300 MB
// and 2 processes.
std::vector<AggregatedAppStats> aggregate_by_name(const std::vector<ProcessStats>& processes) {
    std::vector<AggregatedAppStats> apps;
    std::unordered_map<std::string, std::size_t> slot_by_key;
    for (const ProcessStats& p : processes) {
        // For a new name, the map stores the index the entry is about to take; a repeated name
        // returns its existing slot.
        auto [it, inserted] = slot_by_key.try_emplace(util::ascii_lower(p.name), apps.size());
        if (inserted) apps.emplace_back();
        AggregatedAppStats& app = apps[it->second];
        if (app.name.empty()) app.name = p.name;
        app.cpu_percent += p.cpu_percent;
        app.memory_mb += p.memory_mb;
        ++app.process_count;
    }
    return apps;
}

// The threshold is 1024 MB: 1536 gives "1.5 GB" and 512 gives "512 MB".
std::string format_memory(double mb) {
    if (mb >= 1024.0) return util::fixed_number(mb / 1024.0, 1) + " GB";
    return util::fixed_number(mb, 0) + " MB";
}

// The question is lower-cased before analysis. The branches take priority in a fixed order:
// changes, then slowness, then memory/CPU/overview, then the default.
std::string generate_answer(const std::string& question, const AnswerInputs& inputs,
                            std::vector<std::string>* evidence) {
    Gathered g{aggregate_by_name(inputs.processes), {}, {}, analyze_question(util::ascii_lower(question)), inputs};
    g.by_cpu = sorted_by(g.apps, &AggregatedAppStats::cpu_percent);
    g.by_memory = sorted_by(g.apps, &AggregatedAppStats::memory_mb);

    AnswerWriter w(evidence);
    const QuestionAnalysis& a = g.analysis;
    if (a.about_changes) {
        changes_branch(w, g);
    } else if (a.about_slowness) {
        slowness_branch(w, g);
    } else if (a.about_memory || a.about_cpu || a.about_overview) {
        overview_branch(w, g);
    } else {
        default_branch(w, g);
    }
    return w.take();
}

}  // namespace velmor::intelligence
