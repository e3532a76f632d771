// Every file and folder the real daemon reads at start under ~/.velmor and
// ~/.config/velmor, damaged in one way per start (all of them at once): the
// daemon must start, answer its socket and its web port, keep what it refuses
// with the bytes it had (naming where in its output), never write through a
// link, and stop cleanly. The instance lock, which the daemon must refuse to
// start without, is tried on its own after each start. Files filled to their
// readers' limits, and settings grown past them by an import, are read back
// whole by the next start. Left out: the wipe marker, whose mere presence asks
// for a wipe (its own tests plant the rest), and the socket, which is no file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "claims/claim_json.h"
#include "graph/temporal_graph.h"
#include "ipc/ipc_fixture.h"
#include "storage/archive_storage.h"
#include "storage/storage_files.h"
#include "storage/summarized_storage.h"
#include "storage/warm_storage.h"
#include "wal/snapshot_seal.h"
#include "web_daemon.h"
#include "support/kept_copies.h"

namespace velmor::testing::daemon {
namespace start_sweep_test {

using nlohmann::json;

constexpr std::uint64_t kNsPerHour = 3'600'000'000'000ULL;
// Large enough that every reader meets many records, small enough for a quick
// start; the sanitizers' allocator makes every record cost many times more.
#ifdef __SANITIZE_ADDRESS__
constexpr std::uint64_t kHugeBytes = 128ULL << 10;
#else
constexpr std::uint64_t kHugeBytes = 2ULL << 20;
#endif

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// How an entry's valid content is shaped, which decides how it is damaged.
enum class Shape { JSON, JSON_LINES, BINARY, WORD, KEY, LOCK };

struct Entry {
    std::string rel;      // below HOME
    Shape shape;
    std::uint64_t cap;    // what its reader reads at most
};

// The entries whose content the daemon reads at start. The warm segment of an
// hour long past is moved to the archive at start; the one of this hour stays.
std::vector<Entry> entries(std::uint64_t hour) {
    const std::string old_segment = ".velmor/warm/warm/" + storage::WarmStorage::segment_name(hour - 30);
    const std::string new_segment = ".velmor/warm/warm/" + storage::WarmStorage::segment_name(hour);
    const std::string archived = ".velmor/warm/archive/" + storage::WarmStorage::segment_name(hour - 60) + ".zlib";
    return {
        {".velmor/velmor.wal", Shape::BINARY, UINT64_MAX},
        {".velmor/velmor.wal.1", Shape::BINARY, UINT64_MAX},
        {".velmor/velmor.snapshot", Shape::BINARY, 2ULL << 30},
        {".velmor/velmor.snapshot.seal", Shape::BINARY, 4096},
        {".velmor/velmord.lock", Shape::LOCK, 32},
        {".velmor/api.token", Shape::WORD, 4096},
        {".velmor/ipc.secret", Shape::WORD, 4096},
        {".velmor/identity.json", Shape::JSON, 64 << 10},
        {".velmor/privacy.json", Shape::JSON, 1 << 20},
        {".velmor/activity.json", Shape::JSON, 64ULL << 20},
        {".velmor/attention_history.json", Shape::JSON, 16ULL << 20},
        {".velmor/episode_history.json", Shape::JSON, 64ULL << 20},
        {".velmor/learning.json", Shape::JSON, 1 << 20},
        {".velmor/knowledge_store.json", Shape::JSON, 64ULL << 20},
        {old_segment, Shape::BINARY, 256ULL << 20},
        {new_segment, Shape::BINARY, 256ULL << 20},
        {archived, Shape::BINARY, 256ULL << 20},
        {".velmor/warm/summary/summaries.jsonl", Shape::JSON_LINES, 256ULL << 20},
        {".config/velmor/hmac.key", Shape::KEY, 33},
        {".config/velmor/claims/sweep.claim.json", Shape::JSON, 1 << 20},
    };
}

// The folders read at start, each replaced by something else in one start.
const char* const kFolders[] = {".velmor/warm/warm", ".velmor/warm/archive", ".velmor/warm/summary",
                                ".config/velmor/claims/failed"};

// ---- the daemon's own files, as it writes them ------------------------------

CausalEdge closed_edge(std::uint64_t id, std::uint64_t start_ns) {
    CausalEdge e;
    e.id = id;
    e.type = EdgeType::FEEDS;
    e.src_id = 0x900001ULL << 32 | 1;
    e.dst_id = 0x900002ULL << 32 | 1;
    e.start_ts = start_ns;
    e.end_ts = start_ns + 1000;
    e.metadata = 7;
    return e;
}

// Writes every entry's valid content under `home` with the daemon's own writers
// (or its exact formats) and returns the bytes of each.
std::map<std::string, std::string> seed_files(const TempDir& home, std::uint64_t now) {
    const std::string velmor = home.file(".velmor");
    const std::string key_path = home.file(".config/velmor/hmac.key");
    fs::create_directories(velmor);
    // Two generations of the log: the older one rotated aside, the newer
    // continuing its numbers, then a sealed snapshot noting where the log is.
    prepare_log(velmor, 40, UINT64_MAX, 8);
    fs::rename(velmor + "/velmor.wal", velmor + "/velmor.wal.1");
    prepare_log(velmor, 40, UINT64_MAX, 8);
    {
        wal::WalOptions options;
        options.key_provider = std::make_unique<wal::FileKeyProvider>(key_path);
        wal::Wal log(velmor + "/velmor.wal", 100, std::move(options));
        TemporalGraph g(3600, 0.01f);
        {
            std::unique_lock lock(g.mutex);
            const std::uint64_t a = g.get_or_create_entity(0x900101, "sweep_a", now).id;
            const std::uint64_t b = g.get_or_create_entity(0x900102, "sweep_b", now).id;
            CausalEdge e;
            e.type = EdgeType::SPAWNS;
            e.src_id = a;
            e.dst_id = b;
            e.start_ts = now;
            g.add_edge(e);
        }
        const std::string path = velmor + "/velmor.snapshot";
        auto seal = [&](const std::string& file) { return wal::write_snapshot_seal(path, log.keys().get_key(), file); };
        EXPECT_TRUE(g.snapshot(path, [&] { return log.snapshot_position(); }, TemporalGraph::kNoSnapshotBudget, seal));
    }
    // The storage tiers: an old and a current warm hour, an archived hour, summaries.
    {
        const std::uint64_t hour = now / kNsPerHour;
        storage::WarmStorage warm(velmor + "/warm/warm");
        storage::ArchiveStorage archive(velmor + "/warm/archive");
        for (std::uint64_t h : {hour - 60, hour - 30, hour}) {
            std::vector<CausalEdge> edges;
            for (std::uint64_t i = 0; i < 8; ++i) edges.push_back(closed_edge(h * 100 + i, h * kNsPerHour + i));
            warm.append_edges(edges);
        }
        archive.append_segment(warm.segment_path(hour - 60));
        storage::SummarizedStorage summary(velmor + "/warm/summary");
        for (std::uint64_t i = 1; i <= 8; ++i)
            summary.store_summary({i, 0.25f, 0.75f, 0.5f, static_cast<std::uint32_t>(i), now - i, now});
    }
    const std::uint64_t ms = now / 1'000'000;
    home.write(".velmor/velmord.lock", "4242\n");
    home.write(".velmor/api.token", std::string(64, 'a') + "\n");
    home.write(".velmor/ipc.secret", std::string(64, 'b') + "\n");
    home.write(".velmor/identity.json", R"({"local_id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","version":1})");
    home.write(".velmor/privacy.json", json{{"app_categories", {{"Editor", 0}, {"Chat", 2}}},
                                            {"collection", {{"app_focus", true}, {"file_activity", true}}},
                                            {"connectors", {{"calendar", false}, {"email", false}}},
                                            {"consent_given", true},
                                            {"consent_timestamp", ms / 1000},
                                            {"excluded_apps", {"Secret App", "Other"}},
                                            {"max_file_edits", 500},
                                            {"mode", 1},
                                            {"onboarding_complete", true},
                                            {"redact_file_paths", true},
                                            {"retention_days", 7}}
                                           .dump(2));
    home.write(".velmor/activity.json",
               json{{"app_sessions",
                     {{{"id", "sess-1"}, {"app_name", "Editor"}, {"bundle_id", ""}, {"start_ms", ms - 9000},
                       {"end_ms", ms - 5000}},
                      {{"id", "sess-2"}, {"app_name", "Terminal"}, {"bundle_id", "t"}, {"start_ms", ms - 4000},
                       {"end_ms", 0}}}},
                    {"file_edits",
                     {{{"id", "file-1"}, {"path", "~/notes.txt"}, {"basename", "notes.txt"}, {"touched_ms", ms - 3000}}}},
                    {"agent_claims",
                     {{{"id", "claim-1"}, {"agent_id", "coder"}, {"agent_session_id", "s"}, {"claim_type", "FILE_WRITE"},
                       {"path", "/srv/x"}, {"grade", "REPORTED"}, {"outcome", ""}, {"reported_at_ms", ms - 2000}}}}}
                   .dump());
    home.write(".velmor/attention_history.json",
               json::array({{{"attention_score", 0.5}, {"contributing_factors", {"rarity"}}, {"description", "x"},
                             {"entity_id", 3}, {"id", 1}, {"importance", 0.25}, {"is_processed", false},
                             {"novelty", 0.5}, {"processed_at_ns", 0}, {"target_type", 1},
                             {"time_sensitivity", 0.5}, {"timestamp_ns", now}, {"uncertainty", 0.5}}})
                   .dump());
    home.write(".velmor/episode_history.json",
               json::array({{{"belief_ids", {1, 2}}, {"causal_chain", {"a"}}, {"conclusion", "c"},
                             {"description", "d"}, {"end_time_ns", now}, {"entity_ids", {3}},
                             {"experience_signature", "sig"}, {"id", 1}, {"investigation_ids", json::array()},
                             {"lessons_learned", {"l"}}, {"patterns_discovered", json::array()},
                             {"relationship_ids", {4}}, {"severity", 0.5}, {"similar_episode_ids", json::array()},
                             {"similarity_score", 0.0}, {"start_time_ns", now - 1000}, {"status", 1},
                             {"title", "t"}}})
                   .dump());
    home.write(".velmor/learning.json",
               json{{"weights", {{"w1_temporal", 0.4}, {"w2_hold", 0.35}, {"w3_resource", 0.25}, {"lambda", 0.1}}},
                    {"feedback_count", 3}}
                   .dump(2));
    home.write(".velmor/knowledge_store.json",
               json{{"version", 1},
                    {"item_count", 1},
                    {"items",
                     {{{"id", 1}, {"type", "FACT"}, {"subject", "s"}, {"predicate", "p"}, {"object", "o"},
                       {"description", "d"}, {"confidence", 0.9}, {"uncertainty", 0.1}, {"created_at_ns", now},
                       {"updated_at_ns", now}, {"evidence_ids", {1}}, {"provenance_source", "UNKNOWN"},
                       {"provenance_description", ""}, {"provenance_confidence", 0.8}}}}}
                   .dump());
    home.write(".config/velmor/claims/sweep.claim.json",
               json{{"agent_id", "coder"}, {"agent_session_id", "s1"}, {"claim_type", "FILE_WRITE"},
                    {"reported_at_ns", now}, {"claimed_action", {{"path", "/srv/sweep.txt"}}}}
                   .dump());
    fs::create_directories(home.file(".config/velmor/claims/failed"));

    std::map<std::string, std::string> out;
    for (const Entry& e : entries(now / kNsPerHour)) out[e.rel] = read_file(home.file(e.rel));
    return out;
}

// ---- damage -----------------------------------------------------------------

// Placeholders a mutation writes as JSON strings and then swaps for raw text
// that the JSON library would not write (numbers out of range, invalid UTF-8).
struct RawText {
    std::vector<std::string> pieces;
    std::size_t replaced = 0;  // leaves a mutation replaced
    std::string mark(std::string raw) {
        pieces.push_back(std::move(raw));
        return "@@raw" + std::to_string(pieces.size() - 1) + "@@";
    }
    std::string apply(std::string text) const {
        for (std::size_t i = pieces.size(); i-- > 0;) {
            const std::string quoted = "\"@@raw" + std::to_string(i) + "@@\"";
            for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + pieces[i].size()))
                text.replace(at, quoted.size(), pieces[i]);
        }
        return text;
    }
};

// The leaves of a record, by key, that a mutation may replace.
using LeafChange = std::function<std::vector<json>(const json& leaf, RawText& raw)>;

// Each list of objects becomes a list of copies of its first record, one per
// (member, replacement) pair, so every member meets every replacement while
// the rest of its record stays valid; members of objects outside lists are
// all replaced at once with the first replacement.
void mutate(json& node, const LeafChange& change, RawText& raw) {
    if (node.is_array() && !node.empty() && node.front().is_object()) {
        const json base = node.front();
        json out = json::array();
        for (const auto& [key, value] : base.items()) {
            if (value.is_structured() && !(value.is_array() && (value.empty() || !value.front().is_structured()))) {
                json copy = base;
                mutate(copy[key], change, raw);
                out.push_back(copy);
                continue;
            }
            for (json& replacement : change(value, raw)) {
                ++raw.replaced;
                json copy = base;
                copy[key] = std::move(replacement);
                out.push_back(std::move(copy));
            }
        }
        node = std::move(out);
        return;
    }
    if (node.is_object()) {
        for (auto& [key, value] : node.items()) {
            const bool scalar_list = value.is_array() && (value.empty() || !value.front().is_structured());
            if (value.is_structured() && !scalar_list) {
                mutate(value, change, raw);
            } else if (auto replacements = change(value, raw); !replacements.empty()) {
                ++raw.replaced;
                value = std::move(replacements.front());
            }
        }
    }
}

std::vector<json> wrong_type(const json& leaf, RawText&) {
    if (leaf.is_string()) return {7, json::array({1}), nullptr};
    if (leaf.is_number()) return {"7", true, json::object()};
    if (leaf.is_boolean()) return {1, "true"};
    if (leaf.is_array()) return {"[]", json{{"a", 1}}, json::array({json::array()})};
    return {"x"};
}

constexpr const char* kBadNumbers[] = {"-1", "18446744073709551616", "1e400", "0.5", "-9223372036854775809", "1e-400"};

std::vector<json> out_of_range(const json& leaf, RawText& raw) {
    std::vector<json> out;
    if (leaf.is_number()) {
        for (const char* number : kBadNumbers) out.push_back(raw.mark(number));
    } else if (leaf.is_array() && !leaf.empty() && leaf.front().is_number()) {
        json all = json::array();
        for (const char* number : kBadNumbers) all.push_back(raw.mark(number));
        out.push_back(std::move(all));
    }
    return out;
}

std::vector<json> bad_utf8(const json& leaf, RawText& raw) {
    auto bad = [&raw](const std::string& text) { return raw.mark("\"\xff\xfe" + text + "\xc3\""); };
    if (leaf.is_string()) return {bad(leaf.get<std::string>())};
    if (leaf.is_array() && !leaf.empty() && leaf.front().is_string()) return {json::array({bad(leaf.front().get<std::string>())})};
    return {};
}

// A copy of a JSON text (object, list, or lines of objects) with its records
// mutated; nothing when the mutation found no leaf to change.
std::optional<std::string> mutated(const std::string& text, Shape shape, const LeafChange& change) {
    if (text.empty() || (shape != Shape::JSON && shape != Shape::JSON_LINES)) return std::nullopt;
    RawText raw;
    std::string out;
    if (shape == Shape::JSON_LINES) {
        json records = json::array();
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = std::min(text.find('\n', at), text.size());
            records.push_back(json::parse(text.substr(at, nl - at)));
            at = nl + 1;
        }
        mutate(records, change, raw);
        for (const json& r : records) out += raw.apply(r.dump()) + "\n";
    } else {
        json doc = json::parse(text);
        mutate(doc, change, raw);
        out = raw.apply(doc.dump());
    }
    if (raw.replaced == 0) return std::nullopt;
    return out;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// Many tiny values, of the entry's own outer shape where it has one, just
// under its reader's cap (or kHugeBytes, whichever is smaller).
std::string tiny_values(const Entry& e, const std::string& valid) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(e.cap - 1, kHugeBytes));
    std::string out;
    out.reserve(size);
    switch (e.shape) {
        case Shape::JSON: {
            // The document's first list (or a list of its own), filled with the
            // tiniest value of the kind the list holds.
            const json doc = json::parse(valid);
            std::string key = "items";
            json sample = json::object();
            if (doc.is_array() && !doc.empty()) sample = doc.front();
            for (const auto& [k, v] : doc.items()) {
                if (!doc.is_object() || !v.is_array()) continue;
                key = k;
                if (!v.empty()) sample = v.front();
                break;
            }
            const std::string tiny = sample.is_string() ? "\"a\"" : sample.is_number() ? "0" : "{}";
            out = doc.is_object() ? "{\"" + key + "\":[" : "[";
            const std::string tail = doc.is_object() ? "]}" : "]";
            while (out.size() + tiny.size() + 1 + tail.size() < size) {
                if (out.back() != '[') out += ',';
                out += tiny;
            }
            return out + tail;
        }
        case Shape::JSON_LINES:
            for (std::uint64_t i = 1; out.size() + 32 < size; ++i) out += "{\"edge_id\":" + std::to_string(i) + "}\n";
            return out;
        case Shape::WORD:
        case Shape::LOCK:
        case Shape::KEY:
            return std::string(size, '7');
        case Shape::BINARY:
            break;  // binary files are left valid
    }
    return out;
}

// ---- what stands in the entry's place ---------------------------------------

enum class Kind {
    EMPTY,
    TRUNCATED,
    GARBAGE,
    WRONG_JSON_TYPE,
    DEEP_NESTING,
    TINY_VALUES,
    WRONG_TYPE_MEMBERS,
    NUMBERS_OUT_OF_RANGE,
    INVALID_UTF8,
    LINK_TO_DEV_ZERO,
    LINK_TO_ANOTHERS_FILE,
    FIFO,
    FOLDER,
    ODD_MODES,
    FOLDERS_REPLACED,
};

struct Variant {
    const char* name;
    Kind kind;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

bool is_content(Kind k) { return k != Kind::LINK_TO_DEV_ZERO && k != Kind::LINK_TO_ANOTHERS_FILE && k != Kind::FIFO && k != Kind::FOLDER; }

// The content planted for a kind that replaces bytes; nullopt keeps the valid file.
std::optional<std::string> damaged(Kind kind, const Entry& e, const std::string& valid, std::uint32_t seed) {
    switch (kind) {
        case Kind::EMPTY: return std::string();
        case Kind::TRUNCATED: return valid.substr(0, valid.size() / 2);
        case Kind::GARBAGE: return random_bytes(e.shape == Shape::KEY ? 100 : std::max<std::size_t>(valid.size(), 64), seed);
        case Kind::WRONG_JSON_TYPE:
            return !valid.empty() && valid.front() == '[' ? std::string("{\"items\":5}") : std::string("[\"x\",1,true]");
        case Kind::DEEP_NESTING: return std::string(100000, '[') + std::string(100000, ']');
        case Kind::TINY_VALUES:
            return e.shape == Shape::BINARY ? std::optional<std::string>() : tiny_values(e, valid);
        case Kind::WRONG_TYPE_MEMBERS: return mutated(valid, e.shape, wrong_type);
        case Kind::NUMBERS_OUT_OF_RANGE: return mutated(valid, e.shape, out_of_range);
        case Kind::INVALID_UTF8: return mutated(valid, e.shape, bad_utf8);
        default: return std::nullopt;
    }
}

// ---- the sweep --------------------------------------------------------------

// The bytes of every regular file below `dir`, by path.
std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[it->path().string()] = read_file(it->path().string());
    }
    return out;
}

// Where a file's bytes went: its own path, a name beside it that begins with
// its name less its last suffix (".bad", ".bad-<UTC>", ".damaged-<UTC>",
// "<snapshot>.untrusted-<UTC>.seal" for a seal), the claims' failed folder, or
// the archive (one zlib layer more). A file the daemon kept and appended to
// counts as found.
std::string found_at(const std::string& home, const std::string& rel, const std::string& bytes,
                     const std::map<std::string, std::string>& after) {
    const fs::path path = fs::path(home) / rel;
    const std::string name = path.filename().string();
    const std::string stem = path.stem().string();
    auto holds = [&](const std::string& have) {
        return have.size() >= bytes.size() && have.compare(0, bytes.size(), bytes) == 0;
    };
    for (const auto& [file, have] : after) {
        const fs::path p(file);
        const std::string f = p.filename().string();
        const bool beside = p.parent_path() == path.parent_path() &&
                            (f.starts_with(name) || f.starts_with(stem + "."));
        // A claim file set aside keeps its name, with the time it went to failed/.
        const bool failed = p.parent_path() == path.parent_path() / "failed" && (f == name || f.starts_with(name + "."));
        if ((beside || failed) && holds(have)) return file;
        if (f == name + ".zlib" && p.parent_path().filename() == "archive") {
            storage::Bytes inner;
            storage::zlib_decompress(reinterpret_cast<const std::uint8_t*>(have.data()), have.size(), inner);
            if (holds(std::string(inner.begin(), inner.end()))) return file;
        }
    }
    return {};
}

// For a file of summary lines, which the reader takes leniently (a line cut
// short reads as the summary it begins): every edge id of the planted lines is
// in the file the daemon wrote back.
bool summaries_kept(const std::string& planted, const std::string& written) {
    for (std::size_t at = 0; at < planted.size();) {
        const std::size_t nl = std::min(planted.find('\n', at), planted.size());
        const auto id = storage::find_u64(std::string_view(planted).substr(at, nl - at), "\"edge_id\":");
        if (id && *id != 0 && !contains(written, "{\"edge_id\":" + std::to_string(*id) + ",")) return false;
        at = nl + 1;
    }
    return true;
}

// A file of somebody else's (when the test may give it away) in a folder of theirs.
struct AnothersFiles {
    TempDir dir;
    std::string file = dir.write("theirs/data.txt", "another user's data\n");
    std::string folder = dir.file("theirs");
    AnothersFiles() {
        // Only root may give a file away; otherwise it is merely not in our HOME.
        if (::geteuid() == 0) {
            (void)::chown(file.c_str(), 65534, 65534);
            (void)::chown(folder.c_str(), 65534, 65534);
        }
    }
};

class StartSweep : public ::testing::TestWithParam<Variant> {};

TEST_P(StartSweep, StartsAnswersKeepsWhatItRefusesAndStops) {
    const Variant& variant = GetParam();
    const std::uint64_t now = now_ns();
    const std::vector<Entry> planted = entries(now / kNsPerHour);
    TempDir seed_home;
    const std::map<std::string, std::string> valid = seed_files(seed_home, now);
    AnothersFiles theirs;
    const std::string theirs_before = read_file(theirs.file);

    std::map<std::string, std::string> bytes;  // what each regular entry held at start
    std::vector<std::string> folders_planted;  // entries that became folders, each with a file inside
    auto plant = [&](const TempDir& home) {
        // The valid files first, then each one replaced.
        for (const auto& [rel, content] : valid) {
            home.write(rel, content);
            fs::permissions(home.file(rel), fs::perms::owner_read | fs::perms::owner_write);
        }
        for (const char* f : kFolders) fs::create_directories(home.file(f));
        std::uint32_t seed = 1;
        for (const Entry& e : planted) {
            const std::string path = home.file(e.rel);
            // The lock decides whether the daemon runs at all: it is tried on its own below.
            if (e.shape == Shape::LOCK && !is_content(variant.kind)) continue;
            if (variant.kind == Kind::FOLDERS_REPLACED) continue;
            if (auto content = damaged(variant.kind, e, valid.at(e.rel), seed++)) {
                home.write(e.rel, *content);
                // Tiny values make a valid file, which the daemon may use and rewrite.
                if (variant.kind != Kind::TINY_VALUES) bytes[e.rel] = *content;
                continue;
            }
            switch (variant.kind) {
                case Kind::LINK_TO_DEV_ZERO:
                    fs::remove(path);
                    fs::create_symlink("/dev/zero", path);
                    break;
                case Kind::LINK_TO_ANOTHERS_FILE:
                    fs::remove(path);
                    fs::create_symlink(theirs.file, path);
                    break;
                case Kind::FIFO:
                    fs::remove(path);
                    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                    break;
                case Kind::FOLDER:
                    fs::remove(path);
                    home.write(e.rel + "/inside.txt", "kept\n");
                    folders_planted.push_back(e.rel);
                    break;
                case Kind::ODD_MODES: {
                    // A lock the daemon may not open stops the start, as tried below.
                    const bool open_to_all = seed++ % 2 == 1 || e.shape == Shape::LOCK;
                    fs::permissions(path, open_to_all ? fs::perms::owner_read | fs::perms::owner_write |
                                                            fs::perms::group_read | fs::perms::others_read
                                                      : fs::perms::none);
                    break;
                }
                default: break;  // the valid file stays, to be used and rewritten as the daemon does
            }
        }
        if (variant.kind == Kind::FOLDERS_REPLACED) {
            // Each folder in turn: a file of bytes, a link to /dev/zero, a FIFO, a file.
            const std::string first = home.file(kFolders[0]);
            fs::remove_all(first);
            home.write(kFolders[0], "not a folder\n");
            bytes[kFolders[0]] = "not a folder\n";
            fs::remove_all(home.file(kFolders[1]));
            fs::create_symlink("/dev/zero", home.file(kFolders[1]));
            fs::remove_all(home.file(kFolders[2]));
            ASSERT_EQ(::mkfifo(home.file(kFolders[2]).c_str(), 0600), 0);
            fs::remove_all(home.file(kFolders[3]));
            home.write(kFolders[3], "not a folder either\n");
            bytes[kFolders[3]] = "not a folder either\n";
        }
    };

    WebDaemon daemon("ipc_auth_required=true\n", {}, plant);
    ASSERT_TRUE(daemon.running()) << variant.name << "\n" << daemon.output();
    const std::string home = fs::path(daemon.socket_path()).parent_path().parent_path().string();

    // The socket answers, with the secret the daemon took from its file: the
    // first word of its first 4 KiB, whatever the bytes.
    const std::string secret_path = home + "/.velmor/ipc.secret";
    const bool secret_is_file = fs::symlink_status(secret_path).type() == fs::file_type::regular;
    const std::string secret_text = secret_is_file ? read_file(secret_path).substr(0, 4096) : std::string();
    const std::size_t word = secret_text.find_first_not_of(" \t\r\n\v\f");
    std::string auth;
    for (std::size_t i = word; i < secret_text.size() && !std::isspace(static_cast<unsigned char>(secret_text[i])); ++i) {
        if (secret_text[i] == '"' || secret_text[i] == '\\') auth += '\\';
        auth += secret_text[i];
    }
    const std::string health =
        round_trip(daemon.socket_path(), "{\"cmd\":\"HEALTH\",\"auth\":\"" + auth + "\"}\n");
    if (secret_is_file) {
        EXPECT_TRUE(contains(health, "\"status\":\"ok\"")) << health;
    } else {
        // No secret could be kept: the socket still answers, refusing.
        EXPECT_TRUE(contains(health, "ipc auth")) << health;
    }
    // And so does the web port.
    const std::string reply = command_output("curl -q -s --max-time 15 -o /dev/null -w '%{http_code}' '" +
                                             daemon.url("/api/v1/health") + "'");
    EXPECT_EQ(reply, "200");

    // The claims folder judges a file that is no claim only once it has
    // settled, on a pass later than the one that first saw it. The next start
    // below must find nothing left to judge, so this run is stopped only once
    // its planted claim has left the folder, however slow the machine.
    if (variant.kind == Kind::TINY_VALUES) {
        const std::string claim = home + "/.config/velmor/claims/sweep.claim.json";
        EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::symlink_status(claim)); }, std::chrono::minutes(3),
                               std::chrono::milliseconds(50)))
            << "the planted claim was never judged\n" << daemon.output();
    }

    const ChildResult& r = daemon.stop();
    ASSERT_TRUE(r.exited) << "killed by a signal or hung\n" << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    // Nothing refused lost its bytes, and where it went is in the output.
    const auto after = files_below(home);
    for (const auto& [rel, content] : bytes) {
        if (rel.ends_with("velmord.lock")) continue;  // holds only the holder's pid
        if (content.empty()) continue;
        const bool secret_file = rel.ends_with(".token") || rel.ends_with(".secret");
        if (secret_file && content.find_first_not_of(" \t\r\n\v\f") == std::string::npos) continue;
        // A claim the reader takes is the agent's to drop: it goes into the log.
        AgentClaim claim;
        std::string why;
        if (rel.ends_with(".claim.json") && parse_claim_json(content, claim, why)) continue;
        std::string at = found_at(home, rel, content, after);
        const std::string own = home + "/" + rel;
        if (at.empty() && rel.ends_with(".jsonl") && after.count(own) && summaries_kept(content, after.at(own))) at = own;
        EXPECT_FALSE(at.empty()) << rel << ": its bytes are gone";
        // Moving an old hour to the archive is no refusal.
        const bool archived = fs::path(at).parent_path().filename() == "archive";
        if (!at.empty() && at != home + "/" + rel && !archived) {
            // A seal goes wherever its snapshot goes; the line names the snapshot.
            const fs::path aside(at);
            const std::string named = aside.extension() == ".seal" ? aside.stem().string() : aside.filename().string();
            EXPECT_TRUE(contains(r.out, named)) << rel << " was kept as " << at << " unsaid";
        }
    }
    // A planted folder keeps what it held, wherever it went.
    for (const std::string& rel : folders_planted) {
        bool kept = false;
        for (const auto& [file, content] : after)
            kept = kept || (file.starts_with(home + "/" + rel) && file.ends_with("/inside.txt"));
        EXPECT_TRUE(kept) << rel << ": the folder's content is gone";
    }
    // Nothing was written through a link, nor beside its target.
    EXPECT_EQ(read_file(theirs.file), theirs_before);
    std::size_t in_theirs = 0;
    for (const auto& entry : fs::directory_iterator(theirs.folder)) in_theirs += entry.path() != theirs.file;
    EXPECT_EQ(in_theirs, 0u) << "the daemon wrote into another's folder";

    if (variant.kind == Kind::TINY_VALUES) {
        // Files filled to their readers' limits: what the first start kept and
        // wrote back, the next start reads whole, setting nothing more aside.
        auto kept_aside = [&home] {
            std::vector<std::string> out;
            for (const auto& [file, content] : files_below(home)) {
                if (contains(file, ".bad") || contains(file, ".damaged-") || contains(file, ".untrusted-") ||
                    contains(file, "/failed/"))
                    out.push_back(file);
            }
            return out;
        };
        const std::vector<std::string> before = kept_aside();
        VelmordRunner again;
        again.env["HOME"] = home;
        const ChildResult second = start_and_stop(again, {"-s"});
        ASSERT_TRUE(second.exited) << second.out;
        EXPECT_EQ(second.status, 0) << second.out;
        EXPECT_EQ(kept_aside(), before) << second.out;
    }

    if (HasFailure()) std::cout << "The daemon's output:\n" << r.out << std::flush;

    // The lock it cannot open stops the start with its message, leaving the entry be.
    if (!is_content(variant.kind)) {
        const std::string lock = home + "/.velmor/velmord.lock";
        fs::remove_all(lock);
        switch (variant.kind) {
            case Kind::LINK_TO_DEV_ZERO: fs::create_symlink("/dev/zero", lock); break;
            case Kind::LINK_TO_ANOTHERS_FILE: fs::create_symlink(theirs.file, lock); break;
            case Kind::FIFO: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
            default: fs::create_directories(lock); break;
        }
        VelmordRunner again;
        again.env["HOME"] = home;
        const ChildResult refused = again.run({"-s"});
        ASSERT_TRUE(refused.exited) << refused.out << refused.err;
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(contains(refused.out, "Cannot open lock file")) << refused.out;
        EXPECT_TRUE(contains(refused.err, "remove a stale lock at " + lock)) << refused.err;
        EXPECT_NE(fs::symlink_status(lock).type(), fs::file_type::not_found);
        EXPECT_EQ(read_file(theirs.file), theirs_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StartSweep,
    ::testing::Values(Variant{"Empty", Kind::EMPTY}, Variant{"Truncated", Kind::TRUNCATED},
                      Variant{"GarbageBytes", Kind::GARBAGE}, Variant{"WrongJsonType", Kind::WRONG_JSON_TYPE},
                      Variant{"DeepNesting", Kind::DEEP_NESTING}, Variant{"TinyValuesUnderCap", Kind::TINY_VALUES},
                      Variant{"WrongTypeMembers", Kind::WRONG_TYPE_MEMBERS},
                      Variant{"NumbersOutOfRange", Kind::NUMBERS_OUT_OF_RANGE},
                      Variant{"InvalidUtf8", Kind::INVALID_UTF8}, Variant{"LinkToDevZero", Kind::LINK_TO_DEV_ZERO},
                      Variant{"LinkToAnothersFile", Kind::LINK_TO_ANOTHERS_FILE}, Variant{"Fifo", Kind::FIFO},
                      Variant{"FolderInItsPlace", Kind::FOLDER}, Variant{"OddModes", Kind::ODD_MODES},
                      Variant{"FoldersReplaced", Kind::FOLDERS_REPLACED}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Settings grown past what a start reads, through an import of a long
// exclusion list: the file the daemon writes is one its next start reads back
// whole, with every other setting and the newest names kept.
TEST(StartRoundTrip, AnImportedExclusionListPastTheSettingsLimitIsReadBackWhole) {
    constexpr const char* kToken = "round-trip-token";
    WebDaemon daemon(std::string("api_token=") + kToken + "\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    auto post = [&](const std::string& path, const std::string& body) {
        const std::string file = daemon.scratch().write("body.json", body);
        return command_output("curl -q -s --max-time 30 -X POST -H 'X-Velmor-Token: " + std::string(kToken) +
                              "' -H 'Content-Type: application/json' --data-binary @" + file + " '" + daemon.url(path) +
                              "'");
    };
    EXPECT_EQ(post("/api/v1/privacy/consent", "{}"), R"({"status":"ok","consent":true})");
    json names = json::array();
    for (int i = 0; i < 85'000; ++i) names.push_back("App" + std::to_string(1'000'000 + i));
    const std::string reply =
        post("/api/v1/data/import",
             json{{"format_version", "1.0"}, {"privacy_config", {{"excluded_apps", names}, {"retention_days", 9}}}}
                 .dump());
    EXPECT_EQ(json::parse(reply, nullptr, false).value("status", ""), "ok") << reply;
    const ChildResult& first = daemon.stop();
    ASSERT_TRUE(first.exited) << first.out;
    EXPECT_TRUE(contains(first.out, "[WARN] [PrivacyManager] Privacy config would be larger than 1 MiB"));

    const std::string path = daemon.home_file(".velmor/privacy.json");
    VelmordRunner again;
    again.env["HOME"] = fs::path(daemon.home_file(".velmor")).parent_path().string();
    const ChildResult second = start_and_stop(again, {"-s"});
    ASSERT_TRUE(second.exited) << second.out;
    EXPECT_EQ(second.status, 0);
    EXPECT_FALSE(contains(second.out, "[WARN] [PrivacyManager]")) << second.out;
    EXPECT_TRUE(velmor::testing::kept_copies(path).empty());
    const json settings = json::parse(read_file(path));
    EXPECT_TRUE(settings["consent_given"].get<bool>());
    EXPECT_EQ(settings["retention_days"], 9);
    EXPECT_GT(settings["excluded_apps"].size(), 70'000u);
    EXPECT_EQ(settings["excluded_apps"].back(), names.back());
}

}  // namespace start_sweep_test
}  // namespace velmor::testing::daemon
