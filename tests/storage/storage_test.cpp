// Warm, archive and summary tiers and the storage engine, against real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "logging/logging.h"
#include "storage/storage_engine.h"
#include "support/failing_allocation.h"
#include "support/kept_copies.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::storage {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Edge times are nanoseconds. A warm segment holds the edges whose start falls in one hour, so
// segment N covers N * H up to (N + 1) * H - 1.
constexpr std::uint64_t H = kNsPerHour;

// src_id and dst_id sit 100 and 200 past the id, so each field's value is told apart in the text;
// the key goes into metadata.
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

// The file's raw bytes, for header checks and exact comparisons.
Bytes file_bytes(const std::string& path) {
    std::string s = testing::read_file(path);
    return Bytes(s.begin(), s.end());
}

// A failed inflate is recorded as a test failure, and whatever out then holds is still returned.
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

// Entry names of one folder, not its subfolders, sorted so checks do not depend on the order the
// file system lists them.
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
    // The line is fixed text. The fields always come in this order, the type by name (or UNKNOWN
    // for a value with no name), and confidence in at most six significant digits with no trailing
    // zeros: 1 prints as 1 and 0.123456789 as 0.123457.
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
    // A line parses only with a non-negative numeric id, an end time and a known type name; a
    // missing metadata becomes 0. In the third case CONTENDS comes first in the text, under
    // another member, yet FEEDS is what is found.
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
        // The second argument becomes each parsed edge's confidence_updated_ns.
        auto e = parse_edge_line(c.line, 1234);
        ASSERT_EQ(e.has_value(), c.parses);
        if (!c.parses) continue;
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->metadata, c.key);
        EXPECT_EQ(e->confidence, 1.0f);  // never read back
        EXPECT_EQ(e->confidence_updated_ns, 1234u);
        // Parsed edges get evidence grade L3.
        EXPECT_EQ(e->evidence_grade, EvidenceGrade::L3);
    }
}

TEST(Zlib, DecompressionOutcomes) {
    // 100,000 identical bytes compress at level 1 to a short stream, so the cap case below is
    // decided by output size, not input size.
    std::string text(100000, 'a');
    Bytes packed = zlib_compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 1);
    // out is reused across these calls, and each outcome sets it afresh: emptied on TOO_LARGE, the
    // input bytes on NOT_ZLIB.
    Bytes out;
    EXPECT_EQ(zlib_decompress(packed.data(), packed.size(), out), Inflate::OK);
    EXPECT_EQ(out.size(), text.size());
    // Past the cap: no content at all, not a truncated one.
    EXPECT_EQ(zlib_decompress(packed.data(), packed.size(), out, 50000), Inflate::TOO_LARGE);
    EXPECT_TRUE(out.empty());
    // A stream cut short is not "buffer too small" forever: it passes through.
    Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    // Half a compressed stream cannot be finished, so its bytes come back unchanged, as if they
    // were never compressed.
    EXPECT_EQ(zlib_decompress(cut.data(), cut.size(), out), Inflate::NOT_ZLIB);
    EXPECT_EQ(out, cut);
    // Bytes with no zlib header pass through the same way.
    const std::string plain = "plain text\n";
    EXPECT_EQ(zlib_decompress(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), out),
              Inflate::NOT_ZLIB);
    EXPECT_EQ(std::string(out.begin(), out.end()), plain);
}

TEST(WarmStorage, SegmentsByStartHourWithLevelOneStream) {
    TempDir dir;
    WarmStorage warm(dir.file("w/warm"));
    // H - 1 goes to segment 0, H and H + 1 to segment 1. An end time of 0 marks an open edge and
    // is stored as it is.
    warm.append_edge(edge(1, H - 1, H + 5));
    warm.append_edge(edge(2, H, H + 5));
    warm.append_edge(edge(3, H + 1, 0));
    EXPECT_EQ(names_in(dir.file("w/warm")),
              (std::vector<std::string>{"segment_0.jsonl.zlib", "segment_1.jsonl.zlib"}));
    Bytes seg1 = file_bytes(dir.file("w/warm/segment_1.jsonl.zlib"));
    ASSERT_GE(seg1.size(), 2u);
    // 0x78 0x01 is a zlib header whose level flag marks the fastest compression.
    EXPECT_EQ(seg1[0], 0x78);
    EXPECT_EQ(seg1[1], 0x01);
    // Each edge is one newline-terminated line, in the order appended.
    EXPECT_EQ(inflate_text(seg1), format_edge_line(edge(2, H, H + 5)) + "\n" + format_edge_line(edge(3, H + 1, 0)) + "\n");
    EXPECT_EQ(warm.get_edge_count(), 3u);
}

TEST(WarmStorage, ReadWindow) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    warm.append_edge(edge(1, 100, 200));   // closed
    warm.append_edge(edge(2, 300, 0));     // open
    warm.append_edge(edge(3, 500, 600));
    // Windows include both ends. A closed edge comes back if it overlaps [from, to] at any point;
    // an open one (end 0) comes back if it started at or before to.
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
        // Sorted, because only membership is checked, not the order of reading.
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
    // The damaged line and the blank line are skipped without losing edge 8 after them. A segment
    // named .jsonl without .zlib is read as plain text.
    auto got = warm.read_edges(0, UINT64_MAX);
    auto got_ids = ids(got);
    std::sort(got_ids.begin(), got_ids.end());
    EXPECT_EQ(got_ids, (std::vector<std::uint64_t>{1, 1, 7, 8}));
    // Even the edges written with 0.42 read back at 1.
    for (const auto& e : got) EXPECT_EQ(e.confidence, 1.0f);
}

TEST(WarmStorage, AppendKeepsNonZlibContentInFront) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    // Plain text under the compressed name. Appending keeps its line first and writes the whole
    // segment compressed, which inflate_text then requires.
    dir.write("warm/segment_0.jsonl.zlib", format_edge_line(edge(4, 1, 2)) + "\n");
    warm.append_edge(edge(5, 10, 20));
    EXPECT_EQ(inflate_text(file_bytes(dir.file("warm/segment_0.jsonl.zlib"))),
              format_edge_line(edge(4, 1, 2)) + "\n" + format_edge_line(edge(5, 10, 20)) + "\n");
}

TEST(WarmStorage, BatchAppendWritesEachSegmentOnceAndLeavesNoTemporaryFile) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    warm.append_edge(edge(1, 10, 20));
    // Edges 2 and 4 join segment 0 after edge 1, in batch order; edge 3 starts the segment for
    // hour 2.
    warm.append_edges({edge(2, 11, 21), edge(3, 2 * H, 2 * H + 1), edge(4, 12, 22)});
    // No entry besides the two segments, so no temporary file is left behind.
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
    // Segments for hours 0, 9, 10 and 11, with one edge each, ids 1, 10, 11 and 12.
    for (std::uint64_t h : {0, 9, 10, 11}) warm.append_edge(edge(h + 1, h * H, h * H + 1));
    // A name with no hour number is left out of the scan.
    dir.write("warm/segment_abc.jsonl.zlib", "x");
    // The cutoff lies in hour 10, so only hours 0 and 9, wholly before it, are promoted.
    warm.promote_segments(10 * H + 5);
    auto taken = warm.take_promoted_segments();
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{warm.segment_path(0), warm.segment_path(9)}));
    // Taking empties the list, so a second take gets nothing.
    EXPECT_TRUE(warm.take_promoted_segments().empty());
}

TEST(ArchiveStorage, TwoLayersAndSameEdgesBack) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    // The archive keeps a pointer to the warm tier's lock. It is declared after warm, so it is
    // destroyed first and never holds a lock that is already gone.
    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    // A key with bits above 32 checks that metadata keeps all 64 bits.
    const CausalEdge original = edge(42, 3 * H + 7, 3 * H + 9, EdgeType::CONTENDS, 0.5f, (8ULL << 32) | 1);
    warm.append_edge(original);
    const Bytes warm_bytes = file_bytes(warm.segment_path(3));
    // Archiving compresses the warm file again, whole, under its name plus .zlib, and removes it
    // from the warm folder.
    archive.append_segment(warm.segment_path(3));

    EXPECT_FALSE(fs::exists(warm.segment_path(3)));
    EXPECT_EQ(names_in(dir.file("archive")), (std::vector<std::string>{"segment_3.jsonl.zlib.zlib"}));
    EXPECT_EQ(names_in(dir.file("warm")), std::vector<std::string>{});
    Bytes outer = file_bytes(dir.file("archive/segment_3.jsonl.zlib.zlib"));
    ASSERT_GE(outer.size(), 2u);
    EXPECT_EQ(outer[0], 0x78);
    // 0x78 0x9C marks the default compression level, unlike the warm tier's fastest one.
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
    // The edge ends at 3H + 9, before this window starts.
    EXPECT_TRUE(archive.read_edges(3 * H + 10, UINT64_MAX).empty());
}

TEST(ArchiveStorage, RefilledHourIsMergedNotReplaced) {
    TempDir dir;
    WarmStorage warm(dir.file("warm"));
    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    warm.append_edge(edge(1, 10, 20));
    // Each archiving of hour 0 adds to that hour's archive file; the next append_edge creates the
    // warm segment anew.
    archive.append_segment(warm.segment_path(0));
    warm.append_edge(edge(2, 11, 21));
    archive.append_segment(warm.segment_path(0));
    auto got = ids(archive.read_edges(0, UINT64_MAX));
    // Edges come back in the order they were archived: the first, then the merged one.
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
    // A folder with an entry in it holds the archive file's name, so no file can be written there.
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
    // Lines with no edge_id are dropped, missing numbers become 0, a negative becomes 0 and 2.5
    // becomes 2. A later line with a known id replaces the earlier summary whole.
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
        // min_confidence is 0, not 0.25: the later line for 5 replaced the summary rather than
        // merging with it.
        EXPECT_EQ(five.min_confidence, 0.0f);
        EdgeSummary six = s.get_summary(6);
        EXPECT_EQ(six.occurrence_count, 0u);
        EXPECT_EQ(six.first_seen_ns, 0u);
        EXPECT_EQ(six.last_seen_ns, 2u);
        // An unknown id gives a summary whose edge_id is 0.
        EXPECT_EQ(s.get_summary(77).edge_id, 0u);
        // The tier is destroyed at the closing brace, and that writes its file.
        s.store_summary(EdgeSummary{5, 0.25f, 1.0f, 0.5f, 3, 100, 200});
        s.store_summary(EdgeSummary{6, 0, 0, 0, 0, 0, 0});
    }
    std::string text = testing::read_file(dir.file("s/summaries.jsonl"));
    // A confidence of 1 is written as 1, with the members in the same order the file was read in.
    EXPECT_NE(text.find("{\"edge_id\":5,\"min_confidence\":0.25,\"max_confidence\":1,\"mean_confidence\":0.5,"
                        "\"occurrence_count\":3,\"first_seen_ns\":100,\"last_seen_ns\":200}\n"),
              std::string::npos)
        << text;
    // No temporary file remains after the save.
    EXPECT_FALSE(fs::exists(dir.file("s/summaries.jsonl.tmp")));
}

TEST(SummarizedStorage, WindowBoundsAndEmptyRewrite) {
    TempDir dir;
    dir.write("s/summaries.jsonl", "{\"min_confidence\":0.1}\n{\"occurrence_count\":2}\n");
    {
        SummarizedStorage s(dir.file("s"));
        // Neither line has an edge id, so nothing loads, and destruction writes the empty set as
        // an empty file.
        EXPECT_EQ(s.get_summary_count(), 0u);
    }
    EXPECT_EQ(testing::read_file(dir.file("s/summaries.jsonl")), "");
    SummarizedStorage s(dir.file("s"));
    s.store_summary(EdgeSummary{1, 0, 0, 0, 0, 100, 200});
    s.store_summary(EdgeSummary{2, 0, 0, 0, 0, 99, 150});
    s.store_summary(EdgeSummary{3, 0, 0, 0, 0, 150, 201});
    // Only summaries lying wholly within [100, 200] come back. Summary 2 starts at 99 and 3 ends
    // at 201; 1's bounds equal the window's.
    auto got = s.get_summaries(100, 200);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].edge_id, 1u);
}

TEST(StorageEngine, TiersCountersAndPromotionPass) {
    TempDir dir;
    // The clock reads 10 hours and 30 ns.
    testing::ManualClock clock(10 * H + 30);
    StorageEngine engine(dir.file("base"), clock);
    EXPECT_TRUE(fs::is_directory(dir.file("base/warm")));
    EXPECT_TRUE(fs::is_directory(dir.file("base/archive")));
    EXPECT_TRUE(fs::is_directory(dir.file("base/summary")));
    // engine.warm is the engine's warm tier; it gets one edge each in hours 7, 8 and 9.
    for (std::uint64_t h : {7, 8, 9}) engine.warm->append_edge(edge(h, h * H, h * H + 1));
    EXPECT_EQ(engine.get_warm_edge_count(), 3u);
    engine.promotion_interval = 3600;  // cutoff in hour 9: hours 7 and 8 go
    // The interval is in seconds: now minus 3,600 s is 9H + 30 ns, so hours 7 and 8 end before the
    // cutoff's hour.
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
    // Umask 022 would leave new folders at 0755, yet the engine must still make them 0700.
    const mode_t old_umask = ::umask(022);
    {
        // Built and destroyed in its own scope, before the umask is restored and the modes are
        // read.
        StorageEngine engine(dir.file("velmor/warm"));
    }
    ::umask(old_umask);
    // The parent velmor, which the engine also creates, is checked too.
    for (const char* folder : {"velmor", "velmor/warm", "velmor/warm/warm", "velmor/warm/archive",
                               "velmor/warm/summary"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(folder).c_str(), &st), 0) << folder;
        // Compares the permission bits together with setuid, setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    // Folders left wider by an earlier version are narrowed at the next start.
    fs::permissions(dir.file("velmor/warm/archive"), fs::perms(0755));
    { StorageEngine engine(dir.file("velmor/warm")); }
    // A second start narrows the widened folder back to owner read, write and execute.
    EXPECT_EQ(fs::status(dir.file("velmor/warm/archive")).permissions(), fs::perms::owner_all);
}

// A link or a FIFO among the segments is never followed or waited on.
TEST(WarmStorage, LinkOrFifoInPlaceOfASegmentReadsAsNoEdges) {
    TempDir dir;
    testing::ManualClock clock(10 * H);
    WarmStorage warm(dir.file("warm"), clock);
    warm.append_edge(edge(1, 7 * H, 7 * H + 1));
    // Following this link would read zeros without end.
    fs::create_symlink("/dev/zero", dir.file("warm/" + WarmStorage::segment_name(8)));
    // Opening a FIFO for reading with no writer would wait for one.
    ASSERT_EQ(::mkfifo(dir.file("warm/" + WarmStorage::segment_name(9)).c_str(), 0600), 0);
    // Only the real segment's edge comes back.
    EXPECT_EQ(ids(warm.read_edges(0, UINT64_MAX)), std::vector<std::uint64_t>{1});
}

TEST(StorageEngine, StartStopLogsAndStopsPromptly) {
    TempDir dir;
    testing::ManualClock clock(5 * H);
    StorageEngine engine(dir.file("base"), clock);
    // Stopping an engine that never started prints nothing.
    std::string quiet = capture_logs([&] { engine.stop(); });
    EXPECT_EQ(quiet.find("Stopped"), std::string::npos);
    std::string logs = capture_logs([&] {
        engine.start();
        // A second start while running prints no second Started line.
        engine.start();
        while (engine.promotion_pass_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        engine.stop();  // the thread is waiting out a 3600 s interval
    });
    EXPECT_NE(logs.find("[StorageEngine] Started"), std::string::npos) << logs;
    EXPECT_NE(logs.find("[StorageEngine] Stopped"), std::string::npos);
    // The first and last Started are the same occurrence, so it printed once.
    EXPECT_EQ(logs.find("Started"), logs.rfind("Started"));
    EXPECT_FALSE(engine.running.load());
    // Restart runs a pass at once; an interval of 0 still waits between passes
    // (a spinning thread would count hundreds here).
    engine.promotion_interval = 0;
    const auto before = engine.promotion_pass_count();
    engine.start();
    while (engine.promotion_pass_count() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaves 300 ms for passes to pile up if an interval of 0 did not wait between them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // At most two passes since the restart, the immediate one included.
    EXPECT_LE(engine.promotion_pass_count() - before, 2u);
    engine.stop();
}


// One line in saved form, with its newline. Every field but id and last_seen is fixed, so lines
// with the same digit counts have the same length.
std::string summary_line(std::uint64_t id, std::uint64_t last_seen) {
    return SummarizedStorage::format_line(EdgeSummary{id, 0.25f, 0.75f, 0.5f, 3, 100, last_seen}) + "\n";
}

// A summary file the tier does not read is kept aside with its bytes (the
// entry itself, for a link, FIFO or folder) at once, before the save at
// destruction writes the tier's own. What the tier then writes, the next start
// reads back whole. (Files read in part: summaries_test.cpp.)
TEST(SummarizedStorage, WhatCannotBeUsedWholeIsKeptAsideBeforeTheSave) {
    // A cap of 4,096 bytes on what the tier reads, handed to each tier built below.
    constexpr std::uint64_t kCap = 4096;
    std::string tiny;  // short lines no save writes: more than a 4 KiB file of saved lines holds
    // Forty lines of an edge id alone, far shorter than a saved line; the expected message puts
    // the limit at 32 lines for 4 KiB.
    for (std::uint64_t i = 1; i <= 40; ++i) tiny += "{\"edge_id\":" + std::to_string(i) + "}\n";
    std::string large;
    // Whole lines are added until the text is past the cap.
    for (std::uint64_t i = 1; large.size() <= kCap; ++i) large += summary_line(i, 200);
    struct Case {
        const char* name;
        std::function<void(TempDir&, const std::string& path)> plant;
        std::string reason;
        std::size_t loaded;
    } cases[] = {
        {"link", [](TempDir& d, const std::string& p) { fs::create_symlink(d.write("elsewhere", summary_line(1, 2)), p); },
         "is a symbolic link, not read", 0},
        {"FIFO", [](TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file, not read", 0},
        {"folder", [](TempDir& d, const std::string&) { d.write("s/summaries.jsonl/inside", "x"); },
         "is not a regular file, not read", 0},
        {"larger than the cap", [&](TempDir& d, const std::string&) { d.write("s/summaries.jsonl", large); },
         "is larger than 4 KiB, not read", 0},
        {"more lines than a save writes", [&](TempDir& d, const std::string&) { d.write("s/summaries.jsonl", tiny); },
         "holds more lines than a file of 4 KiB written by the daemon (32), not read", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("s/summaries.jsonl");
        fs::create_directories(dir.file("s"));
        // Plants the entry at the summary path before any tier is built.
        c.plant(dir, path);
        const auto type = fs::symlink_status(path).type();
        // Read before the tier starts, since the tier moves the entry aside.
        const std::string bytes = type == fs::file_type::regular ? testing::read_file(path) : "";
        std::string logs = capture_logs([&] {
            SummarizedStorage s(dir.file("s"), kCap);
            EXPECT_EQ(s.get_summary_count(), c.loaded);
        });
        EXPECT_NE(logs.find("[WARN] [SummarizedStorage] Summary file " + path), std::string::npos) << logs;
        // only_copy names the one kept copy beside the path, and the message must name the same.
        const std::string kept = testing::only_copy(path);
        EXPECT_NE(logs.find(c.reason + "; kept as " + kept + "\n"), std::string::npos) << logs;
        // The copy is the same kind of entry: a link stays a link and a FIFO stays a FIFO.
        EXPECT_EQ(fs::symlink_status(kept).type(), type);
        if (type == fs::file_type::regular) {
            EXPECT_EQ(testing::read_file(kept), bytes);
        }
        // The link's target keeps its line. In the other cases nothing named elsewhere exists, and
        // reading it gives empty text.
        EXPECT_EQ(testing::read_file(dir.file("elsewhere")), type == fs::file_type::symlink ? summary_line(1, 2) : "");
        // The second start reads the file the first one wrote at destruction, without a single log
        // line.
        logs = capture_logs([&] {
            SummarizedStorage again(dir.file("s"), kCap);
            EXPECT_EQ(again.get_summary_count(), c.loaded);
        });
        EXPECT_EQ(logs, "");
    }
}

// More summaries than the file may hold: the ones last seen longest ago are
// left out of it, and the next start reads the rest back whole.
TEST(SummarizedStorage, SaveLeavesOutTheLongestUnseenToFit) {
    TempDir dir;
    constexpr std::uint64_t kCap = 2048;
    // Ids 10 to 59 have two digits and last_seen 1010 to 1059 four, so every line has this length.
    const std::size_t line = summary_line(10, 1000).size();
    std::string logs = capture_logs([&] {
        SummarizedStorage s(dir.file("s"), kCap);
        for (std::uint64_t i = 10; i < 60; ++i) s.store_summary(EdgeSummary{i, 0.25f, 0.75f, 0.5f, 3, 100, 1000 + i});
    });
    const std::size_t kept = kCap / line;
    EXPECT_NE(logs.find("[WARN] [SummarizedStorage] Summaries would take more than 2 KiB: the " +
                        std::to_string(50 - kept) + " last seen longest ago were not saved"),
              std::string::npos)
        << logs;
    // The saved file stays within the cap.
    EXPECT_LE(testing::read_file(dir.file("s/summaries.jsonl")).size(), kCap);
    logs = capture_logs([&] {
        SummarizedStorage s(dir.file("s"), kCap);
        EXPECT_EQ(s.get_summary_count(), kept);
        EXPECT_EQ(s.get_summary(59).edge_id, 59u);
        // 59 - kept is the newest summary left out, since ids 60 - kept to 59 were saved.
        EXPECT_EQ(s.get_summary(59 - kept).edge_id, 0u);
    });
    EXPECT_EQ(logs.find("WARN"), std::string::npos) << logs;
}

// Memory running out while a tier reads its files: the summary file is kept
// aside with an ERROR and the tier starts empty; a segment that cannot be
// archived stays in the warm tier.
TEST(StorageTiers, AFileThatCannotBeHeldInMemoryIsKeptAndTheStartGoesOn) {
    TempDir dir;
    std::string many;
    // Over 100 KiB of summary lines.
    for (std::uint64_t i = 1; many.size() < 100 * 1024; ++i) many += summary_line(i, 200);
    const std::string path = dir.write("s/summaries.jsonl", many);
    std::string logs = capture_logs([&] {
        std::unique_ptr<SummarizedStorage> s;
        {
            // The tier is built while a FailingAllocations of 64 KiB is alive; the count is read
            // after it is gone.
            testing::FailingAllocations fail(64 * 1024);
            s = std::make_unique<SummarizedStorage>(dir.file("s"));
        }
        EXPECT_EQ(s->get_summary_count(), 0u);
    });
    EXPECT_NE(logs.find("[ERROR] [SummarizedStorage] Summary file " + path +
                        " could not be held in memory, not read; kept as " + testing::only_copy(path)),
              std::string::npos)
        << logs;
    // The kept copy has every byte of the file.
    EXPECT_EQ(testing::read_file(testing::only_copy(path)), many);

    WarmStorage warm(dir.file("warm"));
    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    // The same text as a plain warm segment for hour 3.
    const std::string segment = dir.write("warm/" + WarmStorage::segment_name(3), many);
    logs = capture_logs([&] {
        testing::FailingAllocations fail(64 * 1024);
        archive.append_segment(segment);
    });
    EXPECT_NE(logs.find("[ERROR] [ArchiveStorage] Archiving needs more memory than there is; warm segment preserved: " +
                        segment),
              std::string::npos)
        << logs;
    // Left byte for byte in the warm tier.
    EXPECT_EQ(testing::read_file(segment), many);
    EXPECT_EQ(archive.get_archived_segment_count(), 0u);
}

// A segment is never rewritten into one its readers refuse, nor over one they
// cannot read: the edges that would need it are not stored, with a WARN.
TEST(WarmStorage, SegmentsNeverOutgrowTheirReadersAndUnreadableOnesAreNotReplaced) {
    TempDir dir;
    constexpr std::size_t kCap = 1024;
    testing::ManualClock clock(10 * H);
    // A warm tier that reads back at most 1 KiB of edge lines per segment.
    WarmStorage warm(dir.file("warm"), clock, kCap);
    std::vector<CausalEdge> batch;
    // Twenty edges, all starting in hour 2.
    for (std::uint64_t i = 1; i <= 20; ++i) batch.push_back(edge(i, 2 * H + i, 2 * H + i + 1));
    std::string logs = capture_logs([&] { warm.append_edges(batch); });
    // fit is how many lines the size of the first one, each with its newline, 1 KiB holds; the
    // edges past it are not stored.
    const std::size_t fit = kCap / (format_edge_line(batch.front()).size() + 1);
    EXPECT_EQ(warm.get_edge_count(), fit);
    EXPECT_EQ(warm.read_edges(0, UINT64_MAX).size(), fit);
    EXPECT_LE(inflate_text(file_bytes(warm.segment_path(2))).size(), kCap);
    EXPECT_NE(logs.find("[WARN] [WarmStorage] Segment " + warm.segment_path(2) + " would grow past 1 KiB of edge lines, "
                        "more than is read back; " + std::to_string(20 - fit) + " edge(s) not stored since the last report"),
              std::string::npos)
        << logs;
    // Within the minute the next edge left out is counted, and reported once
    // the minute has passed: every edge left out reaches a line.
    logs = capture_logs([&] { warm.append_edge(edge(99, 2 * H + 99, 2 * H + 100)); });
    EXPECT_EQ(logs.find("not stored"), std::string::npos) << logs;
    EXPECT_EQ(warm.get_edge_count(), fit);
    clock.advance_ns(60ULL * 1'000'000'000ULL);
    logs = capture_logs([&] { warm.report_drops(); });
    EXPECT_NE(logs.find("; 1 edge(s) not stored since the last report"), std::string::npos) << logs;

    // Larger than any reader reads (sparse: no disk is used), in both tiers.
    const std::string oversized = warm.segment_path(5);
    // A one-byte file stretched past kMaxDecompressedBytes. No reader reads it, so it is neither
    // rewritten nor replaced.
    dir.write("warm/" + WarmStorage::segment_name(5), "x");
    fs::resize_file(oversized, kMaxDecompressedBytes + 1);
    logs = capture_logs([&] { warm.append_edge(edge(50, 5 * H, 5 * H + 1)); });
    // Its size is unchanged: the new edge was not written over it.
    EXPECT_EQ(fs::file_size(oversized), kMaxDecompressedBytes + 1);
    EXPECT_NE(logs.find("Segment " + oversized + " cannot be read; edges of its hour are not stored"), std::string::npos)
        << logs;

    ArchiveStorage archive(dir.file("archive"), &warm.lock());
    // The archive file for hour 2, also past the size any reader reads.
    const std::string archived = dir.write("archive/" + WarmStorage::segment_name(2) + ".zlib", "x");
    fs::resize_file(archived, kMaxDecompressedBytes + 1);
    logs = capture_logs([&] { archive.append_segment(warm.segment_path(2)); });
    EXPECT_NE(logs.find("[ERROR] [ArchiveStorage] Archive file " + archived + " cannot be read; warm segment preserved: " +
                        warm.segment_path(2)),
              std::string::npos)
        << logs;
    EXPECT_EQ(fs::file_size(archived), kMaxDecompressedBytes + 1);
    // The warm segment for hour 2 stays where it was.
    EXPECT_TRUE(fs::exists(warm.segment_path(2)));
}

}  // namespace
}  // namespace velmor::storage
