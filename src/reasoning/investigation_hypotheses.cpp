// Hypotheses of an investigation: the four kinds built from the graph, the
// beliefs, the world model and attention; their descriptions, evidence,
// ranking and the suggested next steps.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <locale>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "perception/attention_engine.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/investigation_question.h"
#include "util/ascii.h"

namespace velmor::intelligence {

namespace {

// A double, so age divisions stay in floating point.
constexpr double kNsPerHour = 3'600'000'000'000.0;

// Wall-clock nanoseconds since the epoch, so ages computed from it move if the clock is stepped.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// 1 for something seen just now, falling to 0 over a day; a time in the future
// wraps to a huge age and so counts as old.
double freshness(std::uint64_t now, std::uint64_t last_seen_ns) {
    // Linear and not clamped here: 6 hours gives 1 - 0.25 = 0.75, 24 hours gives 0, and anything
    // older gives a negative value. Callers floor it at 0 or 0.1.
    const double hours = static_cast<double>(now - last_seen_ns) / kNsPerHour;
    return 1.0 - hours / 24.0;
}

// Subject, predicate and object joined by single spaces.
std::string belief_text(const Belief& b) { return b.subject + " " + b.predicate + " " + b.object; }

// At most three beliefs, in the order given, separated by "; ".
std::string first_three(const std::vector<Belief>& beliefs) {
    std::string out;
    for (std::size_t i = 0; i < beliefs.size() && i < 3; ++i) {
        if (i > 0) out += "; ";
        out += belief_text(beliefs[i]);
    }
    return out;
}

// An empty list gives 0 instead of dividing by zero.
double mean_confidence(const std::vector<Belief>& beliefs) {
    if (beliefs.empty()) return 0.0;
    double sum = 0.0;
    for (const Belief& b : beliefs) sum += b.confidence;
    return sum / static_cast<double>(beliefs.size());
}

// Fixed one-decimal rounding: 12.345 becomes "12.3".
std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

// A value outside the listed enumerators gives an empty string.
const char* hypothesis_type_to_string(HypothesisType type) {
    switch (type) {
        case HypothesisType::CAUSAL: return "Causal";
        case HypothesisType::CORRELATIONAL: return "Correlational";
        case HypothesisType::COUNTERFACTUAL: return "Counterfactual";
        case HypothesisType::ANOMALY: return "Anomaly";
        case HypothesisType::PREDICTIVE: return "Predictive";
    }
    return "";
}

// Takes both graph counts in one call, then delegates; the other overload lets a caller reuse
// counts it already holds.
std::vector<Hypothesis> InvestigationEngine::generate_hypotheses(const std::string& question) {
    AnswerInputs counts;
    std::tie(counts.blocking_total, counts.process_total) = graph_counts();
    return generate_hypotheses(question, counts);
}

// Builds hypotheses in a fixed order. Blocking (id 1) is always present; named entities (id 2)
// need a non-empty question matching world entities or keyword ids; belief patterns need beliefs
// at 0.6 or above; attention is always present. The last two take their id from their position, so
// attention can be 2, 3 or 4, and generate_hypothesis_description picks its wording by these ids.
std::vector<Hypothesis> InvestigationEngine::generate_hypotheses(const std::string& question,
                                                                 const AnswerInputs& inputs) {
    const std::uint64_t blocking = inputs.blocking_total;
    const std::uint64_t entities = inputs.process_total;
    const std::vector<Belief> beliefs = belief_engine_.get_beliefs_by_confidence(0.6);
    std::vector<WorldEntity> world;
    if (!question.empty()) world = world_model_.search_entities(question);

    std::vector<Hypothesis> out;

    Hypothesis blocking_h;
    blocking_h.id = 1;
    if (blocking > 0) {
        blocking_h.description = "Active blocking relationships detected (" + std::to_string(blocking) + " blockers)";
        if (!beliefs.empty()) blocking_h.description += ". Beliefs indicate: " + first_three(beliefs);
        // For example, 3 blockers over 12 processes gives a ratio of 0.25; with a mean belief
        // confidence of 0.8 the score is 0.125 + 0.4 = 0.525. It is capped at 0.95, and with no
        // processes the ratio is 0.
        const double ratio =
            entities == 0 ? 0.0 : std::min(static_cast<double>(blocking) / static_cast<double>(entities), 1.0);
        const double score = 0.5 * ratio + 0.5 * mean_confidence(beliefs);
        blocking_h.confidence = std::min(0.95f, static_cast<float>(score));
        blocking_h.missing_evidence = {"Process names for blocked entities"};
    } else {
        blocking_h.description = "No active blocking relationships detected";
    }
    out.push_back(std::move(blocking_h));

    if (!question.empty()) {
        const std::vector<std::uint64_t> ids = extract_entity_ids_from_query(question);
        if (!world.empty() || !ids.empty()) {
            Hypothesis named;
            named.id = 2;
            std::string listed;
            // At most five world-model entities are listed first, then up to five keyword ids that
            // the graph still holds.
            for (std::size_t i = 0; i < world.size() && i < 5; ++i) {
                if (i > 0) listed += ", ";
                listed += world[i].name + " (" + entity_type_to_string(world[i].type) + ")";
            }
            {
                const std::shared_lock<GraphMutex> lk = read_graph();
                // The lock is tested on each pass; without it, no graph names are added.
                for (std::size_t i = 0; lk.owns_lock() && i < ids.size() && i < 5; ++i) {
                    auto it = graph_.entities.find(ids[i]);
                    if (it == graph_.entities.end()) continue;
                    if (!listed.empty()) listed += ", ";
                    listed += it->second.name;
                }
            }
            named.description = "Investigating specified entities: " + listed;
            const std::uint64_t now = now_ns();
            double best = 0.0;
            // Confidence is the freshness of the most recently seen world entity, floored at 0, so
            // an entity seen 3 hours ago gives 0.875. With only keyword ids and no world entities,
            // it stays 0.
            for (const WorldEntity& w : world) best = std::max(best, std::max(0.0, freshness(now, w.last_seen_ns)));
            named.confidence = static_cast<float>(best);
            named.entity_ids = ids;
            out.push_back(std::move(named));
        }
    }

    if (!beliefs.empty()) {
        Hypothesis patterns;
        patterns.id = out.size() + 1;
        patterns.description = "Correlated belief patterns: " + first_three(beliefs);
        patterns.confidence = static_cast<float>(mean_confidence(beliefs));
        // The beliefs' evidence fact ids are merged, sorted and deduplicated. Later steps treat
        // them as entity ids, passing them to resolve_entity_name and collect_evidence.
        for (const Belief& b : beliefs) {
            patterns.entity_ids.insert(patterns.entity_ids.end(), b.evidence_fact_ids.begin(), b.evidence_fact_ids.end());
        }
        std::sort(patterns.entity_ids.begin(), patterns.entity_ids.end());
        patterns.entity_ids.erase(std::unique(patterns.entity_ids.begin(), patterns.entity_ids.end()),
                                  patterns.entity_ids.end());
        patterns.missing_evidence = {"Additional sensor data", "Long-term history context"};
        out.push_back(std::move(patterns));
    }

    Hypothesis attention_h;
    attention_h.id = out.size() + 1;
    // Takes the top 10 scores. Only scores strictly above 0.7 count as high and contribute ids;
    // for scores 0.9 and 0.5, high is 1 and the mean is 0.7.
    const std::vector<std::pair<std::uint64_t, float>> top = attention_engine_.get_top_n(10);
    if (top.empty()) {
        attention_h.description = "No entities with significant attention detected";
    } else {
        std::size_t high = 0;
        float sum = 0.0f;
        for (const auto& [id, score] : top) {
            sum += score;
            if (score > 0.7f) {
                ++high;
                attention_h.entity_ids.push_back(id);
            }
        }
        const float mean = sum / static_cast<float>(top.size());
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << "Attention analysis: " << high << " entities with high focus (score > 0.7), "
             << "average attention: " << mean;
        attention_h.description = text.str();
        attention_h.confidence = std::min(mean, 1.0f);
    }
    attention_h.missing_evidence = {"Historical attention baseline"};
    out.push_back(std::move(attention_h));
    return out;
}

// Ids with no usable name are dropped and names are deduplicated by text, so n counts distinct
// names. The wording then depends on the hypothesis id.
std::string InvestigationEngine::generate_hypothesis_description(const Hypothesis& h) const {
    std::vector<std::string> names;
    for (std::uint64_t id : h.entity_ids) {
        std::string name = resolve_entity_name(id);
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(std::move(name));
    }
    const std::size_t n = names.size();
    switch (h.id) {
        case 1:
            if (n == 0) return "Everything looks normal right now.";
            return "Found " + std::to_string(n) + " active " + (n == 1 ? "process" : "processes") +
                   " worth looking at.";
        case 2: {
            if (n == 0) return "Nothing unusual detected.";
            std::string text = "Checked " + names[0];
            // With three names this reads "Checked X and 2 other processes — nothing unusual."
            if (n > 1) text += " and " + std::to_string(n - 1) + " other " + (n == 2 ? "process" : "processes");
            return text + " — nothing unusual.";
        }
        case 3: {
            if (n == 0) return "No specific cause identified.";
            std::string text = "Look into " + names[0];
            if (n > 1) text += ", " + names[1];
            // Names a, b, c and d read "Look into a, b, and 2 more".
            if (n > 2) text += ", and " + std::to_string(n - 2) + " more";
            return text;
        }
        default: return "Analyzing...";
    }
}

// The provider is called at most once. Without it, a null list is passed and the process-totals
// step is skipped.
void InvestigationEngine::collect_evidence(Hypothesis& h) {
    std::vector<ProcessStats> processes;
    if (process_list_provider) processes = process_list_provider();
    collect_evidence(h, process_list_provider ? &processes : nullptr);
}

void InvestigationEngine::collect_evidence(Hypothesis& h, const std::vector<ProcessStats>* processes) {
    // Evidence ids are 1-based positions in supporting_evidence, continuing after any entries
    // already there.
    auto append = [&h](std::string description, double relevance, double confidence, Provenance provenance) {
        EvidenceEntry e;
        e.id = h.supporting_evidence.size() + 1;
        e.description = std::move(description);
        e.relevance = relevance;
        e.confidence = confidence;
        e.provenance = std::move(provenance);
        h.supporting_evidence.push_back(std::move(e));
    };

    const std::uint64_t now = now_ns();
    for (std::uint64_t id : h.entity_ids) {
        const std::optional<WorldEntity> w = world_model_.get_entity(id);
        if (!w || w->name.empty()) continue;
        // Relevance is floored at 0.1, so a stale entity still counts. Confidence comes from the
        // provenance when that is positive, and otherwise equals the relevance.
        const double relevance = std::max(0.1, freshness(now, w->last_seen_ns));
        const double confidence = w->provenance.confidence > 0.0 ? w->provenance.confidence : relevance;
        append(w->name, relevance, confidence, Provenance{});
    }

    if (processes != nullptr && !h.entity_ids.empty()) {
        struct Totals {
            double cpu = 0.0;
            double memory = 0.0;
        };
        // Figures are summed per lower-cased name, so "Chrome" and "chrome" processes add into one
        // "chrome" entry.
        std::unordered_map<std::string, Totals> totals;
        for (const ProcessStats& p : *processes) {
            Totals& t = totals[util::ascii_lower(p.name)];
            t.cpu += p.cpu_percent;
            t.memory += p.memory_mb;
        }
        std::unordered_set<std::string> handled;
        for (std::uint64_t id : h.entity_ids) {
            const std::string name = resolve_entity_name(id);
            if (name.empty()) continue;
            const std::string key = util::ascii_lower(name);
            // A name already handled, compared case-insensitively, is skipped, so two ids
            // resolving to one name add a single line.
            if (!handled.insert(key).second) continue;
            auto it = totals.find(key);
            if (it == totals.end()) continue;
            std::string text = name + " — " + format_memory(it->second.memory);
            // CPU is added only when positive; memory is always shown.
            if (it->second.cpu > 0.0) text += ", " + one_decimal(it->second.cpu) + "% CPU";
            append(std::move(text), 1.0, 1.0, Provenance{});
        }
    }

    if (!h.entity_ids.empty()) {
        // Only the cited beliefs are copied, and without their histories.
        std::vector<std::pair<std::string, double>> cited_beliefs;
        // A belief is cited when any of the hypothesis's ids appears among its evidence fact ids.
        // Beliefs missing a subject or an object are skipped, and cited ones are appended with
        // relevance 0.8 × confidence.
        belief_engine_.for_each_belief([&](const Belief& b) {
            const bool cited = std::any_of(h.entity_ids.begin(), h.entity_ids.end(), [&](std::uint64_t id) {
                return std::find(b.evidence_fact_ids.begin(), b.evidence_fact_ids.end(), id) !=
                       b.evidence_fact_ids.end();
            });
            if (cited && !b.subject.empty() && !b.object.empty()) cited_beliefs.emplace_back(belief_text(b), b.confidence);
        });
        for (auto& [text, confidence] : cited_beliefs) append(std::move(text), 0.8 * confidence, confidence, Provenance{});
    }

    // Appended on every call, so collecting twice adds this entry twice.
    h.missing_evidence.push_back("More usage data over time");
}

void InvestigationEngine::rank_hypotheses(std::vector<Hypothesis>& hypotheses) {
    for (Hypothesis& h : hypotheses) {
        float bonus = 0.0f;
        // The bonus is 0.05 × Σ relevance × confidence: entries (1.0, 1.0) and (0.5, 0.8) give
        // 0.05 × 1.4 = 0.07, and the total is capped at 1.
        for (const EvidenceEntry& e : h.supporting_evidence) bonus += static_cast<float>(e.relevance * e.confidence * 0.05);
        h.confidence = std::min(h.confidence + bonus, 1.0f);
    }
    // Sorted by confidence, highest first; the stable sort keeps the generation order among equal
    // confidences.
    std::stable_sort(hypotheses.begin(), hypotheses.end(),
                     [](const Hypothesis& a, const Hypothesis& b) { return a.confidence > b.confidence; });
}

// The hypotheses argument is not read; only the graph's blocking count is used.
std::vector<std::string> InvestigationEngine::suggest_next_steps(const std::vector<Hypothesis>&) const {
    return suggest_next_steps(graph_counts().first);
}

std::vector<std::string> InvestigationEngine::suggest_next_steps(std::uint64_t blocking_total) const {
    std::vector<std::string> steps;
    // A relation observed again and again makes a belief each time; the user
    // is told how many distinct relations are strongly held, not how often.
    std::unordered_set<std::string> relations;
    belief_engine_.for_each_belief([&](const Belief& b) {
        // The 0x1f separator keeps "a b" + "c" apart from "a" + "b c". The threshold of 0.7 is
        // inclusive.
        if (b.confidence >= 0.7) relations.insert(b.subject + '\x1f' + b.predicate + '\x1f' + b.object);
    });
    const std::size_t strong = relations.size();
    if (strong > 0) {
        steps.push_back("You have " + std::to_string(strong) +
                        " strong patterns recorded — check your timeline for details");
    }
    if (blocking_total > 0) {
        steps.push_back("There are active blocking relationships between processes — this may slow things down");
    }
    return steps;
}

// Confidence 0.6 gives u = 0.4. A supporting mean of 0.9 makes it 0.28 + 0.03 = 0.31, and a
// contradicting mean of 0.5 adds 0.15 for 0.46. mean is only called on non-empty lists.
double InvestigationEngine::estimate_hypothesis_uncertainty(const Hypothesis& h) {
    auto mean = [](const std::vector<EvidenceEntry>& entries) {
        double sum = 0.0;
        for (const EvidenceEntry& e : entries) sum += e.confidence;
        return sum / static_cast<double>(entries.size());
    };
    double u = 1.0 - static_cast<double>(h.confidence);
    if (!h.supporting_evidence.empty()) u = 0.7 * u + 0.3 * (1.0 - mean(h.supporting_evidence));
    if (!h.contradicting_evidence.empty()) u = std::min(u + 0.3 * mean(h.contradicting_evidence), 1.0);
    return std::clamp(u, 0.0, 1.0);
}

void InvestigationEngine::refine_hypotheses_with_beliefs(std::vector<Hypothesis>& hypotheses) const {
    // Uses a stricter 0.7 threshold than generation's 0.6. Each cited belief adds evidence and
    // pulls confidence toward its own, once per belief in order: 0.5 with a 0.9 belief becomes 0.4
    // + 0.18 = 0.58.
    const std::vector<Belief> strong = belief_engine_.get_beliefs_by_confidence(0.7);
    for (Hypothesis& h : hypotheses) {
        if (strong.empty() || h.entity_ids.empty()) continue;
        for (const Belief& b : strong) {
            const bool cited = std::any_of(h.entity_ids.begin(), h.entity_ids.end(), [&](std::uint64_t id) {
                return std::find(b.evidence_fact_ids.begin(), b.evidence_fact_ids.end(), id) !=
                       b.evidence_fact_ids.end();
            });
            if (!cited) continue;
            EvidenceEntry e;
            e.id = h.supporting_evidence.size() + 1;
            e.description = "Belief: " + belief_text(b);
            e.relevance = b.confidence;
            e.confidence = b.confidence;
            e.provenance = b.provenance;
            h.supporting_evidence.push_back(std::move(e));
            h.confidence = std::min(static_cast<float>(0.8 * h.confidence + 0.2 * b.confidence), 1.0f);
        }
    }
    // Runs over every hypothesis, including those skipped above, so each one leaves with an
    // uncertainty.
    for (Hypothesis& h : hypotheses) h.uncertainty = estimate_hypothesis_uncertainty(h);
}

}  // namespace velmor::intelligence
