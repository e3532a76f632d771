// The feature extractor registry and the process, I/O and network extractors,
// the process one reading a small fixture process tree.

#include <gtest/gtest.h>

#include <filesystem>

#include "normalization/event_builders.h"
#include "normalization/feature_extractor_registry.h"
#include "normalization/io_feature_extractor.h"
#include "normalization/network_feature_extractor.h"
#include "normalization/process_feature_extractor.h"
#include "support/temp_dir.h"

namespace velmor::normalization {
namespace {

// Timestamps in these tests are nanoseconds, and this constant is one second.
constexpr std::uint64_t kSec = 1'000'000'000ULL;

// Builds an event that carries only a category and a source actor with the given id. Process and
// IO tests use actor_type 0; the network tests pass 3, which the network extractor accepts where
// it rejects 0.
UnifiedEvent event_of(SemanticCategory category, const std::string& source_id, std::uint8_t actor_type = 0) {
    UnifiedEvent e("t", event_bus::EventPriority::NORMAL);
    e.set_category(category);
    Actor actor;
    actor.type = actor_type;
    actor.id = source_id;
    e.set_source_actor(actor);
    return e;
}

// ---- registry -------------------------------------------------------------

class CountingExtractor : public IFeatureExtractor {
public:
    // Counts destructor runs through a borrowed pointer, so the test can see when the registry
    // frees an extractor. The int must outlive every instance.
    explicit CountingExtractor(int* destroyed) : destroyed_(destroyed) {}
    ~CountingExtractor() override { ++*destroyed_; }
    SemanticCategory category() const override { return SemanticCategory::DataFlow; }
    FeatureMap extract(const UnifiedEvent&) override { return {}; }

private:
    int* destroyed_;
};

// Registering under a name that is already taken destroys the previous extractor at once, not when
// the registry goes away.
TEST(FeatureExtractorRegistryTest, ReplacingAnExtractorDestroysTheOldOne) {
    FeatureExtractorRegistry registry;
    int destroyed = 0;
    registry.register_extractor("io", std::make_unique<CountingExtractor>(&destroyed));
    IFeatureExtractor* first = registry.get_extractor("io");
    ASSERT_NE(first, nullptr);
    registry.register_extractor("io", std::make_unique<IoFeatureExtractor>());
    EXPECT_EQ(destroyed, 1);
    EXPECT_NE(registry.get_extractor("io"), first);
    EXPECT_EQ(registry.get_extractor("absent"), nullptr);

    // An empty extractor is refused and the stored one stays.
    registry.register_extractor("io", nullptr);
    ASSERT_NE(registry.get_extractor("io"), nullptr);
    // A single DataFlow extractor means the null registration added no second entry and the IO
    // extractor still answers.
    EXPECT_EQ(registry.get_for_category(SemanticCategory::DataFlow).size(), 1u);
}

TEST(FeatureExtractorRegistryTest, CategoriesGoToTheExtractorsThatHandleThem) {
    FeatureExtractorRegistry registry;
    registry.register_extractor("process", std::make_unique<ProcessFeatureExtractor>());
    registry.register_extractor("io", std::make_unique<IoFeatureExtractor>());
    registry.register_extractor("network", std::make_unique<NetworkFeatureExtractor>());
    // The index is the category number. 0 and 1 (spawn, exit) go to the process extractor, 2 and 3
    // (Synchronization, DataFlow) to the IO one, 4 (ResourceAccess) to the network one, and 5 to 7
    // to none.
    const char* expected[] = {"process", "process", "io", "io", "network", nullptr, nullptr, nullptr};
    for (int c = 0; c < 8; ++c) {
        auto found = registry.get_for_category(static_cast<SemanticCategory>(c));
        if (expected[c] == nullptr) {
            EXPECT_TRUE(found.empty()) << "category " << c;
        } else {
            ASSERT_EQ(found.size(), 1u) << "category " << c;
            EXPECT_EQ(found[0], registry.get_extractor(expected[c])) << "category " << c;
        }
    }
    // get_instance hands back the same registry on every call.
    EXPECT_EQ(&FeatureExtractorRegistry::get_instance(), &FeatureExtractorRegistry::get_instance());
}

// ---- process --------------------------------------------------------------

class ProcessFeatureExtractorTest : public ::testing::Test {
protected:
    // Writes a process table under the temp directory, laid out like /proc, with pid folders
    // holding stat, statm, status and fd entries. The stat name holds spaces and nested
    // parentheses, so the expected values only come out if fields are counted from the last
    // closing parenthesis.
    void SetUp() override {
        // pid 4242: 250 user and 50 system ticks, parent 1, three open descriptors.
        proc_.write("4242/stat", "4242 (my (odd) proc) S 1 4242 4242 0 -1 4194560 300 0 0 0 250 50 0 0 20 0 1 0 7\n");
        proc_.write("4242/statm", "1000 200 100 10 0 300 0\n");
        proc_.write("4242/status", "Name:\tmy (odd) proc\nPPid:\t1\n");
        for (const char* fd : {"0", "1", "2"}) proc_.write(std::string("4242/fd/") + fd, "");
        // pid 4243: a stat line that does not parse, and no fd folder.
        proc_.write("4243/stat", "4243 (broken S 1\n");
    }
    // Its path is passed to each extractor as the root of the process table.
    testing::TempDir proc_;
};

TEST_F(ProcessFeatureExtractorTest, ReadsTheProcessTableForTheSourcePid) {
    ProcessFeatureExtractor extractor(proc_.path().string());
    UnifiedEvent spawn = event_of(SemanticCategory::ProcessSpawn, "pid:4242");
    FeatureMap f = extractor.extract(spawn);
    EXPECT_EQ(f.size(), 5u);
    // 250 user plus 50 system ticks make 300 ticks, read as 3000 ms, which is 10 ms a tick.
    EXPECT_EQ(f["cpu_time_ms"], 3000.0f);
    EXPECT_EQ(f["parent_pid"], 1.0f);
    EXPECT_EQ(f["cpu_burst_count"], 300.0f);
    EXPECT_EQ(f["open_fd_count"], 3.0f);
    // The first spawn seen for a pid counts itself, giving a rate of 1.
    EXPECT_EQ(f["spawn_rate_per_min"], 1.0f);

    // An exit reads the table too but counts no spawn; an id without the
    // "pid:" prefix is read as the number itself.
    FeatureMap exit = extractor.extract(event_of(SemanticCategory::ProcessExit, "4242"));
    // Four features: the same table features without the spawn rate.
    EXPECT_EQ(exit.size(), 4u);
    EXPECT_EQ(exit.count("spawn_rate_per_min"), 0u);

    // An unparsable stat line and a missing fd folder leave only the spawn rate.
    FeatureMap broken = extractor.extract(event_of(SemanticCategory::ProcessSpawn, "pid:4243"));
    EXPECT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken.count("spawn_rate_per_min"), 1u);
}

// Zero, non-numeric, empty and bare-prefix ids all give an empty map, even with exit_code metadata
// present.
TEST_F(ProcessFeatureExtractorTest, NoProcessIdMeansNoFeatures) {
    ProcessFeatureExtractor extractor(proc_.path().string());
    for (const char* id : {"pid:0", "0", "pid:abc", "abc", "", "pid:"}) {
        UnifiedEvent e = event_of(SemanticCategory::ProcessSpawn, id);
        e.set_metadata("exit_code", std::string("3"));
        EXPECT_TRUE(extractor.extract(e).empty()) << "id '" << id << "'";
    }
}

// A root that does not exist leaves the spawn rate as the only feature, so these cases check the
// rate alone.
TEST(ProcessSpawnRateTest, CountsTheSpawnsOfTheLastMinutePerPid) {
    ProcessFeatureExtractor extractor("/nonexistent-proc-root");
    UnifiedEvent e = event_of(SemanticCategory::ProcessSpawn, "pid:77");
    // Any large start time works here; the count depends only on the gaps between spawns.
    const std::uint64_t t0 = 1'700'000'000 * kSec;

    e.timestamp = static_cast<std::int64_t>(t0);
    FeatureMap first = extractor.extract(e);
    EXPECT_EQ(first.size(), 1u) << "without a process table only the spawn rate is known";
    EXPECT_EQ(first["spawn_rate_per_min"], 1.0f);

    e.timestamp = static_cast<std::int64_t>(t0 + 30 * kSec);
    EXPECT_EQ(extractor.extract(e)["spawn_rate_per_min"], 2.0f);
    EXPECT_EQ(extractor.update_spawn_rate(78, t0), 1.0f) << "each pid counts on its own";

    // One exactly 60 s old still counts; 61 s after all earlier ones starts over.
    EXPECT_EQ(extractor.update_spawn_rate(77, t0 + 60 * kSec), 3.0f);
    // The newest earlier spawn, at t0+60 s, is now 61 s old. All earlier spawns drop out and the
    // new one counts alone.
    EXPECT_EQ(extractor.update_spawn_rate(77, t0 + 121 * kSec), 1.0f);
}

TEST(ProcessSpawnRateTest, HistoryOfPidsLongGoneIsNotKeptForever) {
    ProcessFeatureExtractor extractor("/nonexistent-proc-root");
    const std::uint64_t t0 = 1'700'000'000 * kSec;
    // One new pid a second for a long day's run: only about a minute's worth
    // are live at any time.
    for (std::uint32_t i = 0; i < 50'000; ++i) {
        ASSERT_EQ(extractor.update_spawn_rate(1000 + i, t0 + i * kSec), 1.0f);
    }
    // An inclusive 60 s window at one spawn a second holds at most 61 live pids. The limit checked
    // is 4096 plus those 61.
    EXPECT_LE(extractor.tracked_pids(), 4096u + 61u);
    // A pid whose history was dropped answers as if it had been kept.
    EXPECT_EQ(extractor.update_spawn_rate(1000, t0 + 50'000 * kSec), 1.0f);
    // Pid 50,999, the last one in the loop, spawned one second ago. Its history must still be
    // there, so the count is 2.
    EXPECT_EQ(extractor.update_spawn_rate(50'999, t0 + 50'000 * kSec), 2.0f);
}

TEST(ProcessMetadataFeaturesTest, ExitCodeAndLifetimeComeFromTextMetadata) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::any>> metadata;
        // Exit codes are read only from string metadata. A leading space and trailing text are
        // accepted (" 7abc" gives 7), while a plain int, non-numeric text or a value beyond 32
        // bits gives nothing. Lifetime is death minus birth in ms: (3,500,000,000 − 1,000,000,000)
        // ns is 2500 ms. A reversed pair, a numeric birth or a missing death gives nothing.
        std::vector<std::pair<std::string, float>> expected;
    } cases[] = {
        {"negative exit code", {{"exit_code", std::string("-3")}}, {{"exit_code", -3.0f}}},
        {"exit code with trailing text", {{"exit_code", std::string(" 7abc")}}, {{"exit_code", 7.0f}}},
        {"exit code stored as a number", {{"exit_code", -3}}, {}},
        {"exit code not a number", {{"exit_code", std::string("abc")}}, {}},
        {"exit code beyond 32 bits", {{"exit_code", std::string("99999999999")}}, {}},
        {"lifetime", {{"birth_ts", std::string("1000000000")}, {"death_ts", std::string("3500000000")}},
         {{"lifetime_ms", 2500.0f}}},
        {"born after death", {{"birth_ts", std::string("3500000000")}, {"death_ts", std::string("1000000000")}}, {}},
        {"birth stored as a number", {{"birth_ts", 1}, {"death_ts", std::string("3500000000")}}, {}},
        {"only a birth", {{"birth_ts", std::string("1")}}, {}},
    };
    for (const auto& c : cases) {
        // A fresh extractor and a missing root for each case leave only metadata features, and
        // ProcessExit adds no spawn rate.
        ProcessFeatureExtractor extractor("/nonexistent-proc-root");
        UnifiedEvent e = event_of(SemanticCategory::ProcessExit, "pid:9");
        for (const auto& [key, value] : c.metadata) e.set_metadata(key, value);
        FeatureMap f = extractor.extract(e);
        EXPECT_EQ(f.size(), c.expected.size()) << c.what;
        for (const auto& [name, value] : c.expected) {
            ASSERT_EQ(f.count(name), 1u) << c.what;
            EXPECT_EQ(f[name], value) << c.what;
        }
    }
}

// ---- I/O ------------------------------------------------------------------

TEST(IoFeatureExtractorTest, EachFeatureIsReadOnItsOwn) {
    // The actor's inode attribute wins over the metadata one, and an unreadable attribute yields
    // no inode at all instead of falling back. A duration of 2,000,000,000 ns is 2000 ms, and 5000
    // bytes over 2 s is 2500 bytes/s. A zero duration stays 0 but gives no rate, since there is no
    // span to divide by.
    struct Case {
        const char* what;
        const char* inode_attribute;  // null: no attribute
        std::vector<std::pair<std::string, std::string>> metadata;
        // An io_wait_ns of 3,999,999 becomes 3 ms, cut down rather than rounded. Frequency is
        // parsed as a fraction, and a bad value drops only its own feature while the others are
        // still read.
        std::vector<std::pair<std::string, float>> expected;
    } cases[] = {
        {"inode from the actor", "12", {{"inode", "77"}}, {{"inode_id", 12.0f}}},
        {"inode from the metadata", nullptr, {{"inode", "77"}}, {{"inode_id", 77.0f}}},
        {"unreadable actor inode hides the metadata one", "abc", {{"inode", "77"}}, {}},
        {"block duration and byte rate",
         nullptr,
         {{"io_bytes", "5000"}, {"start_ts", "0"}, {"end_ts", "2000000000"}},
         {{"io_bytes", 5000.0f}, {"block_duration_ms", 2000.0f}, {"bytes_per_sec", 2500.0f}}},
        {"zero duration gives no rate",
         nullptr,
         {{"io_bytes", "5000"}, {"start_ts", "7"}, {"end_ts", "7"}},
         {{"io_bytes", 5000.0f}, {"block_duration_ms", 0.0f}}},
        {"end before start", nullptr, {{"start_ts", "9"}, {"end_ts", "7"}}, {}},
        {"only a start", nullptr, {{"start_ts", "9"}}, {}},
        {"io wait", nullptr, {{"io_wait_ns", "3999999"}}, {{"io_wait_duration_ms", 3.0f}}},
        {"frequency and queue depth",
         nullptr,
         {{"feed_frequency_hz", "2.5"}, {"device_queue_depth", "4"}},
         {{"feed_frequency_hz", 2.5f}, {"device_queue_depth", 4.0f}}},
        {"a bad value skips only itself",
         nullptr,
         {{"io_bytes", "lots"}, {"io_wait_ns", "2000000"}},
         {{"io_wait_duration_ms", 2.0f}}},
    };
    IoFeatureExtractor extractor;
    for (const auto& c : cases) {
        UnifiedEvent e = event_of(SemanticCategory::DataFlow, "pid:5");
        if (c.inode_attribute) {
            // The actor is copied, given the attribute and set back into the event.
            Actor actor = e.get_source_actor();
            actor.attributes["inode"] = c.inode_attribute;
            e.set_source_actor(actor);
        }
        for (const auto& [key, value] : c.metadata) e.set_metadata(key, value);
        FeatureMap f = extractor.extract(e);
        EXPECT_EQ(f.size(), c.expected.size()) << c.what;
        for (const auto& [name, value] : c.expected) {
            ASSERT_EQ(f.count(name), 1u) << c.what << ": " << name;
            // FLOAT_EQ allows for rounding in derived values such as the byte rate.
            EXPECT_FLOAT_EQ(f[name], value) << c.what << ": " << name;
        }
    }
}

// The feed builder stores the inode as decimal metadata, and the IO extractor reads it back as
// inode_id.
TEST(IoFeatureExtractorTest, ReadsTheInodeOfANormalizedFeed) {
    UnifiedEvent feed = create_feed_event(1, "a", 2, "b", 65537, 0);
    EXPECT_EQ(IoFeatureExtractor().extract(feed)["inode_id"], 65537.0f);
}

// ---- network --------------------------------------------------------------

TEST(NetworkFeatureExtractorTest, OnlyNetworkActorsAreRead) {
    // A type 0 actor yields no features, even with connection metadata present.
    NetworkFeatureExtractor extractor;
    UnifiedEvent e = event_of(SemanticCategory::ResourceAccess, "pid:5", 0);
    e.set_metadata("connection_count", std::string("3"));
    EXPECT_TRUE(extractor.extract(e).empty());
}

// The rate is the sum of the samples in the window over their span: (1000 + 3000) bytes over 2 s
// is 2000 bytes/s. The first event alone passes its three values through and gives no rate.
TEST(NetworkFeatureExtractorTest, RatesNeedTwoSamplesOfTheSamePid) {
    NetworkFeatureExtractor extractor;
    const std::uint64_t t0 = 1'700'000'000 * kSec;
    UnifiedEvent e = event_of(SemanticCategory::ResourceAccess, "pid:5", 3);
    e.timestamp = static_cast<std::int64_t>(t0);
    e.set_metadata("bytes_received", std::string("1000"));
    e.set_metadata("connection_count", std::string("2"));
    e.set_metadata("remote_port", std::string("443"));
    FeatureMap first = extractor.extract(e);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(first["bytes_received"], 1000.0f);
    EXPECT_EQ(first["connection_count"], 2.0f);
    EXPECT_EQ(first["remote_port"], 443.0f);

    UnifiedEvent second = event_of(SemanticCategory::ResourceAccess, "pid:5", 3);
    second.timestamp = static_cast<std::int64_t>(t0 + 2 * kSec);
    second.set_metadata("bytes_received", std::string("3000"));
    FeatureMap f = extractor.extract(second);
    EXPECT_EQ(f["bytes_in_per_sec"], 2000.0f);
    // A zero rate is left out rather than reported as 0.
    EXPECT_EQ(f.count("bytes_out_per_sec"), 0u) << "nothing was sent";
}

// pid:0 and a non-pid id still pass bytes_sent through, but no window is kept for them. No rate
// appears, and tracked_pids stays 0.
TEST(NetworkFeatureExtractorTest, WithoutAPidMetadataStaysButNoRatesAreKept) {
    NetworkFeatureExtractor extractor;
    for (const char* id : {"pid:0", "host:abc"}) {
        for (int i = 0; i < 2; ++i) {
            UnifiedEvent e = event_of(SemanticCategory::ResourceAccess, id, 3);
            e.timestamp = static_cast<std::int64_t>((1 + i) * kSec);
            e.set_metadata("bytes_sent", std::string("500"));
            FeatureMap f = extractor.extract(e);
            EXPECT_EQ(f.size(), 1u) << id;
            EXPECT_EQ(f["bytes_sent"], 500.0f) << id;
        }
    }
    EXPECT_EQ(extractor.tracked_pids(), 0u);
}

TEST(NetworkFeatureExtractorTest, TheWindowKeepsTenSeconds) {
    NetworkFeatureExtractor extractor;
    float in = -1, out = -1;
    // For a pid with no window, both outputs are set to 0, overwriting the -1 placed there.
    extractor.compute_rates(9, in, out);
    EXPECT_EQ(in, 0.0f);
    EXPECT_EQ(out, 0.0f);

    extractor.record_sample(9, 0, 100, 10);
    extractor.record_sample(9, 10 * kSec, 100, 10);  // exactly 10 s: the first stays
    extractor.compute_rates(9, in, out);
    // (100 + 100) bytes over 10 s is 20 in, and (10 + 10) over 10 s is 2 out.
    EXPECT_FLOAT_EQ(in, 20.0f);
    EXPECT_FLOAT_EQ(out, 2.0f);

    extractor.record_sample(9, 12 * kSec, 100, 10);  // the first is now 12 s old
    extractor.compute_rates(9, in, out);
    // The 0 s sample is dropped, leaving the samples at 10 and 12 s: 200 over 2 s is 100 in, and
    // 20 over 2 s is 10 out.
    EXPECT_FLOAT_EQ(in, 100.0f);
    EXPECT_FLOAT_EQ(out, 10.0f);

    // Two samples at the same instant have no span.
    extractor.record_sample(8, 5 * kSec, 100, 10);
    extractor.record_sample(8, 5 * kSec, 100, 10);
    extractor.compute_rates(8, in, out);
    EXPECT_EQ(in, 0.0f);
}

TEST(NetworkFeatureExtractorTest, WindowsOfPidsLongGoneAreNotKeptForever) {
    NetworkFeatureExtractor extractor;
    for (std::uint32_t i = 0; i < 50'000; ++i) extractor.record_sample(1000 + i, i * kSec, 1, 1);
    // An inclusive 10 s window at one pid a second holds at most 11 live pids, which the limit
    // adds to 4096.
    EXPECT_LE(extractor.tracked_pids(), 4096u + 11u);
}

}  // namespace
}  // namespace velmor::normalization
