// Warm, archive and summary tiers and the storage engine, against real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "logging/logging.h"
#include "storage/storage_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t H = kNsPerHour;

CausalEdge edge(std::uint64_t id, std::uint64_t start, std::uint64_t end, EdgeType type = EdgeType::FEEDS,
                float confidence = 1.0f, std::uint64_t key = 0) {
    CausalEdge e;
    e.id = id;
    e.src_id = 100 + id;
    e.dst_id = 200 + id;
    e.type = type;
    e.start_ts = start;
    e.end_ts = end;
    e.metadata = key;
    e.confidence = confidence;
    return e;
}

Bytes file_bytes(const std::string& path) {
    std::string s = testing::read_file(path);
    return Bytes(s.begin(), s.end());
}

std::string inflate_text(const Bytes& b) {
    Bytes out;
    EXPECT_EQ(zlib_decompress(b.data(), b.size(), out), Inflate::OK);
    return std::string(out.begin(), out.end());
}

std::vector<std::uint64_t> ids(const std::vector<CausalEdge>& edges) {
    std::vector<std::uint64_t> out;
    for (const auto& e : edges) out.push_back(e.id);
    return out;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string capture_logs(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

TEST(EdgeLine, ExactTextForEachTypeAndConfidence) {
    struct Case {
        EdgeType type;
        float confidence;
        const char* text;
    } cases[] = {
        {EdgeType::BLOCKS, 1.0f,
         R"({"id":1,"src_id":101,"dst_id":201,"type":"BLOCKS","start_ts":5,"end_ts":9,"metadata":77,"confidence":1})"},
        {EdgeType::SPAWNS, 0.85f,
         R"({"id":1,"src_id":101,"dst_id":201,"type":"SPAWNS","start_ts":5,"end_ts":9,"metadata":77,"confidence":0.85})"},
        {EdgeType::CONTENDS, 1e-05f,
         R"({"id":1,"src_id":101,"dst_id":201,"type":"CONTENDS","start_ts":5,"end_ts":9,"metadata":77,"confidence":1e-05})"},
        {static_cast<EdgeType>(7), 0.123456789f,
         R"({"id":1,"src_id":101,"dst_id":201,"type":"UNKNOWN","start_ts":5,"end_ts":9,"metadata":77,"confidence":0.123457})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_edge_line(edge(1, 5, 9, c.type, c.confidence, 77)), c.text);
    }
}

TEST(EdgeLine, ParsingRules) {
    struct Case {
        const char* name;
        const char* line;
        bool parses;
        EdgeType type;
        std::uint64_t key;
    } cases[] = {
        {"full", R"({"id":3,"src_id":1,"dst_id":2,"type":"FEEDS","start_ts":10,"end_ts":20,"metadata":9,"confidence":0.42})",
         true, EdgeType::FEEDS, 9},
        {"no metadata", R"({"id":3,"src_id":1,"dst_id":2,"type":"SPAWNS","start_ts":10,"end_ts":20})", true,
         EdgeType::SPAWNS, 0},
        {"first type name wins in fixed order", R"({"id":3,"src_id":1,"dst_id":2,"x":"CONTENDS","type":"FEEDS","start_ts":1,"end_ts":2})",
         true, EdgeType::FEEDS, 0},
        {"no id", R"({"src_id":1,"dst_id":2,"type":"FEEDS","start_ts":10,"end_ts":20})", false, {}, 0},
        {"id not a number", R"({"id":"3","src_id":1,"dst_id":2,"type":"FEEDS","start_ts":10,"end_ts":20})", false, {}, 0},
        {"negative id", R"({"id":-3,"src_id":1,"dst_id":2,"type":"FEEDS","start_ts":10,"end_ts":20})", false, {}, 0},
        {"no end", R"({"id":3,"src_id":1,"dst_id":2,"type":"FEEDS","start_ts":10})", false, {}, 0},
        {"unknown type", R"({"id":3,"src_id":1,"dst_id":2,"type":"UNKNOWN","start_ts":10,"end_ts":20})", false, {}, 0},
        {"garbage", "\x01\x02not json at all", false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = parse_edge_line(c.line, 1234);
        ASSERT_EQ(e.has_value(), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->metadata, c.key);
        EXPECT_EQ(e->confidence, 1.0f);  // never read back
        EXPECT_EQ(e->confidence_updated_ns, 1234u);
        EXPECT_EQ(e->evidence_grade, EvidenceGrade::L3);
    }
}

TEST(Zlib, DecompressionOutcomes) {
    std::string text(100000, 'a');
    Bytes packed = zlib_compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 1);
    Bytes out;
    EXPECT_EQ(zlib_decompress(packed.data(), packed.size(), out), Inflate::OK);
    EXPECT_EQ(out.size(), text.size());
    // Past the cap: no content at all, not a truncated one.
    EXPECT_EQ(zlib_decompress(packed.data(), packed.size(), out, 50000), Inflate::TOO_LARGE);
    EXPECT_TRUE(out.empty());
    // A stream cut short is not "buffer too small" forever: it passes through.
    Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    EXPECT_EQ(zlib_decompress(cut.data(), cut.size(), out), Inflate::NOT_ZLIB);
    EXPECT_EQ(out, cut);
    const std::string plain = "plain text\n";
    EXPECT_EQ(zlib_decompress(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), out),
              Inflate::NOT_ZLIB);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
}

TEST(WarmStorage, SegmentsByStartHourWithLevelOneStream) {
    TempDir dir;
    WarmStorage warm(dir.file("w/warm"));
    warm.append_edge(edge(1, H - 1, H + 5));
    warm.append_edge(edge(2, H, H + 5));
    warm.append_edge(edge(3, H + 1, 0));
    EXPECT_EQ(names_in(dir.file("w/warm")),
              (std::vector<std::string>{"segment_0.jsonl.zlib", "segment_1.jsonl.zlib"}));
    Bytes seg1 = file_bytes(dir.file("w/warm/segment_1.jsonl.zlib"));
    ASSERT_GE(seg1.size(), 2u);
    EXPECT_EQ(seg1[0], 0x78);
    EXPECT_EQ(seg1[1], 0x01);
    EXPECT_EQ(inflate_text(seg1), format_edge_line(edge(2, H, H + 5)) + "\n" + format_edge_line(edge(3, H + 1, 0)) + "\n");
    EXPECT_EQ(warm.get_edge_count(), 3u);
}

TEST(WarmStorage, ReadWindow) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    warm.append_edge(edge(1, 100, 200));   // closed
    warm.append_edge(edge(2, 300, 0));     // open
    warm.append_edge(edge(3, 500, 600));
    struct Case {
        const char* name;
        std::uint64_t from, to;
        std::vector<std::uint64_t> expect;
    } cases[] = {
        {"everything", 0, UINT64_MAX, {1, 2, 3}},
        {"closed edge ending exactly at from", 200, 250, {1}},
        {"edge starting exactly at to", 150, 300, {1, 2}},
        {"open edge reaches any later window", 10'000, 20'000, {2}},
        {"open edge not before its start", 0, 299, {1}},
        {"between edges", 201, 299, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = ids(warm.read_edges(c.from, c.to));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expect);
    }
}

TEST(WarmStorage, ReadsToleratesForeignAndDamagedContent) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    warm.append_edge(edge(1, 100, 200, EdgeType::FEEDS, 0.42f));
    warm.append_edge(edge(1, 100, 200, EdgeType::FEEDS, 0.42f));    // twice: read twice
    warm.append_edge(edge(2, 100, 200, static_cast<EdgeType>(7)));  // stored as UNKNOWN, not read
    // A plain segment, with a damaged line between good ones.
    dir.write("warm/segment_5.jsonl",
              format_edge_line(edge(7, 100, 200)) + "\n{\"id\":oops\n\n" + format_edge_line(edge(8, 100, 200)) + "\n");
    // Names that are not segments are never read.
    dir.write("warm/other_1.jsonl.zlib", format_edge_line(edge(9, 100, 200)) + "\n");
    dir.write("warm/.tmp_segment_0.jsonl.zlib", format_edge_line(edge(10, 100, 200)) + "\n");
    auto got = warm.read_edges(0, UINT64_MAX);
    auto got_ids = ids(got);
    std::sort(got_ids.begin(), got_ids.end());
    EXPECT_EQ(got_ids, (std::vector<std::uint64_t>{1, 1, 7, 8}));
    for (const auto& e : got) EXPECT_EQ(e.confidence, 1.0f);
}

TEST(WarmStorage, AppendKeepsNonZlibContentInFront) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    dir.write("warm/segment_0.jsonl.zlib", format_edge_line(edge(4, 1, 2)) + "\n");
    warm.append_edge(edge(5, 10, 20));
    EXPECT_EQ(inflate_text(file_bytes(dir.file("warm/segment_0.jsonl.zlib"))),
              format_edge_line(edge(4, 1, 2)) + "\n" + format_edge_line(edge(5, 10, 20)) + "\n");
}

TEST(WarmStorage, BatchAppendWritesEachSegmentOnceAndLeavesNoTemporaryFile) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    warm.append_edge(edge(1, 10, 20));
    warm.append_edges({edge(2, 11, 21), edge(3, 2 * H, 2 * H + 1), edge(4, 12, 22)});
    EXPECT_EQ(names_in(dir.file("warm")),
              (std::vector<std::string>{"segment_0.jsonl.zlib", "segment_2.jsonl.zlib"}));
    EXPECT_EQ(inflate_text(file_bytes(dir.file("warm/segment_0.jsonl.zlib"))),
              format_edge_line(edge(1, 10, 20)) + "\n" + format_edge_line(edge(2, 11, 21)) + "\n" +
                  format_edge_line(edge(4, 12, 22)) + "\n");
    EXPECT_EQ(warm.get_edge_count(), 4u);
}

TEST(WarmStorage, PromotionScan) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    for (std::uint64_t h : {0, 9, 10, 11}) warm.append_edge(edge(h + 1, h * H, h * H + 1));
    dir.write("warm/segment_abc.jsonl.zlib", "x");
    warm.promote_segments(10 * H + 5);
    auto taken = warm.take_promoted_segments();
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{warm.segment_path(0), warm.segment_path(9)}));
    EXPECT_TRUE(warm.take_promoted_segments().empty());
}

TEST(ArchiveStorage, TwoLayersAndSameEdgesBack) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    const CausalEdge original = edge(42, 3 * H + 7, 3 * H + 9, EdgeType::CONTENDS, 0.5f, (8ULL << 32) | 1);
    warm.append_edge(original);
    const Bytes warm_bytes = file_bytes(warm.segment_path(3));
    archive.append_segment(warm.segment_path(3));

    EXPECT_FALSE(fs::exists(warm.segment_path(3)));
    EXPECT_EQ(names_in(dir.file("archive")), (std::vector<std::string>{"segment_3.jsonl.zlib.zlib"}));
    EXPECT_EQ(names_in(dir.file("warm")), std::vector<std::string>{});
    Bytes outer = file_bytes(dir.file("archive/segment_3.jsonl.zlib.zlib"));
    ASSERT_GE(outer.size(), 2u);
    EXPECT_EQ(outer[0], 0x78);
    EXPECT_EQ(outer[1], 0x9C);
    EXPECT_EQ(ArchiveStorage::decompress_data(outer), warm_bytes);  // the warm file exactly as it was
    EXPECT_EQ(archive.get_archived_segment_count(), 1u);

    auto back = archive.read_edges(0, UINT64_MAX);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].id, original.id);
    EXPECT_EQ(back[0].src_id, original.src_id);
    EXPECT_EQ(back[0].dst_id, original.dst_id);
    EXPECT_EQ(back[0].type, original.type);
    EXPECT_EQ(back[0].start_ts, original.start_ts);
    EXPECT_EQ(back[0].end_ts, original.end_ts);
    EXPECT_EQ(back[0].metadata, original.metadata);
    EXPECT_TRUE(archive.read_edges(3 * H + 10, UINT64_MAX).empty());
}

TEST(ArchiveStorage, RefilledHourIsMergedNotReplaced) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    warm.append_edge(edge(1, 10, 20));
    archive.append_segment(warm.segment_path(0));
    warm.append_edge(edge(2, 11, 21));
    archive.append_segment(warm.segment_path(0));
    auto got = ids(archive.read_edges(0, UINT64_MAX));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
    // Single-layer and plain files in the archive folder are read as well.
    dir.write("archive/extra", format_edge_line(edge(3, 10, 20)) + "\n");
    EXPECT_EQ(archive.read_edges(0, UINT64_MAX).size(), 3u);
}

TEST(ArchiveStorage, UnwritableDestinationKeepsWarmSegmentAndSaysSo) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    warm.append_edge(edge(1, 10, 20));
    fs::create_directories(dir.file("archive/segment_0.jsonl.zlib.zlib/blocker"));
    std::string logs = capture_logs([&] { archive.append_segment(warm.segment_path(0)); });
    EXPECT_TRUE(fs::exists(warm.segment_path(0)));
    EXPECT_NE(logs.find("Archive write failed, warm segment preserved: " + warm.segment_path(0)), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("ERROR"), std::string::npos);
    EXPECT_EQ(archive.get_archived_segment_count(), 0u);
    // A missing warm file is simply left for the next scan.
    archive.append_segment(dir.file("warm/segment_99.jsonl.zlib"));
    EXPECT_EQ(archive.get_archived_segment_count(), 0u);
}

TEST(SummarizedStorage, FileTextAndLoadTolerances) {
    TempDir dir;
    dir.write("s/summaries.jsonl",
              "{\"edge_id\":5,\"min_confidence\":0.25,\"max_confidence\":1,\"mean_confidence\":0.5,"
              "\"occurrence_count\":3,\"first_seen_ns\":100,\"last_seen_ns\":200}\n"
              "{\"min_confidence\":0.1}\n"                                       // no edge id: dropped
              "{\"edge_id\":6,\"first_seen_ns\":-4,\"last_seen_ns\":2.5}\n"      // no count, odd numbers
              "not json\n\n"
              "{\"edge_id\":5,\"occurrence_count\":9}\n");                       // replaces the first 5
    {
        SummarizedStorage s(dir.file("s"));
        EXPECT_EQ(s.get_summary_count(), 2u);
        EdgeSummary five = s.get_summary(5);
        EXPECT_EQ(five.occurrence_count, 9u);
        EXPECT_EQ(five.min_confidence, 0.0f);
        EdgeSummary six = s.get_summary(6);
        EXPECT_EQ(six.occurrence_count, 0u);
        EXPECT_EQ(six.first_seen_ns, 0u);
        EXPECT_EQ(six.last_seen_ns, 2u);
        EXPECT_EQ(s.get_summary(77).edge_id, 0u);
        s.store_summary(EdgeSummary{5, 0.25f, 1.0f, 0.5f, 3, 100, 200});
        s.store_summary(EdgeSummary{6, 0, 0, 0, 0, 0, 0});
    }
    std::string text = testing::read_file(dir.file("s/summaries.jsonl"));
    EXPECT_NE(text.find("{\"edge_id\":5,\"min_confidence\":0.25,\"max_confidence\":1,\"mean_confidence\":0.5,"
                        "\"occurrence_count\":3,\"first_seen_ns\":100,\"last_seen_ns\":200}\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(dir.file("s/summaries.jsonl.tmp")));
}

TEST(SummarizedStorage, WindowBoundsAndEmptyRewrite) {
    TempDir dir;
    dir.write("s/summaries.jsonl", "{\"min_confidence\":0.1}\n{\"occurrence_count\":2}\n");
    {
        SummarizedStorage s(dir.file("s"));
        EXPECT_EQ(s.get_summary_count(), 0u);
    }
    EXPECT_EQ(testing::read_file(dir.file("s/summaries.jsonl")), "");
    SummarizedStorage s(dir.file("s"));
    s.store_summary(EdgeSummary{1, 0, 0, 0, 0, 100, 200});
    s.store_summary(EdgeSummary{2, 0, 0, 0, 0, 99, 150});
    s.store_summary(EdgeSummary{3, 0, 0, 0, 0, 150, 201});
    auto got = s.get_summaries(100, 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].edge_id, 1u);
}

TEST(StorageEngine, TiersCountersAndPromotionPass) {
    TempDir dir;
    testing::ManualClock clock(10 * H + 30);
    StorageEngine engine(dir.file("base"), clock);
    EXPECT_TRUE(fs::is_directory(dir.file("base/warm")));
    EXPECT_TRUE(fs::is_directory(dir.file("base/archive")));
    EXPECT_TRUE(fs::is_directory(dir.file("base/summary")));
    for (std::uint64_t h : {7, 8, 9}) engine.warm->append_edge(edge(h, h * H, h * H + 1));
    EXPECT_EQ(engine.get_warm_edge_count(), 3u);
    engine.promotion_interval = 3600;  // cutoff in hour 9: hours 7 and 8 go
    engine.promote_old_segments();
    EXPECT_EQ(engine.get_archive_segment_count(), 2u);
    EXPECT_EQ(names_in(dir.file("base/warm")), std::vector<std::string>{"segment_9.jsonl.zlib"});
    // A huge interval archives nothing instead of wrapping around.
    engine.promotion_interval = INT64_MAX;
    engine.promote_old_segments();
    EXPECT_EQ(engine.get_archive_segment_count(), 2u);
}

// Closed edges name what ran on the machine: every tier folder is owner-only,
// whatever the umask, like the state folder above it.
TEST(StorageEngine, TierFoldersAreOwnerOnly) {
    TempDir dir;
    const mode_t old_umask = ::umask(022);
    {
        StorageEngine engine(dir.file("velmor/warm"));
    }
    ::umask(old_umask);
    for (const char* folder : {"velmor", "velmor/warm", "velmor/warm/warm", "velmor/warm/archive",
                               "velmor/warm/summary"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // Folders left wider by an earlier version are narrowed at the next start.
    fs::permissions(dir.file("velmor/warm/archive"), fs::perms(0755));
    { StorageEngine engine(dir.file("velmor/warm")); }
    EXPECT_EQ(fs::status(dir.file("velmor/warm/archive")).permissions(), fs::perms::owner_all);
}

// A link or a FIFO among the segments is never followed or waited on.
TEST(WarmStorage, LinkOrFifoInPlaceOfASegmentReadsAsNoEdges) {
    TempDir dir;
    testing::ManualClock clock(10 * H);
    WarmStorage warm(dir.file("warm"), clock);
    warm.append_edge(edge(1, 7 * H, 7 * H + 1));
    fs::create_symlink("/dev/zero", dir.file("warm/" + WarmStorage::segment_name(8)));
    ASSERT_EQ(::mkfifo(dir.file("warm/" + WarmStorage::segment_name(9)).c_str(), 0600), 0);
    EXPECT_EQ(ids(warm.read_edges(0, UINT64_MAX)), std::vector<std::uint64_t>{1});
}

TEST(StorageEngine, StartStopLogsAndStopsPromptly) {
    TempDir dir;
    testing::ManualClock clock(5 * H);
    StorageEngine engine(dir.file("base"), clock);
    std::string quiet = capture_logs([&] { engine.stop(); });
    EXPECT_EQ(quiet.find("Stopped"), std::string::npos);
    std::string logs = capture_logs([&] {
        engine.start();
        engine.start();
        while (engine.promotion_pass_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine.stop();  // the thread is waiting out a 3600 s interval
    });
    EXPECT_NE(logs.find("[StorageEngine] Started"), std::string::npos) << logs;
    EXPECT_NE(logs.find("[StorageEngine] Stopped"), std::string::npos);
    EXPECT_EQ(logs.find("Started"), logs.rfind("Started"));
    EXPECT_FALSE(engine.running.load());
    // Restart runs a pass at once; an interval of 0 still waits between passes
    // (a spinning thread would count hundreds here).
    engine.promotion_interval = 0;
    const auto before = engine.promotion_pass_count();
    engine.start();
    while (engine.promotion_pass_count() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(engine.promotion_pass_count() - before, 2u);
    engine.stop();
}

}  // namespace
}  // namespace velmor::storage
