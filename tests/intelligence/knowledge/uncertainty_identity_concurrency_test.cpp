// Readers of the uncertainty manager and the identity model (web workers, the
// evidence narrator) run beside their writers (the orchestrator's thread). Meant for
// ThreadSanitizer: every result must be a copy taken under the owner's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "intelligence/knowledge/evidence_narrator.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "support/manual_clock.h"

namespace velmor::intelligence {
namespace {

// The main thread is the only writer, while three readers loop over every read path of the
// manager, model and narrator until done is set. A reader may finish any number of loops, zero
// included, so the test asserts nothing about how many there are. The final checks read state only
// after every reader has been joined.
TEST(UncertaintyIdentityConcurrency, ReadersBesideWriters) {
    testing::ManualClock clock;
    KnowledgeStore store(clock);
    UncertaintyManager manager(clock);
    IdentityModel model(clock);
    manager.set_knowledge_store(&store);
    model.set_knowledge_store(&store);
    EvidenceNarrator narrator(clock);
    narrator.set_knowledge_store(&store);
    narrator.set_uncertainty_manager(&manager);
    narrator.set_identity_model(&model);

    constexpr int kRounds = 300;
    // Each reader loop makes four narrator calls (knowledge, trait, entity and executive summary)
    // and adds 4 here. This tally must match the narrator's own counter exactly.
    std::atomic<std::uint64_t> narrations{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                auto summary = manager.get_summary();
                auto most = manager.get_most_uncertain(5);
                auto profile = manager.classify(1);
                auto traits = model.get_traits_for_entity(1);
                auto snap = model.get_latest_snapshot(1);
                // "t0" is one of the seven trait names t0 to t6 that the writer derives from i %
                // 7, so the trait exists from round 0 onward.
                auto evo = model.get_trait_evolution(1, "t0");
                auto told = narrator.narrate_knowledge(1, NarrativeDetail::FULL);
                auto trait = narrator.narrate_trait(1, NarrativeDetail::FULL);
                auto entity = narrator.narrate_entity(1, NarrativeDetail::FULL);
                auto system = narrator.executive_summary(NarrativeDetail::FULL);
                narrations.fetch_add(4);
                EXPECT_FALSE(told.title.empty());
                EXPECT_FALSE(trait.title.empty());
                EXPECT_FALSE(entity.text.empty());
                (void)system;
                EXPECT_LE(most.size(), 5u);
                EXPECT_LE(profile.source_reliability, 1.0);
                (void)summary;
                (void)traits;
                (void)snap;
                (void)evo;
            }
        });
    }

    for (int i = 0; i < kRounds; ++i) {
        KnowledgeItem item;
        item.subject = "s";
        item.predicate = "p";
        item.object = std::to_string(i);
        item.confidence = 0.5;
        item.uncertainty = 0.5;
        // Each round's object is the round number, so every stored item is a distinct fact with
        // its own id.
        const std::uint64_t id = store.store(item);
        UncertaintySource s;
        s.type = UncertaintyType::MODEL;
        s.magnitude = 0.2;
        manager.record_source(id, s);
        manager.record_source(1, s);
        store.update_confidence(id, 0.6, 0.4, "test");
        model.derive_trait_from_knowledge(1, id, "t" + std::to_string(i % 7), i % 2 ? "work" : "home", 0.5);
        if (i % 10 == 0) {
            model.derive_parent_traits(1);
            model.capture_snapshot(1);
        }
        // One millisecond per round keeps the stamps of successive items and snapshots apart on
        // the manual clock.
        clock.advance_ns(1'000'000);
    }
    // done is set only after the last write, and the readers are joined before the checks below,
    // so those checks see the final state.
    done.store(true);
    for (auto& t : readers) t.join();

    // The writer stores exactly one item per round, so the summary's item count must equal kRounds
    // once every reader has stopped.
    EXPECT_EQ(manager.get_summary().total_items, static_cast<std::uint64_t>(kRounds));
    // This count fits a first stored id of 1: in round 0 the item gets two sources, its own and
    // the one recorded to id 1, and every later round adds one more, giving kRounds + 1.
    EXPECT_EQ(manager.classify(1).sources.size(), static_cast<std::size_t>(kRounds + 1));
    // Snapshots are taken on rounds 0, 10, …, 290, so 300 rounds give 30, which is kRounds / 10.
    EXPECT_EQ(model.get_snapshot_count(), static_cast<std::uint64_t>(kRounds / 10));
    // Concurrent narrations lose no count.
    EXPECT_EQ(narrator.get_narration_count(), narrations.load());
}

}  // namespace
}  // namespace velmor::intelligence
