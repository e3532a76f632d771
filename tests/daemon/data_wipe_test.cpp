// The daemon's wipe coordinator over real stores in a temporary home: the
// stores cleared after the files are gone and before the marker goes, an
// incomplete wipe keeping its marker, and, with the graph builder and the
// pruner running and two wipes at once, a graph and a fresh log that agree.

#include "daemon/data_wipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "activity/activity_store.h"
#include "claims/agent_corroborator.h"
#include "config/env_guard.h"
#include "event_bus/event_bus.h"
#include "graph/graph_builder.h"
#include "graph/pruner.h"
#include "graph/temporal_graph.h"
#include "normalization/feature_extractor_registry.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"
#include "util/thread_safe_queue.h"
#include "wal/key_providers.h"
#include "wal/replay.h"
#include "wal/wal.h"

namespace velmor::daemon {
namespace {

namespace fs = std::filesystem;
// Now, so the pruner running beside the wipe finds nothing old enough to take
// (what it takes leaves the graph but not the log).
const std::uint64_t kT0 = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count());

VelmorEvent spawn(std::uint64_t i) {
    VelmorEvent e;
    e.edge_type = EdgeType::FEEDS;
    e.timestamp_ns = kT0 + i;
    e.pid = static_cast<std::uint32_t>(100 + i % 50);
    e.process_name = "writer";
    e.target_pid = static_cast<std::uint32_t>(200 + i % 37);
    e.target_name = "reader";
    e.inode = i;
    e.source = "simulation";
    return e;
}

class DataWipeTest : public ::testing::Test {
protected:
    DataWipeTest() {
        env.set("HOME", home.path().string());
        env.unset("XDG_CONFIG_HOME");
        env.set("VELMOR_HMAC_KEY", home.file("keys/hmac.key"));
        wal::FileKeyProvider(home.file("keys/hmac.key"), wal::KeyAccess::CREATE_IF_MISSING).get_key();
        fs::create_directories(data());
        log = std::make_unique<wal::Wal>(data() + "/velmor.wal", 16);
        log->chain_trusted = true;
        graph.restoring = false;
    }
    std::string data() const { return home.file(".velmor"); }
    DataWipe::Stores stores() {
        DataWipe::Stores s;
        s.snapshot_mutex = &snapshot_mutex;
        s.graph = &graph;
        s.wal = log.get();
        s.journal = &journal;
        s.corroborator = &corroborator;
        return s;
    }
    // The edges a start would rebuild from the log; a log with integrity
    // breaks (a frame of the old chain in the fresh file) counts as none.
    std::size_t replayed_edges() {
        TemporalGraph replayed(3600, 0.0f);
        wal::FileKeyProvider keys(home.file("keys/hmac.key"));
        const wal::ReplayResult result = wal::replay_log(data() + "/velmor.wal", replayed, keys, {}).result;
        EXPECT_TRUE(result.ok && result.breaks.empty()) << result.breaks.size() << " integrity break(s)";
        return replayed.edges.size();
    }

    testing::TempDir home;
    testing::EnvGuard env;
    std::mutex snapshot_mutex;
    TemporalGraph graph{3600, 0.0f};
    std::unique_ptr<wal::Wal> log;
    activity::ActivityStore journal{home.file(".velmor/activity.json")};
    AgentCorroborator corroborator{1500};
};

TEST_F(DataWipeTest, StoresAreClearedAfterTheFilesAndBeforeTheMarkerGoes) {
    {
        std::unique_lock lk(graph.mutex);
        graph.get_or_create_entity(7, "make", kT0);
    }
    journal.record_app_focus("Secret Editor", "com.example.secret", 1000);
    journal.save();
    KernelEventSnapshot seen_event;
    seen_event.edge_id = 1;
    seen_event.timestamp_ns = kT0;
    corroborator.push_kernel_event(seen_event);
    home.write(".velmor/velmor.wal.1", "old");
    home.write(".velmor/warm/seg", "old");

    std::vector<std::string> seen;
    DataWipe wipe({}, stores());
    const std::string marker = data() + "/wipe.pending";
    wipe.add_participant("beliefs", [&] {
        seen.push_back("beliefs");
        EXPECT_TRUE(fs::exists(marker)) << "the marker goes last";
        EXPECT_FALSE(fs::exists(data() + "/velmor.wal.1"));
        EXPECT_TRUE(graph.entities.empty());
    });
    wipe.add_participant("world model", [&] { seen.push_back("world model"); });

    const DataWipe::Outcome out = wipe.run();
    EXPECT_TRUE(out.complete());
    EXPECT_EQ(seen, (std::vector<std::string>{"beliefs", "world model"}));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(data() + "/warm"));
    EXPECT_EQ(corroborator.window_size(), 0u);
    const std::string saved = testing::read_file(data() + "/activity.json");
    EXPECT_FALSE(saved.empty());
    EXPECT_EQ(saved.find("Secret Editor"), std::string::npos) << saved;
    EXPECT_EQ(replayed_edges(), 0u);
}

TEST_F(DataWipeTest, IncompleteWipeKeepsTheMarkerAndStillClearsMemory) {
    const std::string archive = data() + "/archive";
    testing::StateMount mount(archive, "size=1m");
    if (!mount.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    home.write(".velmor/archive/seg.gz", "old");
    ASSERT_TRUE(mount.set_read_only(true));
    {
        std::unique_lock lk(graph.mutex);
        graph.get_or_create_entity(7, "make", kT0);
    }
    DataWipe wipe({}, stores());
    const DataWipe::Outcome out = wipe.run();
    EXPECT_EQ(out.not_removed, std::vector<std::string>{archive + "/seg.gz"});
    EXPECT_TRUE(fs::exists(data() + "/wipe.pending"));
    EXPECT_TRUE(graph.entities.empty());
    mount.set_read_only(false);
}

TEST_F(DataWipeTest, WithoutHomeTheWipeIsNotReportedDone) {
    const std::string rotated = home.write(".velmor/velmor.wal.1", "old");
    env.unset("HOME");
    DataWipe wipe({}, stores());
    EXPECT_FALSE(wipe.run().complete());
    EXPECT_TRUE(fs::exists(rotated));
}

// Wipes from two threads and a stream of events at once: each wipe clears the graph in the
// same hold of its lock as it restarts the log, and a group in flight is
// dropped, so afterwards the graph holds exactly what the fresh log holds.
TEST_F(DataWipeTest, BuilderPrunerAndConcurrentWipesLeaveGraphAndLogInAgreement) {
    ThreadSafeQueue<VelmorEvent> queue;
    event_bus::EventBus bus;
    normalization::FeatureExtractorRegistry registry;
    GraphBuilder builder(graph, queue, *log, 64);
    builder.set_event_bus(&bus);
    builder.set_extractor_registry(&registry);
    Pruner pruner(graph, 3600, 3600);
    DataWipe::Stores s = stores();
    s.pruner = &pruner;
    DataWipe wipe({}, s);

    builder.start();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (std::uint64_t i = 0; feeding.load(); ++i) {
            queue.enqueue(spawn(i));
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::thread sweeper([&] {
        for (int i = 0; i < 20; ++i) pruner.sweep();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Many wipes, so some land while a group is in flight.
    auto wipes = [&] {
        for (int i = 0; i < 15; ++i) {
            EXPECT_TRUE(wipe.run().complete());
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    };
    std::thread second(wipes);
    wipes();
    second.join();
    sweeper.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    feeding = false;
    feeder.join();
    builder.stop();
    // What stayed queued was never applied or logged.
    log->seal();

    std::size_t in_graph = 0;
    {
        std::shared_lock lk(graph.mutex);
        in_graph = graph.edges.size();
    }
    EXPECT_GT(in_graph, 0u) << "collection went on after the wipes";
    EXPECT_EQ(replayed_edges(), in_graph);
}

}  // namespace
}  // namespace velmor::daemon
