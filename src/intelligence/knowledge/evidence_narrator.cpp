// Narrations are composed from copies the engines hand back under their own
// locks; the narrator holds no lock of its own, so web workers may call it
// at once.
#include "intelligence/knowledge/evidence_narrator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"

namespace velmor::intelligence {

namespace {

// Nanoseconds per second, used by time_ago to turn a stamp difference into seconds.
constexpr std::uint64_t kNarratorSecondNs = 1'000'000'000ULL;

// Every narration compares this integer against 1, 2 and 3 to decide how much text to add.
int narrator_level(NarrativeDetail detail) { return static_cast<int>(detail); }

// Only space characters are counted, so an empty text counts as 1, and words joined only by a
// newline count as one.
std::uint64_t narrator_word_count(const std::string& text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

const char* narrator_plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

}  // namespace

EvidenceNarrator::EvidenceNarrator(const util::Clock& clock) : clock_(clock) {}

// Each source is read once per narration with load, so a narration keeps one pointer throughout
// even if a setter swaps it meanwhile; null means the source is absent.
void EvidenceNarrator::set_knowledge_store(const KnowledgeStore* store) { knowledge_store_.store(store); }
void EvidenceNarrator::set_identity_model(const IdentityModel* model) { identity_model_.store(model); }
void EvidenceNarrator::set_uncertainty_manager(const UncertaintyManager* manager) {
    uncertainty_manager_.store(manager);
}

// Every narration, including not-found and missing-source results, is counted, and is stamped with
// the narrator's clock.
Narrative EvidenceNarrator::begin(NarrativeDetail detail, std::uint64_t subject_id, const char* kind) const {
    narration_count_.fetch_add(1, std::memory_order_relaxed);
    Narrative n;
    n.detail = detail;
    n.subject_id = subject_id;
    n.kind = kind;
    n.generated_at_ns = clock_.now_ns();
    return n;
}

// ---- sentence builders ------------------------------------------------------

std::string EvidenceNarrator::format_number(int decimals, double value) const {
    // A finite double in fixed notation fits well within this buffer for any
    // precision we allow; NaN and infinity read as 0 like everywhere else.
    decimals = std::clamp(decimals, 0, 17);
    if (!std::isfinite(value)) value = 0.0;
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    // If conversion fails despite the buffer, the text is "0", matching the treatment of
    // non-finite input.
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

// Uncertainty above 0.3 is spelled out as a percentage; above 0.1 is called moderate; anything
// else, NaN included since its comparisons are false, reads as low. For example, 0.876 reads
// "Confidence: 87.6%".
std::string EvidenceNarrator::build_confidence_note(double confidence, double uncertainty) const {
    std::string out = "Confidence: " + format_number(1, confidence * 100.0) + "%";
    if (uncertainty > 0.3) {
        out += " (high uncertainty: " + format_number(1, uncertainty * 100.0) + "%)";
    } else if (uncertainty > 0.1) {
        out += " (moderate uncertainty)";
    } else {
        out += " (low uncertainty)";
    }
    return out;
}

std::string EvidenceNarrator::build_uncertainty_note(const UncertaintyProfile& profile) const {
    // Below 0.05 the note is a single sentence, without the dominant type or the freshness and
    // reliability remarks.
    if (profile.uncertainty < 0.05) return "This item has very low uncertainty.";
    std::string out = "Primary uncertainty type: ";
    out += uncertainty_type_to_string(profile.dominant_type);
    out += ". ";
    if (profile.data_freshness < 0.3) out += "Data may be stale. ";
    if (profile.source_reliability < 0.5) out += "Source reliability is moderate. ";
    return out;
}

std::string EvidenceNarrator::build_trait_derivation(const IdentityTrait& trait) const {
    const std::size_t p = trait.evidence_pattern_ids.size();
    const std::size_t k = trait.evidence_knowledge_ids.size();
    if (p == 0 && k == 0) return "No direct evidence recorded";
    if (p == 0) return "Derived from " + std::to_string(k) + " knowledge item(s)";
    if (k == 0) return "Derived from " + std::to_string(p) + " pattern(s)";
    return "Derived from " + std::to_string(p) + " pattern(s) and " + std::to_string(k) + " knowledge item(s)";
}

std::string EvidenceNarrator::build_chain_step(std::uint64_t step_number,
                                               const ProvenanceChain::ChainNode& node) const {
    // Example: step 2 of a node at 0.9 reads "  2. [label] description (90.0% confidence)".
    return "  " + std::to_string(step_number) + ". [" + node.source_label + "] " + node.description + " (" +
           format_number(1, node.confidence * 100.0) + "% confidence)";
}

std::string EvidenceNarrator::build_evidence_sentence(const KnowledgeItem& item) const {
    return item.subject + " " + item.predicate + " " + item.object + " (confidence: " +
           format_number(1, item.confidence * 100.0) + "%)";
}

// Buckets round down, with no singular forms: 5400 s reads "1 hours ago", and 59 s reads "just
// now".
std::string EvidenceNarrator::time_ago(std::uint64_t timestamp_ns) const {
    if (timestamp_ns == 0) return "unknown time";
    const std::uint64_t now = clock_.now_ns();
    // A stamp ahead of this clock (another clock, a step back) is fresh, not
    // an age of centuries from an unsigned wrap.
    const std::uint64_t seconds = timestamp_ns >= now ? 0 : (now - timestamp_ns) / kNarratorSecondNs;
    if (seconds < 60) return "just now";
    if (seconds < 3600) return std::to_string(seconds / 60) + " min ago";
    if (seconds < 86400) return std::to_string(seconds / 3600) + " hours ago";
    return std::to_string(seconds / 86400) + " days ago";
}

// ---- narrations ---------------------------------------------------------------

Narrative EvidenceNarrator::narrate_knowledge(std::uint64_t item_id, NarrativeDetail detail) const {
    // Level 0 states the item. Level 1 adds the count of evidence pieces. Level 2 lists up to 5
    // pieces, level 3 up to 10, and both collect referenced ids.
    Narrative n = begin(detail, item_id, "knowledge");
    const KnowledgeStore* store = knowledge_store_.load();
    if (store == nullptr) {
        n.title = "No knowledge store available";
        n.text = "Cannot narrate: knowledge store not initialized.";
        return n;
    }
    const std::optional<KnowledgeItem> found = store->get(item_id);
    if (!found) {
        n.title = "Item not found";
        n.text = "Knowledge item #" + std::to_string(item_id) + " does not exist.";
        return n;
    }
    const KnowledgeItem& item = *found;
    const int level = narrator_level(detail);

    n.title = item.subject + " " + item.predicate + " " + item.object;
    n.text = "We ";
    n.text += knowledge_type_to_string(item.type);
    n.text += " that " + n.title + ". ";
    // The description is added only when it says something beyond the subject–predicate–object
    // title.
    if (!item.description.empty() && item.description != n.title) n.text += item.description + " ";

    if (level >= 1 && !item.evidence_ids.empty()) {
        const std::uint64_t total = item.evidence_ids.size();
        n.text += "\n\nThis is supported by " + std::to_string(total) + " piece" + (total > 1 ? "s" : "") +
                  " of evidence";
        if (level == 1) {
            n.text += ".";
        } else {
            n.text += ":";
            const std::uint64_t limit = level >= 3 ? 10 : 5;
            for (std::uint64_t i = 0; i < total; ++i) {
                // With 12 pieces at level 2, pieces 1 to 5 are listed, then "... and 7 more".
                if (i == limit) {
                    n.text += "\n  ... and " + std::to_string(total - limit) + " more";
                    break;
                }
                // A missing piece keeps its number, so the list still says
                // where in the item's evidence each entry stands.
                const std::optional<KnowledgeItem> piece = store->get(item.evidence_ids[i]);
                if (!piece) continue;
                n.text += "\n  " + std::to_string(i + 1) + ". " + piece->description + " (" +
                          format_number(1, piece->confidence * 100.0) + "% confidence)";
                // Only pieces the store returned are referenced, so missing ones leave no id.
                n.referenced_item_ids.push_back(item.evidence_ids[i]);
            }
        }
        n.text += " ";
    }

    if (level >= 1) {
        // Provenance adds references only for a chain longer than one node. The root is pushed
        // unconditionally, so referenced_item_ids can hold the same id more than once.
        const ProvenanceChain chain = store->trace_provenance(item_id);
        if (chain.nodes.size() > 1) {
            n.referenced_item_ids.push_back(chain.root_item_id);
            for (const auto& node : chain.nodes) {
                if (node.item_id != item_id) n.referenced_item_ids.push_back(node.item_id);
            }
        }
    }

    n.confidence_note = build_confidence_note(item.confidence, item.uncertainty);
    // The uncertainty note is written only when a manager is set; otherwise it stays as Narrative
    // leaves it.
    if (const UncertaintyManager* manager = uncertainty_manager_.load()) {
        n.uncertainty_note = build_uncertainty_note(manager->classify(item_id));
    }
    n.word_count = narrator_word_count(n.text);
    return n;
}

Narrative EvidenceNarrator::narrate_trait(std::uint64_t trait_id, NarrativeDetail detail) const {
    Narrative n = begin(detail, trait_id, "trait");
    const IdentityModel* model = identity_model_.load();
    if (model == nullptr) {
        n.title = "No identity model available";
        n.text = "Cannot narrate: identity model not initialized.";
        return n;
    }
    const std::optional<IdentityTrait> found = model->get_trait(trait_id);
    if (!found) {
        n.title = "Trait not found";
        n.text = "Trait #" + std::to_string(trait_id) + " does not exist.";
        return n;
    }
    const IdentityTrait& trait = *found;
    const int level = narrator_level(detail);

    n.title = trait.name;
    n.text = "Entity exhibits the trait \"" + trait.name + "\" (category: " + trait.category + "). " +
             build_trait_derivation(trait) + " ";
    if (level >= 1) {
        // Patterns and knowledge items together count as observations.
        const std::uint64_t supports = trait.evidence_pattern_ids.size() + trait.evidence_knowledge_ids.size();
        if (supports > 0) {
            n.text += "This trait is supported by " + std::to_string(supports) + " observation" +
                      narrator_plural(supports) + ". ";
        }
        if (!trait.child_ids.empty()) {
            n.text += "This is a composite trait composed of " + std::to_string(trait.child_ids.size()) +
                      " sub-traits. ";
        }
    }
    if (level >= 2) {
        // Both stamps go through time_ago, so a zero stamp reads "unknown time".
        n.text += "First observed " + time_ago(trait.first_observed_ns) + ", last reinforced " +
                  time_ago(trait.last_reinforced_ns) + ". Observed " + std::to_string(trait.observation_count) +
                  " time" + narrator_plural(trait.observation_count) + ". ";
    }
    n.confidence_note = build_confidence_note(trait.confidence, trait.uncertainty);
    n.word_count = narrator_word_count(n.text);
    return n;
}

// The title is always set. Without a model the text stays empty, and word_count still comes out as
// 1.
Narrative EvidenceNarrator::narrate_entity(std::uint64_t entity_id, NarrativeDetail detail) const {
    Narrative n = begin(detail, entity_id, "entity");
    n.title = "Entity #" + std::to_string(entity_id) + " Identity";
    const IdentityModel* model = identity_model_.load();
    if (model != nullptr) {
        const std::optional<IdentitySnapshot> snapshot = model->get_latest_snapshot(entity_id);
        if (!snapshot) {
            n.text = "No identity snapshot available for this entity. ";
        } else {
            const int level = narrator_level(detail);
            n.text = snapshot->summary + ". ";
            if (level >= 1 && !snapshot->traits.empty()) {
                std::vector<const IdentityTrait*> ranked;
                ranked.reserve(snapshot->traits.size());
                for (const auto& trait : snapshot->traits) ranked.push_back(&trait);
                // Only the 5 most confident traits are put in order; ties between equal
                // confidences have no fixed order.
                const std::size_t shown = std::min<std::size_t>(5, ranked.size());
                std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown), ranked.end(),
                                  [](const IdentityTrait* a, const IdentityTrait* b) {
                                      return a->confidence > b->confidence;
                                  });
                n.text += "Key traits: ";
                for (std::size_t i = 0; i < shown; ++i) {
                    if (i > 0) n.text += ", ";
                    n.text += "\"" + ranked[i]->name + "\" (" + format_number(1, ranked[i]->confidence * 100.0) +
                              "%)";
                }
                n.text += ". ";
            }
            if (level >= 2) {
                n.text += "Total traits: " + std::to_string(snapshot->trait_count) + " (" +
                          std::to_string(snapshot->leaf_count) + " evidence-backed, " +
                          std::to_string(snapshot->branch_count) + " composite). ";
            }
        }
    }
    n.word_count = narrator_word_count(n.text);
    return n;
}

// The subject is the chain's root item. Nodes are numbered from 1 in chain order, and each is
// referenced.
Narrative EvidenceNarrator::narrate_provenance(const ProvenanceChain& chain, NarrativeDetail detail) const {
    Narrative n = begin(detail, chain.root_item_id, "provenance");
    n.title = "Provenance Chain";
    if (chain.nodes.empty()) {
        n.text = "No provenance chain found.";
    } else {
        const std::uint64_t steps = chain.nodes.size();
        n.text = "Evidence trail (" + std::to_string(steps) + " step" + (steps > 1 ? "s" : "") + "):\n";
        std::uint64_t number = 1;
        for (const auto& node : chain.nodes) {
            n.text += build_chain_step(number++, node) + "\n";
            n.referenced_item_ids.push_back(node.item_id);
        }
        if (!chain.complete) n.text += "\nNote: Some referenced items could not be found (chain incomplete).";
    }
    // Written even for an empty chain, from whatever overall_confidence the chain carries.
    n.confidence_note = "Overall chain confidence: " + format_number(1, chain.overall_confidence * 100.0) + "%";
    n.word_count = narrator_word_count(n.text);
    return n;
}

Narrative EvidenceNarrator::summarize_period(std::uint64_t start_ns, std::uint64_t end_ns,
                                             NarrativeDetail detail) const {
    // A period summary has no subject (0) and an empty kind.
    Narrative n = begin(detail, 0, "");
    // Both ends are shown relative to now, so the same period's title changes as time passes.
    n.title = "Activity Summary (" + time_ago(start_ns) + " to " + time_ago(end_ns) + ")";
    if (const KnowledgeStore* store = knowledge_store_.load()) {
        KnowledgeStore::QueryFilter filter;
        filter.created_range = std::make_pair(start_ns, end_ns);
        filter.limit = 1000;
        // The count, the per-type lines and the average describe only the items query returns
        // under this filter, which asks for at most 1000.
        const std::vector<KnowledgeItem> items = store->query(filter);
        n.text = "Recorded " + std::to_string(items.size()) + " knowledge items during this period.\n";
        // Ordered by type so the same period always reads the same.
        std::map<KnowledgeItem::Type, std::uint64_t> per_type;
        double confidence_sum = 0.0;
        for (const auto& item : items) {
            ++per_type[item.type];
            confidence_sum += item.confidence;
        }
        for (const auto& [type, count] : per_type) {
            n.text += "  - ";
            n.text += knowledge_type_to_string(type);
            n.text += ": " + std::to_string(count) + "\n";
        }
        if (!items.empty()) {
            // Average over the returned items only; it is skipped when there are none, which
            // avoids dividing by zero.
            n.text += "Average confidence: " +
                      format_number(1, confidence_sum / static_cast<double>(items.size()) * 100.0) + "%\n";
        }
    }
    n.word_count = narrator_word_count(n.text);
    return n;
}

Narrative EvidenceNarrator::executive_summary(NarrativeDetail detail) const {
    // Each section appears only for a source that is set, so with none set the text is empty.
    Narrative n = begin(detail, 0, "system");
    n.title = "System Executive Summary";
    if (const KnowledgeStore* store = knowledge_store_.load()) {
        n.text += "Knowledge Store: " + std::to_string(store->get_item_count()) + " items, " +
                  format_number(1, store->get_average_confidence() * 100.0) + "% avg confidence, " +
                  std::to_string(store->get_root_count()) + " root items.\n";
    }
    if (const IdentityModel* model = identity_model_.load()) {
        n.text += "Identity Model: " + std::to_string(model->get_entity_count()) + " entities tracked, " +
                  std::to_string(model->get_trait_count()) + " traits, " +
                  std::to_string(model->get_snapshot_count()) + " snapshots.\n";
    }
    if (const UncertaintyManager* manager = uncertainty_manager_.load()) {
        const UncertaintyManager::UncertaintySummary summary = manager->get_summary();
        n.text += "Uncertainty: avg " + format_number(1, summary.average_uncertainty * 100.0) + "%, " +
                  "most common type: " + uncertainty_type_to_string(summary.most_common_type) + ".\n";
    }
    n.word_count = narrator_word_count(n.text);
    return n;
}

}  // namespace velmor::intelligence
