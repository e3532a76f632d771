// Tells what the knowledge engines hold in plain English: a knowledge item
// with its evidence and uncertainty, an identity trait, an entity, a
// provenance chain, a period and the whole system. Reads the store, the
// identity model and the uncertainty manager, any of which may be absent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "intelligence/knowledge/knowledge_item.h"
#include "util/clock.h"

namespace velmor::intelligence {

class KnowledgeStore;
class IdentityModel;
class UncertaintyManager;
struct IdentityTrait;
struct UncertaintyProfile;

// 0 the bare statement, 1 adds counts, 2 lists up to 5 entries and times,
// 3 lists up to 10.
enum class NarrativeDetail : std::uint8_t {
    MINIMAL = 0,
    BRIEF = 1,
    STANDARD = 2,
    FULL = 3,
};

struct Narrative {
    std::string title;
    std::string text;
    std::string confidence_note;
    std::string uncertainty_note;
    NarrativeDetail detail = NarrativeDetail::MINIMAL;
    std::uint64_t subject_id = 0;
    std::string kind;
    std::vector<std::uint64_t> referenced_item_ids;
    std::uint64_t generated_at_ns = 0;  // wall-clock ns
    // Spaces in `text` plus 1; 0 where the engine or the record is missing.
    std::uint64_t word_count = 0;
};

class EvidenceNarrator {
public:
    // Ages and stamps are wall-clock ns from `clock`, the clock the engines
    // stamp with; it must outlive the narrator.
    explicit EvidenceNarrator(const util::Clock& clock = util::SystemClock::instance());
    EvidenceNarrator(const EvidenceNarrator&) = delete;
    EvidenceNarrator& operator=(const EvidenceNarrator&) = delete;

    // Non-owning; each engine must outlive the narrator's calls.
    void set_knowledge_store(const KnowledgeStore* store);
    void set_identity_model(const IdentityModel* model);
    void set_uncertainty_manager(const UncertaintyManager* manager);

    Narrative narrate_knowledge(std::uint64_t item_id, NarrativeDetail detail) const;
    Narrative narrate_trait(std::uint64_t trait_id, NarrativeDetail detail) const;
    Narrative narrate_entity(std::uint64_t entity_id, NarrativeDetail detail) const;
    Narrative narrate_provenance(const ProvenanceChain& chain, NarrativeDetail detail) const;
    Narrative summarize_period(std::uint64_t start_ns, std::uint64_t end_ns, NarrativeDetail detail) const;
    Narrative executive_summary(NarrativeDetail detail) const;

    std::string build_evidence_sentence(const KnowledgeItem& item) const;
    std::string build_confidence_note(double confidence, double uncertainty) const;
    std::string build_uncertainty_note(const UncertaintyProfile& profile) const;
    std::string build_trait_derivation(const IdentityTrait& trait) const;
    std::string build_chain_step(std::uint64_t step_number, const ProvenanceChain::ChainNode& node) const;
    // "unknown time" for 0; a time later than now counts as age 0.
    std::string time_ago(std::uint64_t timestamp_ns) const;
    std::string format_number(int decimals, double value) const;

    std::uint64_t get_narration_count() const { return narration_count_.load(std::memory_order_relaxed); }

private:
    // Counts the call and stamps the narrative; every narration starts here.
    Narrative begin(NarrativeDetail detail, std::uint64_t subject_id, const char* kind) const;

    const util::Clock& clock_;
    // Set once at wiring, before any caller; read without a lock afterwards.
    std::atomic<const KnowledgeStore*> knowledge_store_{nullptr};
    std::atomic<const IdentityModel*> identity_model_{nullptr};
    std::atomic<const UncertaintyManager*> uncertainty_manager_{nullptr};
    mutable std::atomic<std::uint64_t> narration_count_{0};
};

}  // namespace velmor::intelligence
