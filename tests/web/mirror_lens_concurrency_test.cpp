// Mirror Lens questions from several web workers at once while the wiring
// changes and the store takes new items: no view holds the lens lock twice or
// reads a reference a setter is writing.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "intelligence/knowledge/evidence_narrator.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "web/mirror_lens.h"

namespace velmor::web {
namespace mirror_lens_concurrency_test {

// Four askers each ask 200 questions while one thread keeps rewiring the lens and adding items to
// the store, so the count at the end is 4 × 200 = 800; a run that locks up never reaches the
// joins.
TEST(MirrorLensConcurrency, QuestionsWhileWiringAndStoreChange) {
    intelligence::KnowledgeStore store;
    intelligence::UncertaintyManager uncertainty;
    intelligence::EvidenceNarrator narrator;
    intelligence::CausalForecaster forecaster;
    intelligence::DecisionReplayEngine decisions;
    intelligence::MetaLearningEngine meta;
    uncertainty.set_knowledge_store(&store);
    narrator.set_knowledge_store(&store);
    narrator.set_uncertainty_manager(&uncertainty);
    // Twenty items, s0 to s19; from the second on, each cites the id equal to its loop index, so
    // there are chains for the diagram and for "how" and "origin" questions.
    for (int i = 0; i < 20; ++i) {
        intelligence::KnowledgeItem item;
        item.subject = "s" + std::to_string(i);
        item.confidence = 0.7;
        if (i > 0) item.evidence_ids = {static_cast<std::uint64_t>(i)};
        store.store(item);
    }

    MirrorLens lens;
    std::atomic<bool> stop{false};
    std::thread wiring([&] {
        for (int round = 0; !stop.load(); ++round) {
            // Even rounds wire all six collaborators and odd rounds clear them, one setter at a
            // time, so askers also meet a lens that is only partly wired.
            const bool on = round % 2 == 0;
            lens.set_evidence_narrator(on ? &narrator : nullptr);
            lens.set_knowledge_store(on ? &store : nullptr);
            lens.set_uncertainty_manager(on ? &uncertainty : nullptr);
            lens.set_causal_forecaster(on ? &forecaster : nullptr);
            lens.set_decision_engine(on ? &decisions : nullptr);
            lens.set_meta_learning(on ? &meta : nullptr);
            intelligence::KnowledgeItem item;
            item.subject = "late" + std::to_string(round);
            item.confidence = 0.4;
            item.evidence_ids = {3};
            // A new item each round keeps the store growing while the askers read it.
            store.store(item);
            std::this_thread::yield();
        }
    });

    // Ten questions, one per routed view plus one the routing cannot place; indexing by (i + t)
    // mod 10 puts different views on different threads at the same moment.
    const char* questions[] = {"why 5", "how did you arrive at 12", "confidence of 7", "evidence 9",
                               "origin of 15", "predict 1", "decision 1", "entity 1", "learn 2", "nothing"};
    std::vector<std::thread> askers;
    std::atomic<int> answered{0};
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const ExplanationResponse r = lens.explain(questions[(i + t) % std::size(questions)]);
                // Only non-empty answers are counted, and the count is checked after the joins.
                if (!r.to_json().empty()) answered.fetch_add(1);
                (void)lens.render_provenance_svg(static_cast<std::uint64_t>(i % 20 + 1));
                (void)lens.get_system_health();
                (void)lens.get_dashboard_summary();
            }
        });
    }
    for (auto& a : askers) a.join();
    // The stop flag is set only once every asker has finished, so the wiring changes throughout
    // their whole run.
    stop.store(true);
    wiring.join();
    EXPECT_EQ(answered.load(), 800);
}

}  // namespace mirror_lens_concurrency_test
}  // namespace velmor::web
