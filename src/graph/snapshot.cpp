// Writing and loading the graph snapshot file. The body is serialised into memory
// under the shared lock, then written to a private temporary file, synced and
// renamed into place outside it, so a crash leaves the old snapshot or the new.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "graph/snapshot_format.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"

namespace velmor {

namespace fmt = snapshot_format;

std::uint32_t snapshot_format::crc32(const void* data, std::size_t size) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto* p = static_cast<const Bytef*>(data);
    while (size > 0) {
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        size -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

void snapshot_format::BufWriter::str(const std::string& s) {
    const std::size_t n = stored_length(s);
    u8(static_cast<std::uint8_t>(n & 0xFF));
    u8(static_cast<std::uint8_t>(n >> 8));
    out_.append(s.data(), n);
}

namespace {

std::mutex& snapshot_file_mutex() {
    static std::mutex m;
    return m;
}

void debug_errno(const std::string& what, const std::string& path) {
    Logger::log(LogLevel::DEBUG, "Snapshot", what + " " + path + ": " + std::strerror(errno));
}

// One complete file replaces the old one: a private temporary file (links not
// followed), synced before the rename, the folder synced after it. A folder that
// cannot be synced fails the write, so the caller never treats its log as covered.
bool install_file(const std::string& path, const std::string& data, const TemporalGraph::SnapshotSealer& seal) {
    std::lock_guard guard(snapshot_file_mutex());
    util::AtomicWriteOptions options{.create_parents = false, .require_folder_sync = true};
    // The seal is computed while the file is written and is on disk before the
    // file replaces the old one; the future joins on every path out of here.
    std::future<bool> sealed;
    if (seal) {
        sealed = std::async(std::launch::async, [&seal, &data] { return seal(data); });
        options.before_rename = [&sealed] { return sealed.get(); };
    }
    if (util::atomic_write_bytes(path, data.data(), data.size(), options)) return true;
    debug_errno("cannot write snapshot", path);
    return false;
}

// Typical record sizes (a short name; one period, a little history).
constexpr std::size_t kEntityEstimate = 96;
constexpr std::size_t kEdgeEstimate = 128;

// Upper bounds of a record's size, so the writer reserves once per record.
std::size_t str_size(const std::string& s) { return 2 + fmt::stored_length(s); }

std::size_t entity_size(const Entity& e) {
    std::size_t n = 8 + 1 + 4 + 8 + str_size(e.name) + 8 * 4 + 4 + 4 + 4;
    for (const auto& [k, v] : e.attributes) n += str_size(k) + str_size(v);
    for (const auto& c : e.state_history) n += 8 + str_size(c.key) + str_size(c.old_value) + str_size(c.new_value);
    return n;
}

std::size_t edge_size(const CausalEdge& e) {
    std::size_t n = 8 * 7 + 1 + 4 + 4 + 8 + 4 + 4 + 16 * e.occurrences.size();
    for (const auto& c : e.confidence_history) n += 8 + 4 + 4 + str_size(c.reason);
    return n;
}

void write_entity(fmt::RawWriter& w, const Entity& e) {
    w.u64(e.id);
    w.u8(static_cast<std::uint8_t>(e.type));
    w.u32(e.pid);
    w.u64(e.reserved);
    w.str(e.name);
    w.u64(e.birth_ts);
    w.u64(e.death_ts);
    w.u64(e.edge_count);
    w.u64(e.last_seen_ts);
    w.f32(e.confidence);
    w.u32(static_cast<std::uint32_t>(e.attributes.size()));
    for (const auto& [k, v] : e.attributes) {
        w.str(k);
        w.str(v);
    }
    w.u32(static_cast<std::uint32_t>(e.state_history.size()));
    for (const auto& s : e.state_history) {
        w.u64(s.timestamp_ns);
        w.str(s.key);
        w.str(s.old_value);
        w.str(s.new_value);
    }
}

void write_edge(fmt::RawWriter& w, const CausalEdge& e) {
    w.u64(e.id);
    w.u64(e.src_id);
    w.u64(e.dst_id);
    w.u64(e.start_ts);
    w.u64(e.end_ts);
    w.u64(e.metadata);
    w.u64(e.occurrence_count);
    w.u8(static_cast<std::uint8_t>(e.type));
    w.f32(e.confidence);
    w.f32(e.decay_rate);
    w.u64(e.touch_count.load(std::memory_order_relaxed));
    w.u32(static_cast<std::uint32_t>(e.confidence_history.size()));
    for (const auto& c : e.confidence_history) {
        w.u64(c.timestamp_ns);
        w.f32(c.old_confidence);
        w.f32(c.new_confidence);
        w.str(c.reason);
    }
    w.u32(static_cast<std::uint32_t>(e.occurrences.size()));
    for (const auto& [start, end] : e.occurrences) {
        w.u64(start);
        w.u64(end);
    }
}

// The serialised body grows in one buffer sized before the lock is taken; the
// buffer only grows (and copies) when the graph outgrew the previous snapshot.
class BodyBuffer {
public:
    BodyBuffer(std::string& file, std::size_t start) : file_(file), pos_(start) {}
    // Room for `n` more bytes; returns where to write them.
    char* reserve(std::size_t n) {
        if (pos_ + n > file_.size()) file_.resize(std::max(file_.size() * 2, pos_ + n));
        return file_.data() + pos_;
    }
    void advance_to(const char* p) { pos_ = static_cast<std::size_t>(p - file_.data()); }
    std::size_t size() const { return pos_; }

private:
    std::string& file_;
    std::size_t pos_;
};

template <class Record, class SizeFn, class WriteFn>
void write_record(BodyBuffer& buf, const Record& r, SizeFn size_of, WriteFn write) {
    fmt::RawWriter w(buf.reserve(size_of(r)));
    write(w, r);
    buf.advance_to(w.position());
}

float clamp_confidence(float c) {
    if (std::isnan(c)) return 0.0f;
    return std::clamp(c, 0.0f, 1.0f);
}

bool read_entity(fmt::BufReader& r, Entity& e, std::uint64_t now) {
    std::uint8_t type;
    std::uint32_t n;
    if (!r.u64(e.id) || !r.u8(type) || !r.u32(e.pid) || !r.u64(e.reserved) || !r.read_str(e.name) ||
        !r.u64(e.birth_ts) || !r.u64(e.death_ts) || !r.u64(e.edge_count) || !r.u64(e.last_seen_ts) ||
        !r.f32(e.confidence) || !r.u32(n))
        return false;
    e.type = static_cast<EntityKind>(type);
    e.confidence = clamp_confidence(e.confidence);
    e.confidence_updated_ns = now;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string k, v;
        if (!r.read_str(k) || !r.read_str(v)) return false;
        e.attributes.insert_or_assign(std::move(k), std::move(v));
    }
    if (!r.u32(n)) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        EntityStateChange s;
        if (!r.u64(s.timestamp_ns) || !r.read_str(s.key) || !r.read_str(s.old_value) || !r.read_str(s.new_value))
            return false;
        e.state_history.push_back(std::move(s));
    }
    return true;
}

bool read_edge(fmt::BufReader& r, CausalEdge& e, std::uint32_t version, std::uint64_t now) {
    std::uint8_t type;
    std::uint32_t n;
    if (!r.u64(e.id) || !r.u64(e.src_id) || !r.u64(e.dst_id) || !r.u64(e.start_ts) || !r.u64(e.end_ts) ||
        !r.u64(e.metadata) || !r.u64(e.occurrence_count) || !r.u8(type) || !r.f32(e.confidence) ||
        !r.f32(e.decay_rate))
        return false;
    e.type = static_cast<EdgeType>(type);
    std::uint64_t touches = 0;
    if (version >= 2 && !r.u64(touches)) return false;
    e.touch_count.store(touches, std::memory_order_relaxed);
    e.confidence = clamp_confidence(e.confidence);
    e.confidence_updated_ns = now;
    e.evidence_grade = EvidenceGrade::L3;
    if (!r.u32(n)) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        ConfidenceChange c;
        if (!r.u64(c.timestamp_ns) || !r.f32(c.old_confidence) || !r.f32(c.new_confidence) || !r.read_str(c.reason))
            return false;
        e.confidence_history.push_back(std::move(c));
    }
    if (e.confidence_history.size() > fmt::kMaxLoadedHistory) {
        e.confidence_history.erase(
            e.confidence_history.begin(),
            e.confidence_history.end() - static_cast<std::ptrdiff_t>(fmt::kMaxLoadedHistory));
    }
    if (!r.u32(n)) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t start, end;
        if (!r.u64(start) || !r.u64(end)) return false;
        e.occurrences.emplace_back(start, end);
    }
    return true;
}

// A count is believable only when the body could hold that many records.
bool read_count(fmt::BufReader& r, std::uint64_t& count) {
    return r.u64(count) && count <= r.size() / 2;
}

}  // namespace

bool TemporalGraph::snapshot(const std::string& path, std::uint64_t wal_position) const {
    return snapshot(path, [wal_position] { return wal_position; });
}

bool TemporalGraph::snapshot(const std::string& path, const std::function<std::uint64_t()>& wal_position) const {
    return snapshot(path, wal_position, kSnapshotBudgetNs);
}

bool TemporalGraph::snapshot(const std::string& path, const std::function<std::uint64_t()>& wal_position,
                             std::uint64_t budget_ns) const {
    return snapshot(path, wal_position, budget_ns, SnapshotSealer{});
}

bool TemporalGraph::snapshot(const std::string& path, const std::function<std::uint64_t()>& wal_position,
                             std::uint64_t budget_ns, const SnapshotSealer& seal) const {
    // The budget counts every wait for the lock, the first one included.
    const std::uint64_t started = clock_->monotonic_ns();
    // Sized from the last snapshot or the graph's size, whichever is larger, plus
    // headroom, and filled with zeros here, so the pages are mapped before the
    // lock is taken for the serialisation.
    std::size_t estimate = last_snapshot_size_.load();
    {
        std::shared_lock lk(mutex);
        estimate = std::max(estimate, entities.size() * kEntityEstimate + edges.size() * kEdgeEstimate);
    }
    std::string file(fmt::kHeaderSize + fmt::kInitialBodyReserve + estimate + estimate / 8, '\0');

    std::uint64_t covered = 0;
    BodyBuffer body(file, fmt::kHeaderSize);  // the header is filled in last
    {
        std::shared_lock lk(mutex);
        covered = wal_position ? wal_position() : 0;
        fmt::RawWriter count(body.reserve(8));
        count.u64(entities.size());
        body.advance_to(count.position());
        for (const auto& [id, e] : entities) write_record(body, e, entity_size, write_entity);
        fmt::RawWriter edge_count(body.reserve(8));
        edge_count.u64(edges.size());
        body.advance_to(edge_count.position());
        for (const auto& [id, e] : edges) write_record(body, e, edge_size, write_edge);
    }
    const std::uint64_t finished = clock_->monotonic_ns();
    file.resize(body.size());
    last_snapshot_size_.store(file.size());
    if (finished - started > budget_ns) return false;

    auto* header = reinterpret_cast<unsigned char*>(file.data());
    fmt::store_u32(header + fmt::kOffMagic, fmt::kMagic);
    fmt::store_u32(header + fmt::kOffVersion, fmt::kVersion);
    fmt::store_u64(header + fmt::kOffCreated, clock_->now_ns());
    fmt::store_u64(header + fmt::kOffWalPosition, covered);
    fmt::store_u32(header + fmt::kOffBodyCrc,
                   fmt::crc32(file.data() + fmt::kHeaderSize, file.size() - fmt::kHeaderSize));
    return install_file(path, file, seal);
}

bool TemporalGraph::load_snapshot(const std::string& path, std::uint64_t* wal_position) {
    return load_snapshot(path, wal_position, SnapshotCheck{});
}

bool TemporalGraph::load_snapshot(const std::string& path, std::uint64_t* wal_position, const SnapshotCheck& accept) {
    std::string file;
    // No link followed, no blocking on a FIFO, no device, nothing past the cap.
    if (util::read_guarded(path, fmt::kMaxFileBytes, file).status != util::ReadStatus::OK) return false;
    if (file.size() < fmt::kHeaderSize) return false;
    if (accept && !accept(file)) return false;

    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    const std::uint32_t version = fmt::load_u32(bytes + fmt::kOffVersion);
    if (fmt::load_u32(bytes + fmt::kOffMagic) != fmt::kMagic || (version != 1 && version != 2)) return false;
    const unsigned char* body = bytes + fmt::kHeaderSize;
    const std::size_t body_size = file.size() - fmt::kHeaderSize;
    if (fmt::crc32(body, body_size) != fmt::load_u32(bytes + fmt::kOffBodyCrc)) return false;
    const std::uint64_t covered = fmt::load_u64(bytes + fmt::kOffWalPosition);

    const std::uint64_t now = clock_->now_ns();
    fmt::BufReader r(body, body_size);
    std::uint64_t count;
    if (!read_count(r, count)) return false;
    std::unordered_map<std::uint64_t, Entity> new_entities;
    new_entities.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, fmt::kMaxReserve)));
    for (std::uint64_t i = 0; i < count; ++i) {
        Entity e;
        if (!read_entity(r, e, now)) return false;
        const std::uint64_t id = e.id;
        new_entities.insert_or_assign(id, std::move(e));
    }

    if (!read_count(r, count)) return false;
    EdgeMap new_edges;
    new_edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, fmt::kMaxReserve)));
    std::uint64_t max_id = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        CausalEdge e;
        if (!read_edge(r, e, version, now)) return false;
        const std::uint64_t id = e.id;
        // No edge is ever numbered 0, and the largest id would make the next
        // one wrap to 0 and new edges overwrite loaded ones: a damaged file.
        if (id == 0 || id == UINT64_MAX) return false;
        max_id = std::max(max_id, id);
        new_edges.insert_or_assign(id, std::move(e));
    }

    {
        std::unique_lock lk(mutex);
        entities.swap(new_entities);
        edges.swap(new_edges);
        next_edge_id = max_id + 1;
        rebuild_indices();
    }
    last_loaded_wal_position_.store(covered);
    if (wal_position != nullptr) *wal_position = covered;
    // The old maps are freed here, outside the lock.
    return true;
}

}  // namespace velmor
