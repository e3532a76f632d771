// The snapshot file: exact layout, round trip, refusal of damaged files, the
// lists a load keeps, an allocation that fails during a load, the time budget
// and the crash-safe replacement of the previous file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "graph/snapshot_format.h"
#include "graph_fixture.h"
#include "support/failing_allocation.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using testing::kT0;
using testing::read_file;
namespace fmt = snapshot_format;

std::uint32_t u32_at(const std::string& s, std::size_t off) {
    return fmt::load_u32(reinterpret_cast<const unsigned char*>(s.data() + off));
}
std::uint64_t u64_at(const std::string& s, std::size_t off) {
    return fmt::load_u64(reinterpret_cast<const unsigned char*>(s.data() + off));
}
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Recomputes the body checksum after a deliberate change.
void fix_crc(std::string& file) {
    fmt::store_u32(reinterpret_cast<unsigned char*>(file.data()) + fmt::kOffBodyCrc,
                   fmt::crc32(file.data() + fmt::kHeaderSize, file.size() - fmt::kHeaderSize));
}
std::string file_from_body(const std::string& body, std::uint32_t version) {
    std::string file(fmt::kHeaderSize, '\0');
    auto* h = reinterpret_cast<unsigned char*>(file.data());
    fmt::store_u32(h + fmt::kOffMagic, fmt::kMagic);
    fmt::store_u32(h + fmt::kOffVersion, version);
    file += body;
    fix_crc(file);
    return file;
}

// A clock whose monotonic time jumps by a fixed step at every reading, so a
// serialisation appears to take exactly that long.
// Moves on by one step at every reading made by the test's own thread, so the
// snapshot sees exactly that much time pass; the decay thread's readings do not
// move it.
class SteppingClock final : public util::Clock {
public:
    explicit SteppingClock(std::uint64_t step) : step_(step) {}
    std::uint64_t now_ns() const override { return kT0; }
    std::uint64_t monotonic_ns() const override {
        if (std::this_thread::get_id() != owner_) return mono_.load();
        return mono_.fetch_add(step_) + step_;
    }

private:
    std::uint64_t step_;
    std::thread::id owner_ = std::this_thread::get_id();
    mutable std::atomic<std::uint64_t> mono_{0};
};

class SnapshotTest : public ::testing::Test, public testing::GraphFixture {
protected:
    testing::TempDir dir;
    std::string path = dir.file("velmor.snapshot");

    std::unique_ptr<TemporalGraph> fresh() {
        return std::make_unique<TemporalGraph>(3600, 0.0f, clock, std::chrono::milliseconds(1));
    }
    // A graph with one of every kind of content.
    void populate() {
        Entity& a = g().get_or_create_entity(100, "editor", kT0);
        a.attributes["bundle"] = "com.example.editor";
        a.attributes["team"] = "x";
        a.state_history.push_back({kT0 + 1, "state", "idle", "busy"});
        a.reserved = 0;
        a.type = EntityKind::LOCK;
        std::uint64_t b = entity(200, "compiler", kT0 + 1);
        g().entities.at(b).death_ts = kT0 + 900;
        g().entities.at(b).confidence = 0.25f;

        std::uint64_t e1 = add(a.id, b, EdgeType::FEEDS, 77, kT0 + 10);
        g().close_edge_by_entities(a.id, b, EdgeType::FEEDS, 77, kT0 + 20);
        CausalEdge& stored = g().edges.at(e1);
        stored.confidence_history.push_back({kT0 + 15, 1.0f, 0.9f, "time_decay"});
        stored.confidence = 0.9f;
        stored.touch_count = 12;
        stored.evidence_grade = EvidenceGrade::L4;
        stored.source_backend = "live-darwin";
        stored.unclaimed = true;
        std::uint64_t e2 = add(a.id, b, EdgeType::FEEDS, 77, kT0 + 30);  // recurring, open
        g().edges.at(e2).evidence_grade = EvidenceGrade::L2;
        g().edges.at(e2).source_backend = "darwin-fd";
        g().edges.at(e2).attributed_claim_id = "claim-7f3a";
        std::uint64_t e3 = add(b, a.id, EdgeType::SPAWNS, 0, kT0 + 40);
        g().edges.at(e3).evidence_grade = EvidenceGrade::L1;  // inferred: no backend
    }
};

TEST_F(SnapshotTest, EmptyGraphIsExactly72Bytes) {
    ASSERT_TRUE(g().snapshot(path));
    std::string file = read_file(path);
    ASSERT_EQ(file.size(), 72u);
    EXPECT_EQ(file.substr(0, 4), std::string("\x53\x47\x52\x56", 4));
    EXPECT_EQ(u32_at(file, 4), 2u);
    EXPECT_EQ(u64_at(file, 8), clock.now_ns());
    EXPECT_EQ(u64_at(file, 16), 0u);
    EXPECT_EQ(u32_at(file, 32), fmt::crc32(file.data() + 56, 16));
    EXPECT_EQ(file.substr(36), std::string(36, '\0'));  // reserved tail and two zero counts

    auto other = fresh();
    other->get_or_create_entity(5, "x", kT0);
    ASSERT_TRUE(other->load_snapshot(path));
    EXPECT_TRUE(other->entities.empty());
    EXPECT_EQ(other->next_edge_id, 1u);
}

TEST_F(SnapshotTest, PopulatedGraphRoundTripsFieldByField) {
    populate();
    ASSERT_TRUE(g().snapshot(path));
    clock.advance_ns(1000);
    auto loaded = fresh();
    ASSERT_TRUE(loaded->load_snapshot(path));

    ASSERT_EQ(loaded->entities.size(), g().entities.size());
    for (const auto& [id, want] : g().entities) {
        const Entity& got = loaded->entities.at(id);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.pid, want.pid);
        EXPECT_EQ(got.reserved, want.reserved);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.birth_ts, want.birth_ts);
        EXPECT_EQ(got.death_ts, want.death_ts);
        EXPECT_EQ(got.edge_count, want.edge_count);
        EXPECT_EQ(got.last_seen_ts, want.last_seen_ts);
        EXPECT_FLOAT_EQ(got.confidence, want.confidence);
        EXPECT_EQ(got.attributes, want.attributes);
        EXPECT_EQ(got.state_history, want.state_history);
        EXPECT_EQ(got.confidence_updated_ns, clock.now_ns());
    }
    ASSERT_EQ(loaded->edges.size(), g().edges.size());
    for (const auto& [id, want] : g().edges) {
        const CausalEdge& got = loaded->edges.at(id);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.src_id, want.src_id);
        EXPECT_EQ(got.dst_id, want.dst_id);
        EXPECT_EQ(got.start_ts, want.start_ts);
        EXPECT_EQ(got.end_ts, want.end_ts);
        EXPECT_EQ(got.metadata, want.metadata);
        EXPECT_EQ(got.occurrence_count, want.occurrence_count);
        EXPECT_FLOAT_EQ(got.confidence, want.confidence);
        EXPECT_FLOAT_EQ(got.decay_rate, want.decay_rate);
        EXPECT_EQ(got.touch_count.load(), want.touch_count.load());
        EXPECT_EQ(got.confidence_history, want.confidence_history);
        EXPECT_EQ(got.occurrences, want.occurrences);
        // What the edge was comes back as it was written.
        EXPECT_EQ(got.evidence_grade, want.evidence_grade);
        EXPECT_EQ(got.source_backend, want.source_backend);
        EXPECT_EQ(got.unclaimed, want.unclaimed);
        EXPECT_EQ(got.attributed_claim_id, want.attributed_claim_id);
    }
    EXPECT_EQ(loaded->next_edge_id, 4u);
    // Indexes were rebuilt: the open edge can be closed, lookups work.
    EXPECT_EQ(loaded->open_edge_start.size(), 1u);
    EXPECT_EQ(loaded->find_by_pid(100)->name, "editor");
    EXPECT_EQ(loaded->find_by_name("compiler")->pid, 200u);
}

// Little-endian pieces appended by hand, independent of the writer under test.
struct Bytes {
    std::string out;
    template <class T>
    Bytes& le(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& f32(float v) { return le(std::bit_cast<std::uint32_t>(v)); }
    Bytes& str(const std::string& s) {
        le(static_cast<std::uint16_t>(s.size()));
        out += s;
        return *this;
    }
};

// A version 2 body of no entities and one well-formed edge with that id.
std::string one_edge_body(std::uint64_t id) {
    Bytes b;
    b.le(std::uint64_t{0}).le(std::uint64_t{1}).le(id);
    for (std::uint64_t v = 1; v <= 6; ++v) b.le(v);  // src, dst, start, end, key, occurrences
    b.le(static_cast<std::uint8_t>(1)).f32(1.0f).f32(0.0f);  // FEEDS, confidence, decay rate
    b.le(std::uint64_t{0}).le(std::uint32_t{0}).le(std::uint32_t{0});  // touches, history, periods
    return b.out;
}

TEST_F(SnapshotTest, BodyIsPackedFieldByFieldInRecordOrder) {
    Entity& a = g().get_or_create_entity(0x010203, "ab", kT0);
    a.attributes["k"] = "v";
    a.state_history.push_back({7, "s", "o", "n"});
    const std::uint64_t a_id = a.id;
    const std::uint64_t b_id = entity(9, "", kT0 + 1);
    const std::uint64_t e_id = add(a_id, b_id, EdgeType::CONTENDS, 0xAABB, kT0 + 2, 0.5f);
    CausalEdge& e = g().edges.at(e_id);
    e.confidence_history.push_back({11, 0.5f, 0.25f, "r"});
    e.touch_count = 3;
    e.evidence_grade = EvidenceGrade::L2;
    e.source_backend = "darwin-fd";
    e.unclaimed = true;
    e.attributed_claim_id = "c-1";
    // Entities are written in the map's order, so either order of the two is valid.
    ASSERT_TRUE(g().snapshot(path));
    const std::string body = read_file(path).substr(fmt::kHeaderSize);

    auto entity_bytes = [&](const Entity& x) {
        Bytes b;
        b.le(x.id).le(static_cast<std::uint8_t>(x.type)).le(x.pid).le(x.reserved).str(x.name);
        b.le(x.birth_ts).le(x.death_ts).le(x.edge_count).le(x.last_seen_ts).f32(x.confidence);
        b.le(static_cast<std::uint32_t>(x.attributes.size()));
        for (const auto& [k, v] : x.attributes) b.str(k).str(v);
        b.le(static_cast<std::uint32_t>(x.state_history.size()));
        for (const auto& s : x.state_history) b.le(s.timestamp_ns).str(s.key).str(s.old_value).str(s.new_value);
        return b.out;
    };
    const std::string ea = entity_bytes(g().entities.at(a_id)), eb = entity_bytes(g().entities.at(b_id));
    Bytes edge;
    edge.le(e_id).le(a_id).le(b_id).le(kT0 + 2).le(std::uint64_t{0}).le(std::uint64_t{0xAABB}).le(std::uint64_t{1});
    edge.le(static_cast<std::uint8_t>(3)).f32(0.5f).f32(0.01f).le(std::uint64_t{3});
    edge.le(std::uint32_t{1}).le(std::uint64_t{11}).f32(0.5f).f32(0.25f).str("r");
    edge.le(std::uint32_t{1}).le(kT0 + 2).le(std::uint64_t{0});

    // Then the edge section: tag, edge count, the backend names, and per edge
    // grade, flags (unclaimed, a claim follows), backend index, claim.
    Bytes section;
    section.le(std::uint32_t{0x54474445}).le(std::uint64_t{1}).le(std::uint16_t{1}).str("darwin-fd");
    section.le(static_cast<std::uint8_t>(2)).le(static_cast<std::uint8_t>(3)).le(static_cast<std::uint8_t>(0)).str("c-1");

    const std::string count2 = Bytes().le(std::uint64_t{2}).out, count1 = Bytes().le(std::uint64_t{1}).out;
    const std::string want_ab = count2 + ea + eb + count1 + edge.out + section.out;
    const std::string want_ba = count2 + eb + ea + count1 + edge.out + section.out;
    const std::string file = read_file(path);
    EXPECT_EQ(u64_at(file, fmt::kOffBodySize), want_ab.size());
    EXPECT_EQ(u64_at(file, fmt::kOffEntityCount), 2u);
    EXPECT_EQ(u64_at(file, fmt::kOffEdgeCount), 1u);
    EXPECT_TRUE(body == want_ab || body == want_ba) << "body of " << body.size() << " bytes, want " << want_ab.size();
    EXPECT_EQ(ea.size(), 8 + 1 + 4 + 8 + 4 + 32 + 4 + 4 + 6 + 4 + 8 + 9u);
}

TEST_F(SnapshotTest, WalPositionIsRecordedAndReturned) {
    ASSERT_TRUE(g().snapshot(path, 123456789));
    EXPECT_EQ(u64_at(read_file(path), fmt::kOffWalPosition), 123456789u);
    auto loaded = fresh();
    std::uint64_t pos = 0;
    ASSERT_TRUE(loaded->load_snapshot(path, &pos));
    EXPECT_EQ(pos, 123456789u);
    EXPECT_EQ(loaded->last_loaded_wal_position(), 123456789u);

    // Asked while the graph is held shared, so no writer can log in between.
    bool writer_kept_out = false;
    ASSERT_TRUE(g().snapshot(path, [&] {
        writer_kept_out = !g().mutex.try_lock();
        return std::uint64_t{77};
    }));
    EXPECT_TRUE(writer_kept_out);
    ASSERT_TRUE(loaded->load_snapshot(path, &pos));
    EXPECT_EQ(pos, 77u);

    // A file from a writer that left the field zero reads as "no log covered".
    write_bytes(path, file_from_body(std::string(16, '\0'), 2));
    ASSERT_TRUE(loaded->load_snapshot(path, &pos));
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(loaded->last_loaded_wal_position(), 0u);
}

// The seal is made from exactly the bytes that are installed, and is on disk
// before them; a file the check refuses changes nothing.
TEST_F(SnapshotTest, SealSeesTheWholeFileBeforeItIsInstalledAndCheckMayRefuse) {
    populate();
    ASSERT_TRUE(g().snapshot(path, 5));
    const std::string old_file = read_file(path);
    entity(300, "another", kT0 + 50);
    std::string sealed;
    bool old_still_there = false;
    ASSERT_TRUE(g().snapshot(path, [] { return std::uint64_t{9}; }, TemporalGraph::kNoSnapshotBudget,
                             [&](const std::string& file) {
                                 sealed = file;
                                 old_still_there = read_file(path) == old_file;
                                 return true;
                             }));
    EXPECT_TRUE(old_still_there);
    EXPECT_EQ(sealed, read_file(path));
    EXPECT_EQ(u64_at(sealed, fmt::kOffWalPosition), 9u) << "the header is part of what is sealed";

    EXPECT_FALSE(g().snapshot(path, [] { return std::uint64_t{10}; }, TemporalGraph::kNoSnapshotBudget,
                              [](const std::string&) { return false; }));
    EXPECT_EQ(read_file(path), sealed) << "an unsealed file never replaces the sealed one";

    // The check is given every byte, in order, and the header before a record is read.
    struct Recorder final : TemporalGraph::SnapshotCheck {
        bool verdict = false;
        std::string seen, header;
        void update(const unsigned char* data, std::size_t size) override {
            seen.append(reinterpret_cast<const char*>(data), size);
        }
        bool accept(const unsigned char* h, std::string& why) override {
            header.assign(reinterpret_cast<const char*>(h), fmt::kHeaderSize);
            if (!verdict) why = "refused by the test";
            return verdict;
        }
    };
    auto loaded = fresh();
    Recorder refuse;
    std::string why;
    EXPECT_FALSE(loaded->load_snapshot(path, nullptr, &refuse, &why));
    EXPECT_EQ(refuse.seen, sealed);
    EXPECT_EQ(refuse.header, sealed.substr(0, fmt::kHeaderSize));
    EXPECT_EQ(why, "refused by the test");
    EXPECT_TRUE(loaded->entities.empty()) << "nothing of a refused file is loaded";
    Recorder accept;
    accept.verdict = true;
    EXPECT_TRUE(loaded->load_snapshot(path, nullptr, &accept));
    EXPECT_EQ(loaded->entities.size(), g().entities.size());
}

TEST_F(SnapshotTest, DamagedFilesAreRefusedAndGraphUnchanged) {
    populate();
    ASSERT_TRUE(g().snapshot(path));
    const std::string good = read_file(path);

    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    std::string version3 = good;
    fmt::store_u32(reinterpret_cast<unsigned char*>(version3.data()) + 4, 3);
    std::string body_byte = good;
    body_byte[good.size() - 3] ^= 0x01;
    std::string truncated = good.substr(0, good.size() - 5);
    fmt::store_u64(reinterpret_cast<unsigned char*>(truncated.data()) + fmt::kOffBodySize, 0);
    fix_crc(truncated);  // checksum fine, no size noted: records run past the end
    std::string huge_count = file_from_body(std::string("\xff\xff\xff\xff\xff\xff\xff\x00", 8) + std::string(8, '\0'), 2);
    // A well-formed edge whose id would make the next one wrap to 0, or is 0:
    // new edges would then overwrite loaded ones.
    auto one_edge = [](std::uint64_t id) { return file_from_body(one_edge_body(id), 2); };
    {
        // As an older writer left it (no sizes noted, no edge section): the defaults.
        auto old_style = fresh();
        ASSERT_TRUE(old_style->load_snapshot((write_bytes(path, one_edge(5)), path))) << "the crafted file is well formed";
        EXPECT_EQ(old_style->edges.at(5).evidence_grade, EvidenceGrade::L3);
        EXPECT_TRUE(old_style->edges.at(5).source_backend.empty());
        EXPECT_FALSE(old_style->edges.at(5).unclaimed);
        EXPECT_TRUE(old_style->edges.at(5).attributed_claim_id.empty());
    }
    // The header notes the body's size and counts: each is checked before the body is read.
    auto with_header = [&](std::size_t offset, std::uint64_t value) {
        std::string f = good;
        fmt::store_u64(reinterpret_cast<unsigned char*>(f.data()) + offset, value);
        return f;
    };
    std::string cut_new = good.substr(0, good.size() - 5);  // no checksum fix needed: the size says it
    // The edge section claims one edge more than the body holds.
    std::string section_count = good;
    const std::size_t section = good.rfind(std::string("\x45\x44\x47\x54", 4));
    ASSERT_NE(section, std::string::npos);
    fmt::store_u64(reinterpret_cast<unsigned char*>(section_count.data()) + section + 4, 4);
    fix_crc(section_count);
    // Its table, and the first entry after it: an index past the table, flags
    // no writer sets, more names than an index byte can refer to.
    const std::uint16_t named = static_cast<std::uint16_t>(u32_at(good, section + 12) & 0xFFFF);
    std::size_t entry = section + 14;
    for (std::uint16_t i = 0; i < named; ++i) entry += 2 + (u32_at(good, entry) & 0xFFFF);
    auto changed = [&](std::size_t at, std::uint8_t byte) {
        std::string f = good;
        f[at] = static_cast<char>(byte);
        fix_crc(f);
        return f;
    };
    ASSERT_EQ(named, 3u) << "two backends and the inferred edge's none";
    std::string section_cut = good.substr(0, good.size() - 1);
    fmt::store_u64(reinterpret_cast<unsigned char*>(section_cut.data()) + fmt::kOffBodySize,
                   section_cut.size() - fmt::kHeaderSize);
    fix_crc(section_cut);
    const Case cases[] = {
        {"short", good.substr(0, 55), "it is shorter than the 56-byte header (55 bytes)"},
        {"magic", bad_magic, "it does not start with the snapshot magic"},
        {"version", version3, "its version 3 is not one this daemon reads (1 or 2)"},
        {"crc", body_byte, "its body does not match its checksum"},
        {"truncated, older writer", truncated, "it is truncated: the edge section's entry 2 runs past the end of its body"},
        {"truncated", cut_new, "it is truncated: its header notes a body of"},
        {"entity count", huge_count, "its entity count 72057594037927935 is more than a body of 16 bytes can hold"},
        {"no body", good.substr(0, 56), "it is truncated: its header notes a body of"},
        {"edge id 0", one_edge(0), "edge record 1 has the id 0, which no edge can have"},
        {"edge id 2^64-1", one_edge(UINT64_MAX), "edge record 1 has the id 18446744073709551615"},
        {"header counts", with_header(fmt::kOffEdgeCount, 1'000'000), "its header counts 2 entities and 1000000 edges"},
        {"header count differs", with_header(fmt::kOffEntityCount, 1), "its body holds 2 entities, its header counts 1"},
        {"section count", section_count, "its edge section describes 4 edges, its body holds 3"},
        {"section cut", section_cut, "it is truncated: the edge section's entry 3 runs past the end of its body"},
        {"backend index", changed(entry + 2, 3), "the edge section's entry 1 names backend 3 of a table of 3"},
        {"unknown flags", changed(entry + 1, 0x80), "the edge section's entry 1 has flags 128, which this daemon"},
        {"too many names", changed(section + 13, 0x01), "its edge section names 259 backends, more than the 256"},
        {"zeros", std::string(4096, '\0'), "it does not start with the snapshot magic"},
    };

    auto target = fresh();
    std::uint64_t keep = target->get_or_create_entity(9, "keep", kT0).id;
    for (const auto& c : cases) {
        write_bytes(path, c.bytes);
        std::string why;
        EXPECT_FALSE(target->load_snapshot(path, nullptr, nullptr, &why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(target->entities.size(), 1u) << c.name;
        EXPECT_EQ(target->find_by_pid(9)->id, keep) << c.name;
    }
    EXPECT_FALSE(target->load_snapshot(dir.file("missing")));
    const std::string fifo = dir.file("fifo.snapshot");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(target->load_snapshot(fifo)) << "refused at once, not waited on";
}

TEST_F(SnapshotTest, VersionOneFileLoadsWithZeroTouchesAndHistoryIsCut) {
    std::string body;
    fmt::BufWriter w(body);
    for (std::uint32_t pid : {1u, 2u}) {  // two entities
        if (pid == 1) w.u64(2);
        w.u64(pid);
        w.u8(0);
        w.u32(pid);
        w.u64(0);
        w.str("p" + std::to_string(pid));
        for (int i = 0; i < 4; ++i) w.u64(kT0);
        w.f32(1.5f);  // out of range: clamped
        w.u32(0);
        w.u32(0);
    }
    w.u64(1);  // one edge, without a touch count
    for (std::uint64_t v : std::initializer_list<std::uint64_t>{42, 1, 2, kT0, 0, 7, 3}) w.u64(v);
    w.u8(1);
    w.f32(0.5f);
    w.f32(0.01f);
    w.u32(40);
    for (std::uint32_t i = 0; i < 40; ++i) {
        w.u64(i);
        w.f32(1.0f);
        w.f32(0.5f);
        w.str("r" + std::to_string(i));
    }
    w.u32(0);
    write_bytes(path, file_from_body(body, 1));

    ASSERT_TRUE(g().load_snapshot(path));
    EXPECT_FLOAT_EQ(g().entities.at(1).confidence, 1.0f);
    const CausalEdge& e = g().edges.at(42);
    EXPECT_EQ(e.touch_count.load(), 0u);
    EXPECT_EQ(e.occurrence_count, 3u);
    ASSERT_EQ(e.confidence_history.size(), CausalEdge::kMaxConfidenceHistory);
    EXPECT_EQ(e.confidence_history.front().reason, "r8");
    EXPECT_EQ(e.confidence_history.back().reason, "r39");
    EXPECT_EQ(g().next_edge_id, 43u);
    EXPECT_EQ(g().open_edge_by_key.at({1, 2, EdgeType::FEEDS, 7}), 42u);
}

// The reader holds one buffer of the file at a time: records and long
// strings that straddle its refills come back whole, in a file many times its size.
TEST_F(SnapshotTest, FileLargerThanTheReadBufferRoundTrips) {
    std::vector<std::uint64_t> ids;
    for (std::uint32_t pid = 1; pid <= 40; ++pid) {
        // Names of 1 to 60,000 bytes: some cross the buffer's end.
        std::string name(1 + (pid * 7919u) % 60'000, static_cast<char>('a' + pid % 26));
        ids.push_back(entity(pid, name, kT0 + pid));
    }
    for (std::uint64_t i = 0; i < 30'000; ++i) {
        const std::uint64_t id = add(ids[i % 40], ids[(i + 1) % 40], static_cast<EdgeType>(i % 4), i, kT0 + i);
        CausalEdge& e = g().edges.at(id);
        e.source_backend = i % 3 == 0 ? "darwin" : "darwin-fd";
        e.evidence_grade = static_cast<EvidenceGrade>(i % 5);
        e.unclaimed = i % 7 == 0;
        if (i % 11 == 0) e.attributed_claim_id = "claim-" + std::to_string(i);
    }
    ASSERT_TRUE(g().snapshot(path));
    ASSERT_GT(std::filesystem::file_size(path), 3u << 20);
    auto loaded = fresh();
    ASSERT_TRUE(loaded->load_snapshot(path));
    ASSERT_EQ(loaded->entities.size(), g().entities.size());
    for (const auto& [id, want] : g().entities) EXPECT_EQ(loaded->entities.at(id).name, want.name);
    ASSERT_EQ(loaded->edges.size(), g().edges.size());
    for (const auto& [id, want] : g().edges) {
        const CausalEdge& got = loaded->edges.at(id);
        ASSERT_EQ(got.start_ts, want.start_ts) << id;
        ASSERT_EQ(got.evidence_grade, want.evidence_grade) << id;
        ASSERT_EQ(got.source_backend, want.source_backend) << id;
        ASSERT_EQ(got.unclaimed, want.unclaimed) << id;
        ASSERT_EQ(got.attributed_claim_id, want.attributed_claim_id) << id;
    }
}

// Past the names an entry's index byte can refer to, a backend is written
// with its edge; names already in the table are still referred to.
TEST_F(SnapshotTest, BackendsPastTheTableAreWrittenWithTheirEdge) {
    const std::uint64_t a = entity(1, "a"), b = entity(2, "b");
    for (std::uint64_t i = 0; i < 900; ++i) {
        CausalEdge& e = g().edges.at(add(a, b, static_cast<EdgeType>(i % 4), i, kT0 + i));
        e.source_backend = i % 7 == 0 ? "" : "backend-" + std::to_string(i % 300);
        e.evidence_grade = static_cast<EvidenceGrade>(i % 5);
        e.unclaimed = i % 2 == 0;
        if (i % 3 == 0) e.attributed_claim_id = "claim-" + std::to_string(i);
    }
    ASSERT_TRUE(g().snapshot(path));
    const std::string file = read_file(path);
    const std::size_t section = file.rfind(std::string("\x45\x44\x47\x54", 4));
    ASSERT_NE(section, std::string::npos);
    EXPECT_EQ(u32_at(file, section + 12) & 0xFFFF, fmt::kMaxBackendNames);
    auto loaded = fresh();
    ASSERT_TRUE(loaded->load_snapshot(path));
    ASSERT_EQ(loaded->edges.size(), g().edges.size());
    for (const auto& [id, want] : g().edges) {
        const CausalEdge& got = loaded->edges.at(id);
        ASSERT_EQ(got.evidence_grade, want.evidence_grade) << id;
        ASSERT_EQ(got.source_backend, want.source_backend) << id;
        ASSERT_EQ(got.unclaimed, want.unclaimed) << id;
        ASSERT_EQ(got.attributed_claim_id, want.attributed_claim_id) << id;
    }
}

// The edge section's first layout, each edge's backend and claim id in full
// (as this daemon wrote it before the table), loads with what it says.
TEST_F(SnapshotTest, EdgeSectionOfTheFirstLayoutStillLoads) {
    Bytes section;
    section.le(std::uint32_t{0x58474445}).le(std::uint64_t{1});
    section.le(static_cast<std::uint8_t>(4)).le(static_cast<std::uint8_t>(1)).str("darwin-esf").str("claim-9");
    const std::string body = one_edge_body(5) + section.out;
    std::string file = file_from_body(body, 2);
    auto* h = reinterpret_cast<unsigned char*>(file.data());
    fmt::store_u64(h + fmt::kOffBodySize, body.size());
    fmt::store_u64(h + fmt::kOffEdgeCount, 1);
    fix_crc(file);
    write_bytes(path, file);
    std::string why;
    ASSERT_TRUE(g().load_snapshot(path, nullptr, nullptr, &why)) << why;
    const CausalEdge& e = g().edges.at(5);
    EXPECT_EQ(e.evidence_grade, EvidenceGrade::L4);
    EXPECT_EQ(e.source_backend, "darwin-esf");
    EXPECT_TRUE(e.unclaimed);
    EXPECT_EQ(e.attributed_claim_id, "claim-9");
}

// ---- what a load keeps ----------------------------------------------------

// One entity and one edge whose every list has n entries: attribute keys
// "k<i>" in descending order then a repeat of the first and of the last key,
// state changes and confidence entries stamped i, periods (i, i + 1).
std::string lists_body(std::uint32_t n) {
    Bytes b;
    b.le(std::uint64_t{1});
    b.le(std::uint64_t{10}).le(static_cast<std::uint8_t>(0)).le(std::uint32_t{10}).le(std::uint64_t{0}).str("e");
    b.le(kT0).le(std::uint64_t{0}).le(std::uint64_t{0}).le(kT0).f32(1.0f);
    const std::uint32_t repeats = n == 0 ? 0 : 2;
    b.le(n + repeats);
    for (std::uint32_t i = n; i-- > 0;) b.str("k" + std::to_string(100 + i)).str("v" + std::to_string(i));
    if (n > 0) b.str("k" + std::to_string(100 + n - 1)).str("again").str("k100").str("again");
    b.le(n);
    for (std::uint32_t i = 0; i < n; ++i)
        b.le(std::uint64_t{i}).str("key").str("old" + std::to_string(i)).str("new" + std::to_string(i));
    b.le(std::uint64_t{1});
    b.le(std::uint64_t{5}).le(std::uint64_t{10}).le(std::uint64_t{10}).le(kT0).le(kT0 + 1);
    b.le(std::uint64_t{0}).le(std::uint64_t{1}).le(static_cast<std::uint8_t>(1)).f32(1.0f).f32(0.01f);
    b.le(std::uint64_t{0}).le(n);
    for (std::uint32_t i = 0; i < n; ++i) b.le(std::uint64_t{i}).f32(1.0f).f32(0.5f).str("r" + std::to_string(i));
    b.le(n);
    for (std::uint32_t i = 0; i < n; ++i) b.le(std::uint64_t{i}).le(std::uint64_t{i + 1});
    return b.out;
}

// Every list keeps at most 16 entries: the first distinct attribute keys
// (a repeated key still takes its later value), the newest state changes and
// periods; an edge's confidence changes keep the newest 32, as the live graph
// does. What lies past them is read and left.
// What is kept is what the writer writes, so it comes back whole.
TEST_F(SnapshotTest, ListsPastTheirCapsKeepTheirNewestAndComeBackAsKept) {
    for (std::uint32_t n : {0u, 1u, 16u, 17u, 40u, 100'000u}) {
        SCOPED_TRACE("lists of " + std::to_string(n));
        write_bytes(path, file_from_body(lists_body(n), 2));
        auto loaded = fresh();
        std::string why;
        ASSERT_TRUE(loaded->load_snapshot(path, nullptr, nullptr, &why)) << why;
        const std::uint32_t kept = std::min(n, 16u);
        const std::uint32_t first = n - kept;  // of the entries kept in order of time

        const Entity& e = loaded->entities.at(10);
        ASSERT_EQ(e.attributes.size(), kept);
        for (std::uint32_t i = n; i-- > n - kept;) {
            const std::string key = "k" + std::to_string(100 + i);
            ASSERT_EQ(e.attributes.count(key), 1u) << key;
            const bool repeated = i == n - 1 || (i == 0 && n <= 16);
            EXPECT_EQ(e.attributes.at(key), repeated ? "again" : "v" + std::to_string(i)) << key;
        }
        if (n > kept) {
            EXPECT_EQ(e.attributes.count("k100"), 0u) << "a key met again past the cap stays out";
        }
        ASSERT_EQ(e.state_history.size(), kept);
        const CausalEdge& edge = loaded->edges.at(5);
        const auto changes_kept = static_cast<std::uint32_t>(std::min<std::size_t>(n, CausalEdge::kMaxConfidenceHistory));
        ASSERT_EQ(edge.confidence_history.size(), changes_kept);
        ASSERT_EQ(edge.occurrences.size(), kept);
        for (std::uint32_t i = 0; i < kept; ++i) {
            EXPECT_EQ(e.state_history[i], (EntityStateChange{first + i, "key", "old" + std::to_string(first + i),
                                                             "new" + std::to_string(first + i)}));
            EXPECT_EQ(edge.occurrences[i], OccurrencePeriod(first + i, first + i + 1));
        }
        for (std::uint32_t i = 0; i < changes_kept; ++i)
            EXPECT_EQ(edge.confidence_history[i].reason, "r" + std::to_string(n - changes_kept + i));

        ASSERT_TRUE(loaded->snapshot(path));
        auto again = fresh();
        ASSERT_TRUE(again->load_snapshot(path));
        EXPECT_EQ(again->entities.at(10).attributes, e.attributes);
        EXPECT_EQ(again->entities.at(10).state_history, e.state_history);
        EXPECT_EQ(again->edges.at(5).confidence_history, edge.confidence_history);
        EXPECT_EQ(again->edges.at(5).occurrences, edge.occurrences);
    }

    // Lists longer than the caps in memory are written as their reader keeps them.
    Entity& e = g().get_or_create_entity(7, "held", kT0);
    for (std::uint32_t i = 0; i < 20; ++i) {
        e.attributes["a" + std::to_string(10 + i)] = "x";
        e.state_history.push_back({i, "k", "o", "n"});
    }
    const std::uint64_t edge = add(e.id, e.id, EdgeType::FEEDS, 1, kT0);
    for (std::uint64_t i = 1; i < 20; ++i) g().edges.at(edge).occurrences.emplace_back(kT0 + i, kT0 + i + 1);
    for (std::uint64_t i = 0; i < 40; ++i)
        g().edges.at(edge).confidence_history.push_back({i, 1.0f, 0.5f, "c" + std::to_string(i)});
    ASSERT_TRUE(g().snapshot(path));
    auto loaded = fresh();
    ASSERT_TRUE(loaded->load_snapshot(path));
    const Entity& got = loaded->entities.at(e.id);
    ASSERT_EQ(got.attributes.size(), 16u);
    EXPECT_EQ(got.attributes.begin()->first, "a10");
    EXPECT_EQ(got.attributes.rbegin()->first, "a25");
    EXPECT_EQ(got.state_history,
              std::vector<EntityStateChange>(e.state_history.begin() + 4, e.state_history.end()));
    EXPECT_EQ(loaded->edges.at(edge).occurrences,
              std::vector<OccurrencePeriod>(g().edges.at(edge).occurrences.begin() + 4,
                                            g().edges.at(edge).occurrences.end()));
    const auto& changes = g().edges.at(edge).confidence_history;
    EXPECT_EQ(loaded->edges.at(edge).confidence_history,
              std::vector<ConfidenceChange>(changes.end() - CausalEdge::kMaxConfidenceHistory, changes.end()));
}

// The evidence grade is one of L0 to L4 in either layout of the edge section,
// and the first layout's flags hold only "unclaimed": any other byte there is
// damage, refused like any other.
TEST_F(SnapshotTest, AGradePastL4OrAnUnknownFlagIsRefusedInEitherSectionLayout) {
    struct Case {
        const char* name;
        bool table;  // the current layout; else the first
        std::uint8_t grade, flags;
        const char* why;  // null: loads with that grade
    } cases[] = {
        {"table, L4", true, 4, 0, nullptr},
        {"table, grade 5", true, 5, 0, "the edge section's entry 1 has the evidence grade 5, which is none of L0 to L4"},
        {"table, grade 200", true, 200, 1, "the edge section's entry 1 has the evidence grade 200"},
        {"first layout, L0", false, 0, 1, nullptr},
        {"first layout, grade 200", false, 200, 0, "the edge section's entry 1 has the evidence grade 200"},
        {"first layout, grade 255", false, 255, 1, "the edge section's entry 1 has the evidence grade 255"},
        {"first layout, flag 2", false, 2, 2, "the edge section's entry 1 has flags 2, which this daemon does not know"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes section;
        if (c.table) {
            section.le(std::uint32_t{0x54474445}).le(std::uint64_t{1}).le(std::uint16_t{1}).str("darwin");
            section.le(c.grade).le(c.flags).le(static_cast<std::uint8_t>(0));
        } else {
            section.le(std::uint32_t{0x58474445}).le(std::uint64_t{1});
            section.le(c.grade).le(c.flags).str("darwin").str("");
        }
        write_bytes(path, file_from_body(one_edge_body(5) + section.out, 2));
        auto target = fresh();
        const std::uint64_t keep = target->get_or_create_entity(9, "keep", kT0).id;
        std::string why;
        const bool loaded = target->load_snapshot(path, nullptr, nullptr, &why);
        if (c.why == nullptr) {
            ASSERT_TRUE(loaded) << why;
            EXPECT_EQ(target->edges.at(5).evidence_grade, static_cast<EvidenceGrade>(c.grade));
            EXPECT_EQ(target->edges.at(5).unclaimed, (c.flags & 1) != 0);
            continue;
        }
        EXPECT_FALSE(loaded);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(target->entities.size(), 1u);
        EXPECT_EQ(target->find_by_pid(9)->id, keep);
        EXPECT_TRUE(target->edges.empty());
    }
}

// ---- an allocation that fails ---------------------------------------------

// Fails the n-th allocation this thread makes from here (0 the next one),
// once; never again after it is left.
class FailingAllocation {
public:
    explicit FailingAllocation(long n) : fail_(0, n + 1) {}

private:
    testing::FailingAllocations fail_;
};

// Wherever a load runs out of memory (reading the entities, the edges, their
// section, or rebuilding the indexes with the new graph in place), the file
// is refused with the reason, what was built is let go, and the graph is
// whole as it was before: its lookups, its open edges and its next edge id.
TEST_F(SnapshotTest, AnAllocationFailingAnywhereInALoadRefusesTheFileAndKeepsTheGraph) {
    populate();
    for (std::uint32_t pid = 1000; pid < 1040; ++pid) {
        const std::uint64_t a = entity(pid, "p" + std::to_string(pid), kT0 + pid);
        g().entities.at(a).state_history.push_back({pid, "k", "o", "n"});
        add(a, a, EdgeType::FEEDS, pid, kT0 + pid);
        g().edges.at(add(a, a, EdgeType::SPAWNS, pid, kT0 + pid)).source_backend = "darwin";
    }
    ASSERT_TRUE(g().snapshot(path));

    // Each failure meets a graph of its own, built alike, so the allocations
    // of every load are counted the same.
    std::unique_ptr<TemporalGraph> target;
    std::uint64_t keep = 0, other = 0, open_id = 0;
    auto make_target = [&] {
        target = fresh();
        keep = target->get_or_create_entity(9, "keep", kT0).id;
        other = target->get_or_create_entity(10, "other", kT0).id;
        CausalEdge open = testing::make_edge(keep, other, EdgeType::BLOCKS, 3, kT0 + 5);
        target->add_edge(open);
        open_id = open.id;
    };
    auto expect_unchanged = [&](const std::string& where) {
        EXPECT_EQ(target->entities.size(), 2u) << where;
        EXPECT_EQ(target->edges.size(), 1u) << where;
        EXPECT_EQ(target->find_by_pid(9)->id, keep) << where;
        EXPECT_EQ(target->find_by_name("other")->id, other) << where;
        EXPECT_EQ(target->open_edge_by_key.at({keep, other, EdgeType::BLOCKS, 3}), open_id) << where;
        EXPECT_EQ(target->out_edges.at(keep), std::vector<std::uint64_t>{open_id}) << where;
        EXPECT_EQ(target->next_edge_id, open_id + 1) << where;
    };

    // How many allocations a whole load makes.
    make_target();
    const long before = testing::allocations_made_on_this_thread();
    ASSERT_TRUE(target->load_snapshot(path));
    const long total = testing::allocations_made_on_this_thread() - before;
    ASSERT_GT(total, 300);
    std::vector<long> points = {0, 1, 2, total - 1, total - 2, total - 10};
    for (long k = 1; k < 40; ++k) points.push_back(k * total / 40);
    int in_indexes = 0;
    for (long n : points) {
        const std::string where = "allocation " + std::to_string(n) + " of " + std::to_string(total);
        make_target();
        std::string why;
        bool loaded = false;
        {
            FailingAllocation fail(n);
            loaded = target->load_snapshot(path, nullptr, nullptr, &why);
        }
        ASSERT_FALSE(loaded) << where << " was not made, or its failure was not noticed";
        EXPECT_NE(why.find("it needs more memory than the daemon could get (an allocation failed while "),
                  std::string::npos)
            << where << ": " << why;
        in_indexes += why.find("indexing what it holds") != std::string::npos ? 1 : 0;
        expect_unchanged(where);
        // A second failure on the graph put back, then a load that succeeds.
        {
            FailingAllocation fail(n / 2);
            EXPECT_FALSE(target->load_snapshot(path)) << where;
        }
        expect_unchanged(where + ", again");
    }
    EXPECT_GT(in_indexes, 0) << "a failure with the new graph in place is among those tried";

    ASSERT_TRUE(target->load_snapshot(path)) << "nothing of the failures stays behind";
    EXPECT_EQ(target->entities.size(), g().entities.size());
    EXPECT_EQ(target->edges.size(), g().edges.size());
}

TEST_F(SnapshotTest, OverlongNameIsCutToTheLongestWholePrefix) {
    std::string name(70'000, 'a');
    name[65'534] = '\xc3';  // a two-byte character straddling the limit
    name[65'535] = '\xa9';
    entity(1, name);
    ASSERT_TRUE(g().snapshot(path));
    auto loaded = fresh();
    ASSERT_TRUE(loaded->load_snapshot(path));
    const std::string& got = loaded->entities.begin()->second.name;
    EXPECT_EQ(got.size(), 65'534u);
    EXPECT_EQ(got, name.substr(0, 65'534));
}

TEST_F(SnapshotTest, SlowSerialisationIsThrownAwayAndOldFileStays) {
    ASSERT_TRUE(g().snapshot(path, 1));
    const std::string old_file = read_file(path);

    SteppingClock at_budget(TemporalGraph::kSnapshotBudgetNs);
    TemporalGraph ok_graph(60, 0.0f, at_budget, std::chrono::milliseconds(1));
    EXPECT_TRUE(ok_graph.snapshot(dir.file("other")));

    SteppingClock too_slow(TemporalGraph::kSnapshotBudgetNs + 1);
    TemporalGraph slow_graph(60, 0.0f, too_slow, std::chrono::milliseconds(1));
    slow_graph.get_or_create_entity(1, "x", kT0);
    EXPECT_FALSE(slow_graph.snapshot(path, 2));
    EXPECT_EQ(read_file(path), old_file);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Where the caller lifts the budget (no writer runs), the same slow graph is saved.
    ASSERT_TRUE(slow_graph.snapshot(path, [] { return std::uint64_t{3}; }, TemporalGraph::kNoSnapshotBudget));
    auto loaded = fresh();
    std::uint64_t position = 0;
    ASSERT_TRUE(loaded->load_snapshot(path, &position));
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(loaded->entities.size(), 1u);
}

TEST_F(SnapshotTest, WaitingForTheLockCountsAgainstTheBudget) {
    testing::ManualClock clock;
    TemporalGraph graph(60, 0.0f, clock, std::chrono::milliseconds(1));
    graph.get_or_create_entity(1, "x", kT0);
    std::unique_lock writer(graph.mutex);
    bool written = true;
    std::thread snapshotter([&] { written = graph.snapshot(path, 7); });
    // Let the snapshot start its clock and queue for the lock, then let more than
    // the budget pass before the writer lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock.advance_ns(TemporalGraph::kSnapshotBudgetNs + 1);
    writer.unlock();
    snapshotter.join();
    EXPECT_FALSE(written);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SnapshotTest, TemporaryFileIsPrivateAndLinksAreNotFollowed) {
    entity(1, "a");
    // A link planted where the temporary goes must not redirect the write.
    const std::string victim = dir.write("victim", "precious");
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    ::umask(022);
    ASSERT_TRUE(g().snapshot(path));
    EXPECT_EQ(read_file(victim), "precious");
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(SnapshotTest, FailedWriteKeepsPreviousSnapshot) {
    entity(1, "a");
    ASSERT_TRUE(g().snapshot(path));
    const std::string old_file = read_file(path);
    entity(2, "b");
    // The rename cannot replace a non-empty folder standing at the target.
    const std::string blocked = dir.file("blocked");
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(g().snapshot(blocked));
    EXPECT_FALSE(std::filesystem::exists(blocked + ".tmp"));
    EXPECT_FALSE(g().snapshot(dir.file("no/such/folder/snap")));
    EXPECT_EQ(read_file(path), old_file);
}

}  // namespace
}  // namespace velmor
