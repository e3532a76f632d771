// Automatic decay started and stopped while the belief model integrates and
// reinforces (handing beliefs and reinforcements to the decay system) and the
// orchestrator's cycle applies decay: no race, no lost thread, counts agree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "reasoning/belief_decay_system.h"
#include "reasoning/belief_model.h"
#include "support/manual_clock.h"

namespace velmor::reasoning {
namespace {

Pattern race_pattern(int n) {
    Pattern p;
    p.id = "p" + std::to_string(n % 50);
    p.description = "subject " + std::to_string(n % 50) + " is on";
    p.confidence = 0.8f;
    p.support = 0.7f;
    return p;
}

TEST(BeliefDecayRace, AutoDecayStartStopRacesIntegrationAndReinforcement) {
    const LogLevel saved = Logger::get_min_level();
    Logger::set_min_level(LogLevel::WARN);
    {
        velmor::testing::ManualClock clock;
        BeliefDecaySystem decay(clock);
        BeliefModel model(clock);
        model.set_decay_system(&decay);
        model.enable_auto_decay(true);

        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        // Two controllers, so starts and stops also race each other.
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !done.load(); ++i) {
                    if ((i + t) % 2 == 0)
                        decay.start_auto_decay(std::chrono::milliseconds(i % 3));  // 0 waits a second
                    else
                        decay.stop_auto_decay();
                    (void)decay.is_auto_decay_running();
                    // Now and then let a started loop reach its decay pass.
                    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
                }
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; !done.load(); ++i) {
                clock.advance_ns(600'000'000'000ULL);  // ten minutes a step
                decay.apply_decay();
                (void)model.calculate_belief_coherence();
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                model.integrate_pattern(race_pattern(i));
                const auto beliefs = model.get_all_beliefs();
                if (!beliefs.empty()) model.reinforce_belief(beliefs[i % beliefs.size()].id, 0.01f);
                if (i % 7 == 0) decay.reinforce_belief_batch({beliefs.empty() ? "" : beliefs[0].id});
            }
            done.store(true);
        });
        for (auto& t : threads) t.join();
        decay.stop_auto_decay();
        EXPECT_FALSE(decay.is_auto_decay_running());

        // Fifty statements, fifty beliefs, all tracked by the decay system.
        EXPECT_EQ(model.get_belief_count(), 50u);
        EXPECT_EQ(decay.get_belief_count(), 50u);
        EXPECT_EQ(model.get_total_patterns_integrated(), 2000u);
        for (const auto& info : decay.get_all_beliefs()) {
            EXPECT_GE(info.current_confidence, 0.1f);
            EXPECT_LE(info.current_confidence, 1.0f);
        }
        model.set_decay_system(nullptr);
    }
    Logger::set_min_level(saved);
}

}  // namespace
}  // namespace velmor::reasoning
