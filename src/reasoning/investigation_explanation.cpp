// The multi-section text form of a report.
#include <locale>
#include <sstream>

#include "reasoning/investigation_engine.h"

namespace velmor::intelligence {

// Writes the sections in a fixed order: a summary of the best hypothesis, then every hypothesis
// with its test state, assumptions and evidence counts, then the root-cause ids, the next steps
// and the timing.
std::string InvestigationEngine::generate_detailed_explanation(const InvestigationReport& report) {
    std::ostringstream out;
    // The classic locale makes numbers print the same under any global locale, without grouping
    // separators (1234567, never "1,234,567").
    out.imbue(std::locale::classic());
    const Hypothesis& best = report.best_hypothesis;
    out << "Investigation Report for: " << report.query << "\n\n";
    out << "=== Summary ===\n"
        << "Best hypothesis: " << best.description << "\n"
        << "Confidence: " << best.confidence << "\n"
        << "Uncertainty: " << best.uncertainty << "\n\n";

    out << "=== All Hypotheses ===\n";
    for (const Hypothesis& h : report.hypotheses) {
        out << "[" << h.id << "] " << h.description << "\n";
        out << "    Confidence: " << h.confidence << " | Type: " << hypothesis_type_to_string(h.type) << "\n";
        out << "    Tested: " << (h.tested ? "Yes" : "No");
        // Pass or fail is shown only for tested hypotheses; an untested one just reads "No".
        if (h.tested) out << " (" << (h.test_passed ? "Passed" : "Failed") << ")";
        out << "\n";
        if (!h.assumptions.empty()) {
            out << "    Assumptions: ";
            for (std::size_t i = 0; i < h.assumptions.size(); ++i) out << (i > 0 ? ", " : "") << h.assumptions[i];
            out << "\n";
        }
        // Only the number of evidence entries is printed, never their descriptions.
        if (!h.supporting_evidence.empty()) {
            out << "    Supporting Evidence (" << h.supporting_evidence.size() << " items)\n";
        }
        if (!h.contradicting_evidence.empty()) {
            out << "    Contradicting Evidence (" << h.contradicting_evidence.size() << " items)\n";
        }
        out << "\n";
    }

    out << "=== Reasoning Result ===\n";
    const std::vector<std::uint64_t>& roots = report.reasoning_result.root_causes;
    if (roots.empty()) {
        out << "No specific root cause identified\n";
    } else {
        out << "Root cause candidates: ";
        // Root causes are printed as raw numeric ids, not names.
        for (std::size_t i = 0; i < roots.size(); ++i) out << (i > 0 ? ", " : "") << roots[i];
        out << "\n";
    }
    out << "\n";

    out << "=== Recommended Next Steps ===\n";
    for (const std::string& step : report.recommended_next_steps) out << "- " << step << "\n";
    out << "\n";

    // A running report (or a clock that stepped back) shows 0 ms, not a wrapped difference.
    const std::uint64_t duration_ms = report.completed_at_ns > report.started_at_ns
                                          ? (report.completed_at_ns - report.started_at_ns) / 1'000'000
                                          : 0;
    // Duration is whole milliseconds, truncated: a start of 1'000'000'000 ns and a completion of
    // 3'500'700'000 ns give 2500 ms. The start and completion stamps themselves are printed as raw
    // nanosecond counts.
    out << "=== Investigation Metadata ===\n"
        << "Duration: " << duration_ms << "ms\n"
        << "Started: " << report.started_at_ns << "\n"
        << "Completed: " << report.completed_at_ns << "\n";
    return out.str();
}

}  // namespace velmor::intelligence
