// The Mirror Lens how view of a five-item chain in a store of 2,000 items
// beside the same chain in a store at its cap of 20,000: an answer should cost
// about the same whatever else the store holds. Both sizes run in one program,
// so compare them in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "intelligence/knowledge/evidence_narrator.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "web/mirror_lens.h"

namespace {

using velmor::intelligence::KnowledgeItem;
using velmor::intelligence::ProvenanceSource;

constexpr std::size_t kChainLength = 5;

// A lens wired as the daemon wires it, over `total` items of which the last
// five form one chain; the rest cite earlier filler items the way the
// orchestrator's beliefs do.
struct LensBenchStack {
    velmor::intelligence::KnowledgeStore store;
    velmor::intelligence::IdentityModel identity;
    velmor::intelligence::UncertaintyManager uncertainty;
    velmor::intelligence::EvidenceNarrator narrator;
    velmor::web::MirrorLens lens;
    std::string question;

    explicit LensBenchStack(std::size_t total) {
        uncertainty.set_knowledge_store(&store);
        identity.set_knowledge_store(&store);
        narrator.set_knowledge_store(&store);
        narrator.set_identity_model(&identity);
        narrator.set_uncertainty_manager(&uncertainty);
        lens.set_evidence_narrator(&narrator);
        lens.set_knowledge_store(&store);
        lens.set_identity_model(&identity);
        lens.set_uncertainty_manager(&uncertainty);

        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < total; ++i) {
            const bool in_chain = i >= total - kChainLength;
            KnowledgeItem item;
            item.subject = "process_" + std::to_string(1000 + i % 700);
            item.predicate = i % 3 ? "BLOCKS" : "FEEDS";
            item.object = "process_" + std::to_string(2000 + i % 500);
            item.description = "Belief about edge " + std::to_string(i);
            item.confidence = 0.5 + static_cast<double>(i % 97) / 200.0;
            item.uncertainty = 1.0 - item.confidence;
            if (in_chain && previous != 0) {
                item.evidence_ids = {previous};
            } else if (!in_chain && i > 2 && i % 4) {
                item.evidence_ids = {i - 1, i / 2};
            }
            item.provenance.source = ProvenanceSource::BELIEF_ENGINE;
            const std::uint64_t id = store.store(item);
            if (in_chain) previous = id;
        }
        question = "how did you arrive at " + std::to_string(previous);
        if (lens.explain_how(previous).word_count == 0) throw std::runtime_error("chain missing");
    }
};

LensBenchStack& stack_of(std::size_t total) {
    static std::map<std::size_t, std::unique_ptr<LensBenchStack>> stacks;
    auto& slot = stacks[total];
    if (!slot) slot = std::make_unique<LensBenchStack>(total);
    return *slot;
}

void BM_MirrorLensHowView(benchmark::State& state) {
    LensBenchStack& stack = stack_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto answer = stack.lens.explain(stack.question);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["store_items"] = static_cast<double>(stack.store.get_item_count());
}
BENCHMARK(BM_MirrorLensHowView)->Arg(2000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
