// The memory engine under threads: ids stay unique while imports raise the
// counter, and saves run beside creations, imports and wipes, each file
// being one whole history.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/memory_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::memory {
namespace {

using velmor::testing::ManualClock;
using velmor::testing::TempDir;

// Imported episodes carry the title "imported", unlike the "c" given to created ones, so a created
// id that ends up holding an import fails the title check below.
Episode memory_concurrency_episode(std::uint64_t id) {
    Episode e;
    e.id = id;
    e.title = "imported";
    return e;
}

TEST(MemoryEngineConcurrency, CreationsAndImportsNeverShareAnId) {
    ManualClock clock;
    event_bus::EventBus bus;
    MemoryEngine engine(bus, "", clock);
    constexpr int kPerThread = 500;
    // One list per creating thread, each touched only by its own thread, so the lists need no
    // lock.
    std::vector<std::vector<std::uint64_t>> created(2);
    // Atomic because how many imports are accepted depends on how the race with creations falls:
    // an import is refused when a creation already holds its id.
    std::atomic<int> imported{0};
    ::testing::internal::CaptureStdout();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) created[t].push_back(engine.create_episode("c", "d"));
            });
        }
        threads.emplace_back([&] {
            // Ids 2, 5, 8 up to 2999 give a thousand candidates that fall among the ids the two
            // creators hand out; the whole run stays under the table limit, so nothing is evicted.
            for (std::uint64_t id = 2; id < 3000; id += 3) {
                if (engine.import_episode(memory_concurrency_episode(id))) ++imported;
            }
        });
        for (auto& t : threads) t.join();
    }
    ::testing::internal::GetCapturedStdout();
    // A thousand created episodes plus every accepted import; an import and a creation sharing an
    // id would leave one entry fewer.
    EXPECT_EQ(engine.get_all_episodes().size(), static_cast<std::size_t>(2 * kPerThread + imported.load()));
    for (const auto& ids : created) {
        for (const auto id : ids) EXPECT_EQ(engine.get_episode(id)->title, "c") << id;
    }
}

TEST(MemoryEngineConcurrency, SavesBesideCreationsImportsAndWipesWriteWholeHistories) {
    TempDir dir;
    ManualClock clock;
    event_bus::EventBus bus;
    MemoryEngine engine(bus, "", clock);
    const std::string path = dir.file("episode_history.json");
    std::atomic<bool> done{false};
    ::testing::internal::CaptureStdout();
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            engine.create_episode("c", "d");
            engine.import_episode(memory_concurrency_episode(100000 + static_cast<std::uint64_t>(i)));
            // Wipes at i = 99, 199 and 299, so saves also overlap clear_all; the last round ends
            // with a wipe.
            if (i % 100 == 99) engine.clear_all();
        }
        done = true;
    });
    std::vector<std::thread> savers;
    for (int s = 0; s < 2; ++s) {
        savers.emplace_back([&] {
            while (!done) engine.save_episodes(path);
        });
    }
    writer.join();
    for (auto& s : savers) s.join();
    // This save runs after every thread has joined, so the file reflects the final history.
    engine.save_episodes(path);
    ::testing::internal::GetCapturedStdout();

    // The last round wiped the history, so the file holds an empty array; parsing is what fails if
    // concurrent writes leave a torn or mixed file.
    const auto doc = nlohmann::json::parse(testing::read_file(path));
    ASSERT_TRUE(doc.is_array());
    EXPECT_EQ(doc.size(), engine.get_history().size());
}

}  // namespace
}  // namespace velmor::memory
