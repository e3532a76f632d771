// Collector events to UnifiedEvents: one row per kind of observation, the
// precedence of the exit and close flags, and metadata as decimal text.

#include "normalization/ebpf_normalizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velmor::normalization {
namespace {

// Fills every field with a fixed value, so the rows differ only in edge type and in the exit and
// close flags. The address is the largest 64-bit unsigned value, so the expected text
// "18446744073709551615" shows that the metadata is written unsigned and in full.
VelmorEvent collector_event(EdgeType type, bool exit = false, bool close = false) {
    VelmorEvent e;
    e.edge_type = type;
    e.pid = 10;
    e.target_pid = 20;
    e.process_name = "src";
    e.target_name = "dst";
    e.address = 18446744073709551615ULL;
    e.inode = 65537;
    e.dev_major = 8;
    e.dev_minor = 1;
    e.is_exit = exit;
    e.is_close = close;
    return e;
}

// at() throws if the key is missing, and gtest reports that as a failed test. The pointer form of
// any_cast yields null when the value is not a std::string, and the marker text then fails the
// comparison.
std::string text_of(const UnifiedEvent& e, const std::string& key) {
    const auto* s = std::any_cast<std::string>(&e.metadata.at(key));
    return s ? *s : "<not a string>";
}

TEST(EbpfNormalizerTest, EachKindOfObservationGetsItsRow) {
    struct Case {
        const char* what;
        VelmorEvent in;
        event_bus::EventPriority priority;
        int category;
        const char* operation;
        bool source_actor, target_actor;
        std::vector<std::pair<std::string, std::string>> metadata;
    };
    const auto LOW = event_bus::EventPriority::LOW, NORMAL = event_bus::EventPriority::NORMAL;
    // Each row lists the only metadata keys the event may carry. Category numbers follow the enum
    // order checked in the unified event test: 0 ProcessSpawn, 1 ProcessExit, 2 Synchronization, 3
    // DataFlow and 7 Generic. A close without an exit, or an edge type the normalizer does not
    // know, gives a LOW Generic end_edge event with both actors left empty.
    std::vector<Case> cases = {
        {"spawn", collector_event(EdgeType::SPAWNS), NORMAL, 0, "spawn", true, true, {}},
        {"block", collector_event(EdgeType::BLOCKS), NORMAL, 2, "block", true, true,
         {{"lock_addr", "18446744073709551615"}}},
        {"feed", collector_event(EdgeType::FEEDS), NORMAL, 3, "feed", true, true, {{"inode", "65537"}}},
        {"contend", collector_event(EdgeType::CONTENDS), NORMAL, 2, "contend", true, true,
         {{"dev_major", "8"}, {"dev_minor", "1"}}},
        // An exit is collected as BLOCKS with the flag, and is not a block.
        {"exit", collector_event(EdgeType::BLOCKS, true), NORMAL, 1, "exit", true, false, {}},
        {"exit wins over close", collector_event(EdgeType::FEEDS, true, true), NORMAL, 1, "exit", true, false, {}},
        {"end of block", collector_event(EdgeType::BLOCKS, false, true), LOW, 7, "end_edge", false, false, {}},
        {"end of feed", collector_event(EdgeType::FEEDS, false, true), LOW, 7, "end_edge", false, false, {}},
        {"end of contention", collector_event(EdgeType::CONTENDS, false, true), LOW, 7, "end_edge", false, false,
         {}},
        {"unknown edge type", collector_event(static_cast<EdgeType>(9)), LOW, 7, "end_edge", false, false, {}},
    };
    EbpfNormalizer normalizer;
    for (const auto& c : cases) {
        std::unique_ptr<UnifiedEvent> out = normalizer.normalize(c.in);
        // ASSERT rather than EXPECT, since every later line dereferences out.
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(out->source, "eBPF") << c.what;
        EXPECT_EQ(out->priority, c.priority) << c.what;
        EXPECT_EQ(static_cast<int>(out->get_category()), c.category) << c.what;
        EXPECT_EQ(out->get_operation(), c.operation) << c.what;
        const Actor& src = out->get_source_actor();
        const Actor& dst = out->get_target_actor();
        // A filled actor has type 0, an id of "pid:" plus the decimal pid, and the collector's
        // name. An empty one keeps the fresh-event type 7 and an empty id.
        if (c.source_actor) {
            EXPECT_EQ(src.type, 0) << c.what;
            EXPECT_EQ(src.id, "pid:10") << c.what;
            EXPECT_EQ(src.name, "src") << c.what;
            EXPECT_TRUE(src.attributes.empty()) << c.what;
        } else {
            EXPECT_EQ(src.type, 7) << c.what;
            EXPECT_TRUE(src.id.empty()) << c.what;
        }
        if (c.target_actor) {
            EXPECT_EQ(dst.type, 0) << c.what;
            EXPECT_EQ(dst.id, "pid:20") << c.what;
            EXPECT_EQ(dst.name, "dst") << c.what;
        } else {
            EXPECT_EQ(dst.type, 7) << c.what;
            EXPECT_TRUE(dst.id.empty()) << c.what;
        }
        // Comparing the count first catches extra keys that the per-key loop below would not see.
        EXPECT_EQ(out->metadata.size(), c.metadata.size()) << c.what;
        for (const auto& [key, value] : c.metadata) EXPECT_EQ(text_of(*out, key), value) << c.what << " " << key;
        // Normalization itself adds no features.
        EXPECT_TRUE(out->get_features().empty()) << c.what;
    }
}

// A pid of 0 is still rendered as "pid:0". The process extractor, by contrast, treats pid:0 as no
// process.
TEST(EbpfNormalizerTest, ATargetPidOfZeroStillGivesATargetActor) {
    VelmorEvent in = collector_event(EdgeType::SPAWNS);
    in.target_pid = 0;
    in.target_name = "pid_0";
    auto out = EbpfNormalizer().normalize(in);
    EXPECT_EQ(out->get_target_actor().type, 0);
    EXPECT_EQ(out->get_target_actor().id, "pid:0");
    EXPECT_EQ(out->get_target_actor().name, "pid_0");
}

// memset zeroes every field and the padding, so only the kind, pids, inode and names set below
// reach normalize_raw. With kind 3 the result is a DataFlow event.
TEST(EbpfNormalizerTest, ARawRecordIsNormalizedForTheQueueFirst) {
    velmor_event raw;
    std::memset(&raw, 0, sizeof raw);
    raw.kind = 3;
    // Pids above the kernel's pid limit, so no live process lends its name.
    raw.pid = 4'000'000'001u;
    raw.target_pid = 4'000'000'002u;
    raw.inode = 77;
    std::strcpy(raw.comm, "writer");
    std::strcpy(raw.target_comm, "reader");
    auto out = EbpfNormalizer().normalize_raw(raw);
    EXPECT_EQ(out->get_category(), SemanticCategory::DataFlow);
    // A pid above 2^31 prints as the unsigned "4000000001", with no sign wrap.
    EXPECT_EQ(out->get_source_actor().id, "pid:4000000001");
    EXPECT_EQ(out->get_source_actor().name, "writer");
    EXPECT_EQ(out->get_target_actor().name, "reader");
    EXPECT_EQ(text_of(*out, "inode"), "77");
}

}  // namespace
}  // namespace velmor::normalization
