// Writing and loading the graph snapshot file. The body is serialised into memory
// under the shared lock, then written to a private temporary file, synced and
// renamed into place outside it, so a crash leaves the old snapshot or the new.
#include <fcntl.h>
#include <malloc.h>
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
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "graph/snapshot_format.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/paths.h"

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
    if (seal) sealed = std::async(std::launch::async, [&seal, &data] { return seal(data); });
    // The seal's name is made durable before the snapshot's rename can be: a
    // power loss must never keep a new snapshot without the seal it matches.
    options.before_rename = [&sealed, &path] {
        util::write_step("snapshot temporary file synced");
        if (!sealed.valid()) return true;
        if (!sealed.get() || !util::sync_directory(util::parent_dir(path))) return false;
        util::write_step("seal folder synced");
        return true;
    };
    if (util::atomic_write_bytes(path, data.data(), data.size(), options)) {
        util::write_step("snapshot renamed");
        return true;
    }
    debug_errno("cannot write snapshot", path);
    return false;
}

// Typical record sizes (a short name; one period, a little history).
constexpr std::size_t kEntityEstimate = 96;
constexpr std::size_t kEdgeEstimate = 128;
constexpr std::size_t kEdgeDetailsEstimate = 4;  // three bytes, now and then a claim id

// Upper bounds of a record's size, so the writer reserves once per record.
std::size_t str_size(const std::string& s) { return 2 + fmt::stored_length(s); }

// What of an entity's and an edge's lists is written: the entries its reader
// keeps (the first attributes in key order, the newest state changes and periods).
std::size_t attributes_written(const Entity& e) { return std::min(e.attributes.size(), fmt::kMaxAttributes); }
std::size_t first_state_written(const Entity& e) {
    return e.state_history.size() - std::min(e.state_history.size(), fmt::kMaxStateChanges);
}
std::size_t first_period_written(const CausalEdge& e) {
    return e.occurrences.size() - std::min(e.occurrences.size(), fmt::kMaxPeriods);
}
// The live graph keeps as many confidence changes as a load does, so this cuts
// only a history that came in some other way.
std::size_t first_confidence_written(const CausalEdge& e) {
    return e.confidence_history.size() - std::min(e.confidence_history.size(), CausalEdge::kMaxConfidenceHistory);
}

std::size_t entity_size(const Entity& e) {
    std::size_t n = 8 + 1 + 4 + 8 + str_size(e.name) + 8 * 4 + 4 + 4 + 4;
    std::size_t left = attributes_written(e);
    for (auto it = e.attributes.begin(); left > 0; ++it, --left) n += str_size(it->first) + str_size(it->second);
    for (std::size_t i = first_state_written(e); i < e.state_history.size(); ++i) {
        const EntityStateChange& c = e.state_history[i];
        n += 8 + str_size(c.key) + str_size(c.old_value) + str_size(c.new_value);
    }
    return n;
}

std::size_t edge_size(const CausalEdge& e) {
    std::size_t n = 8 * 7 + 1 + 4 + 4 + 8 + 4 + 4 + 16 * (e.occurrences.size() - first_period_written(e));
    for (std::size_t i = first_confidence_written(e); i < e.confidence_history.size(); ++i)
        n += 8 + 4 + 4 + str_size(e.confidence_history[i].reason);
    return n;
}

std::size_t edge_details_size(const CausalEdge& e) {
    return 3 + str_size(e.source_backend) + str_size(e.attributed_claim_id);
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
    std::size_t left = attributes_written(e);
    w.u32(static_cast<std::uint32_t>(left));
    for (auto it = e.attributes.begin(); left > 0; ++it, --left) {
        w.str(it->first);
        w.str(it->second);
    }
    const std::size_t first = first_state_written(e);
    w.u32(static_cast<std::uint32_t>(e.state_history.size() - first));
    for (std::size_t i = first; i < e.state_history.size(); ++i) {
        const EntityStateChange& s = e.state_history[i];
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
    const std::size_t first_change = first_confidence_written(e);
    w.u32(static_cast<std::uint32_t>(e.confidence_history.size() - first_change));
    for (std::size_t i = first_change; i < e.confidence_history.size(); ++i) {
        const ConfidenceChange& c = e.confidence_history[i];
        w.u64(c.timestamp_ns);
        w.f32(c.old_confidence);
        w.f32(c.new_confidence);
        w.str(c.reason);
    }
    const std::size_t first = first_period_written(e);
    w.u32(static_cast<std::uint32_t>(e.occurrences.size() - first));
    for (std::size_t i = first; i < e.occurrences.size(); ++i) {
        w.u64(e.occurrences[i].first);
        w.u64(e.occurrences[i].second);
    }
}

// The distinct backend names of one snapshot's edges, each given its index
// byte once. A graph holds a handful, so the last one used and a short scan
// find most; past the scan a map keeps a full table cheap too.
class BackendNames {
public:
    static constexpr int kInline = -1;  // the table is full and does not hold the name

    int index(const std::string& name) {
        if (last_ < names_.size() && names_[last_] == name) return static_cast<int>(last_);
        const std::size_t scan = std::min(names_.size(), kScan);
        for (std::size_t i = 0; i < scan; ++i) {
            if (names_[i] == name) return static_cast<int>(last_ = i);
        }
        if (names_.size() > kScan) {
            const auto it = beyond_scan_.find(name);
            if (it != beyond_scan_.end()) return static_cast<int>(last_ = it->second);
        }
        if (names_.size() == fmt::kMaxBackendNames) return kInline;
        last_ = names_.size();
        names_.push_back(name);
        if (last_ >= kScan) beyond_scan_.emplace(name, last_);
        return static_cast<int>(last_);
    }
    const std::vector<std::string>& names() const { return names_; }

private:
    static constexpr std::size_t kScan = 8;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t> beyond_scan_;
    std::size_t last_ = 0;
};

void write_edge_details(fmt::RawWriter& w, const CausalEdge& e, int backend) {
    std::uint8_t flags = e.unclaimed ? fmt::kEdgeUnclaimed : 0;
    if (!e.attributed_claim_id.empty()) flags |= fmt::kEdgeHasClaim;
    if (backend == BackendNames::kInline) flags |= fmt::kEdgeBackendInline;
    w.u8(static_cast<std::uint8_t>(e.evidence_grade));
    w.u8(flags);
    w.u8(backend == BackendNames::kInline ? 0 : static_cast<std::uint8_t>(backend));
    if ((flags & fmt::kEdgeBackendInline) != 0) w.str(e.source_backend);
    if ((flags & fmt::kEdgeHasClaim) != 0) w.str(e.attributed_claim_id);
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

// Reads a byte range of the file through one fixed buffer, so that what a
// file costs in memory is the graph it describes, never its size: a record is
// at most a few strings of 64 KiB, and the buffer always holds a whole field.
class FileReader {
public:
    static constexpr std::size_t kChunk = 1 << 20;

    FileReader(int fd, std::uint64_t offset, std::uint64_t size)
        : fd_(fd), next_(offset), left_(size), buf_(kChunk + 2 * (fmt::kMaxStringBytes + 2)) {}

    bool u8(std::uint8_t& v) {
        if (!need(1)) return false;
        v = buf_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) { return get(v); }
    bool u32(std::uint32_t& v) { return get(v); }
    bool u64(std::uint64_t& v) { return get(v); }
    bool f32(float& v) {
        std::uint32_t bits;
        if (!get(bits)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }
    bool read_str(std::string& s) {
        std::uint16_t len;
        if (!u16(len) || !need(len)) return false;
        s.assign(reinterpret_cast<const char*>(buf_.data() + pos_), len);
        pos_ += len;
        return true;
    }
    // Reads past what is not kept, without holding it anywhere.
    bool skip_str() {
        std::uint16_t len;
        if (!u16(len) || !need(len)) return false;
        pos_ += len;
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n > remaining()) return false;
        while (n > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk));
            if (!need(step)) return false;
            pos_ += step;
            n -= step;
        }
        return true;
    }
    // Bytes of the range not yet consumed.
    std::uint64_t remaining() const { return left_ + (end_ - pos_); }
    // Set when the file could not be read (as opposed to ending early).
    int error() const { return error_; }

private:
    template <class T>
    bool get(T& v) {
        if (!need(sizeof(T))) return false;
        T r = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            r |= static_cast<T>(static_cast<T>(buf_[pos_ + i]) << (8 * i));
        v = r;
        pos_ += sizeof(T);
        return true;
    }
    bool need(std::size_t n) { return end_ - pos_ >= n || refill(n); }
    bool refill(std::size_t n) {
        if (remaining() < n) return false;
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size() - end_));
            const ssize_t got = ::pread(fd_, buf_.data() + end_, want, static_cast<off_t>(next_));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error_ = got < 0 ? errno : EIO;  // a file that shrank under us reads as damaged
                left_ = 0;
                return false;
            }
            end_ += static_cast<std::size_t>(got);
            next_ += static_cast<std::uint64_t>(got);
            left_ -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    int fd_;
    std::uint64_t next_;  // file offset of the next byte to read into the buffer
    std::uint64_t left_;  // bytes of the range not yet read into the buffer
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0, end_ = 0;
    int error_ = 0;
};

bool skip_state_change(FileReader& r) { return r.skip(8) && r.skip_str() && r.skip_str() && r.skip_str(); }

bool read_entity(FileReader& r, Entity& e, std::uint64_t now) {
    std::uint8_t type;
    std::uint32_t n;
    if (!r.u64(e.id) || !r.u8(type) || !r.u32(e.pid) || !r.u64(e.reserved) || !r.read_str(e.name) ||
        !r.u64(e.birth_ts) || !r.u64(e.death_ts) || !r.u64(e.edge_count) || !r.u64(e.last_seen_ts) ||
        !r.f32(e.confidence) || !r.u32(n))
        return false;
    e.type = static_cast<EntityKind>(type);
    e.confidence = clamp_confidence(e.confidence);
    e.confidence_updated_ns = now;
    // A repeated key keeps its later value; a key new past the first
    // kMaxAttributes distinct ones is read past with its value.
    std::string key;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!r.read_str(key)) return false;
        if (const auto it = e.attributes.find(key); it != e.attributes.end()) {
            if (!r.read_str(it->second)) return false;
        } else if (e.attributes.size() < fmt::kMaxAttributes) {
            std::string value;
            if (!r.read_str(value)) return false;
            e.attributes.emplace(std::move(key), std::move(value));
        } else if (!r.skip_str()) {
            return false;
        }
    }
    // The newest changes are the last ones: the ones before them are read past.
    if (!r.u32(n)) return false;
    const std::uint32_t kept = static_cast<std::uint32_t>(std::min<std::size_t>(n, fmt::kMaxStateChanges));
    for (std::uint32_t i = kept; i < n; ++i) {
        if (!skip_state_change(r)) return false;
    }
    e.state_history.reserve(kept);
    for (std::uint32_t i = 0; i < kept; ++i) {
        EntityStateChange s;
        if (!r.u64(s.timestamp_ns) || !r.read_str(s.key) || !r.read_str(s.old_value) || !r.read_str(s.new_value))
            return false;
        e.state_history.push_back(std::move(s));
    }
    return true;
}

// What the edge was (grade, backend, claim) is not read here: files written
// before the edge section give every edge the defaults of the records.
bool read_edge(FileReader& r, CausalEdge& e, std::uint32_t version, std::uint64_t now) {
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
    // Only the last entries of each list are kept; those before them are read past.
    if (!r.u32(n)) return false;
    std::uint32_t kept = static_cast<std::uint32_t>(std::min<std::size_t>(n, CausalEdge::kMaxConfidenceHistory));
    for (std::uint32_t i = kept; i < n; ++i) {
        if (!r.skip(8 + 4 + 4) || !r.skip_str()) return false;
    }
    e.confidence_history.reserve(kept);
    for (std::uint32_t i = 0; i < kept; ++i) {
        ConfidenceChange c;
        if (!r.u64(c.timestamp_ns) || !r.f32(c.old_confidence) || !r.f32(c.new_confidence) || !r.read_str(c.reason))
            return false;
        e.confidence_history.push_back(std::move(c));
    }
    if (!r.u32(n)) return false;
    kept = static_cast<std::uint32_t>(std::min<std::size_t>(n, fmt::kMaxPeriods));
    if (!r.skip(16ULL * (n - kept))) return false;
    e.occurrences.reserve(kept);
    for (std::uint32_t i = 0; i < kept; ++i) {
        std::uint64_t start, end;
        if (!r.u64(start) || !r.u64(end)) return false;
        e.occurrences.emplace_back(start, end);
    }
    return true;
}

// A grade past L4 is no grade any writer gives: the byte is damaged.
bool known_grade(std::uint8_t grade, std::string& damage) {
    if (grade <= fmt::kMaxEvidenceGrade) return true;
    damage = "has the evidence grade " + std::to_string(grade) + ", which is none of L0 to L" +
             std::to_string(fmt::kMaxEvidenceGrade);
    return false;
}

// The section's first layout, each edge's strings in full. False with `damage`
// empty when the entry runs past the end of the body; with `damage` set when
// it cannot be so.
bool read_edge_details_strings(FileReader& r, CausalEdge& e, std::string& damage) {
    std::uint8_t grade, flags;
    if (!r.u8(grade) || !r.u8(flags)) return false;
    if (!known_grade(grade, damage)) return false;
    if ((flags & ~fmt::kEdgeKnownFlagsStrings) != 0) {
        damage = "has flags " + std::to_string(flags) + ", which this daemon does not know";
        return false;
    }
    if (!r.read_str(e.source_backend) || !r.read_str(e.attributed_claim_id)) return false;
    e.evidence_grade = static_cast<EvidenceGrade>(grade);
    e.unclaimed = (flags & fmt::kEdgeUnclaimed) != 0;
    return true;
}

// One entry of the section's table layout, reported as the first layout's.
bool read_edge_details(FileReader& r, CausalEdge& e, const std::vector<std::string>& backends, std::string& damage) {
    std::uint8_t grade, flags, backend;
    if (!r.u8(grade) || !r.u8(flags) || !r.u8(backend)) return false;
    if (!known_grade(grade, damage)) return false;
    if ((flags & ~fmt::kEdgeKnownFlags) != 0) {
        damage = "has flags " + std::to_string(flags) + ", which this daemon does not know";
        return false;
    }
    e.evidence_grade = static_cast<EvidenceGrade>(grade);
    e.unclaimed = (flags & fmt::kEdgeUnclaimed) != 0;
    if ((flags & fmt::kEdgeBackendInline) != 0) {
        if (!r.read_str(e.source_backend)) return false;
    } else if (backend < backends.size()) {
        e.source_backend = backends[backend];
    } else {
        damage = "names backend " + std::to_string(backend) + " of a table of " + std::to_string(backends.size());
        return false;
    }
    // Cleared when absent: an id written twice takes its later entry whole.
    if ((flags & fmt::kEdgeHasClaim) == 0) {
        e.attributed_claim_id.clear();
    } else if (!r.read_str(e.attributed_claim_id)) {
        return false;
    }
    return true;
}

std::string count_text(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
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
                             std::uint64_t budget_ns, const SnapshotSealer& seal,
                             const PositionSettler& settle) const {
    // The budget counts every wait for the lock, the first one included.
    const std::uint64_t started = clock_->monotonic_ns();
    // Sized from the last snapshot or the graph's size, whichever is larger, plus
    // headroom, and filled with zeros here, so the pages are mapped before the
    // lock is taken for the serialisation.
    std::size_t estimate = last_snapshot_size_.load();
    std::size_t details_estimate = 0;
    {
        std::shared_lock lk(mutex);
        estimate = std::max(estimate, entities.size() * kEntityEstimate + edges.size() * kEdgeEstimate);
        details_estimate = edges.size() * kEdgeDetailsEstimate;
    }
    std::string file(fmt::kHeaderSize + fmt::kInitialBodyReserve + estimate + estimate / 8, '\0');
    // What each edge was goes after the last edge record, written beside the
    // records in the same walk and appended once the walk is done.
    std::string details(details_estimate + details_estimate / 8, '\0');

    std::uint64_t covered = 0;
    std::uint64_t entity_count = 0, edge_count = 0;
    BodyBuffer body(file, fmt::kHeaderSize);  // the header is filled in last
    BodyBuffer tail(details, 0);              // its tag, count and names go before it
    BackendNames backends;
    {
        std::shared_lock lk(mutex);
        covered = wal_position ? wal_position() : 0;
        entity_count = entities.size();
        edge_count = edges.size();
        fmt::RawWriter count(body.reserve(8));
        count.u64(entity_count);
        body.advance_to(count.position());
        for (const auto& [id, e] : entities) write_record(body, e, entity_size, write_entity);
        fmt::RawWriter edge_counter(body.reserve(8));
        edge_counter.u64(edge_count);
        body.advance_to(edge_counter.position());
        for (const auto& [id, e] : edges) {
            write_record(body, e, edge_size, write_edge);
            const int backend = backends.index(e.source_backend);
            fmt::RawWriter w(tail.reserve(edge_details_size(e)));
            write_edge_details(w, e, backend);
            tail.advance_to(w.position());
        }
    }
    const std::uint64_t finished = clock_->monotonic_ns();
    if (edge_count > 0) {
        // An empty graph keeps the 72-byte file older readers know exactly.
        std::size_t head_size = 4 + 8 + 2;
        for (const auto& name : backends.names()) head_size += str_size(name);
        fmt::RawWriter head(body.reserve(head_size + tail.size()));
        head.u32(fmt::kEdgeSectionTag);
        head.u64(edge_count);
        head.u16(static_cast<std::uint16_t>(backends.names().size()));
        for (const auto& name : backends.names()) head.str(name);
        std::memcpy(head.position(), details.data(), tail.size());
        body.advance_to(head.position() + tail.size());
    }
    file.resize(body.size());
    std::string().swap(details);
    last_snapshot_size_.store(file.size());
    if (finished - started > budget_ns) return false;
    if (settle) covered = settle(covered);

    auto* header = reinterpret_cast<unsigned char*>(file.data());
    fmt::store_u32(header + fmt::kOffMagic, fmt::kMagic);
    fmt::store_u32(header + fmt::kOffVersion, fmt::kVersion);
    fmt::store_u64(header + fmt::kOffCreated, clock_->now_ns());
    fmt::store_u64(header + fmt::kOffWalPosition, covered);
    fmt::store_u64(header + fmt::kOffBodySize, file.size() - fmt::kHeaderSize);
    fmt::store_u64(header + fmt::kOffEntityCount, entity_count);
    fmt::store_u64(header + fmt::kOffEdgeCount, edge_count);
    fmt::store_u32(header + fmt::kOffBodyCrc,
                   fmt::crc32(file.data() + fmt::kHeaderSize, file.size() - fmt::kHeaderSize));
    return install_file(path, file, seal);
}

bool TemporalGraph::load_snapshot(const std::string& path, std::uint64_t* wal_position) {
    return load_snapshot(path, wal_position, nullptr, nullptr);
}

namespace {

// The open file: no link followed, no blocking on a FIFO, no device, nothing
// past the cap. Closed with the object.
struct SnapshotFile {
    int fd = -1;
    std::uint64_t size = 0;
    ~SnapshotFile() {
        if (fd >= 0) ::close(fd);
    }
    bool open(const std::string& path, std::string& why) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
            return false;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            why = std::string("it cannot be read (") + std::strerror(errno) + ")";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "it is not a regular file";
            return false;
        }
        size = static_cast<std::uint64_t>(st.st_size);
        if (size > fmt::kMaxFileBytes) {
            why = "it is larger than " + std::to_string(fmt::kMaxFileBytes) + " bytes";
            return false;
        }
        return true;
    }
};

// The header's own checks: what it claims must be possible before a byte of
// the body is read.
bool check_header(const unsigned char* h, std::uint64_t file_size, std::string& why) {
    if (fmt::load_u32(h + fmt::kOffMagic) != fmt::kMagic) {
        why = "it does not start with the snapshot magic (it is no snapshot, or its header is damaged)";
        return false;
    }
    const std::uint32_t version = fmt::load_u32(h + fmt::kOffVersion);
    if (version != 1 && version != 2) {
        why = "its version " + std::to_string(version) + " is not one this daemon reads (1 or 2)";
        return false;
    }
    const std::uint64_t body = file_size - fmt::kHeaderSize;
    const std::uint64_t noted = fmt::load_u64(h + fmt::kOffBodySize);
    if (noted == 0) return true;  // a writer that noted neither size nor counts
    if (noted > body) {
        why = "it is truncated: its header notes a body of " + std::to_string(noted) + " bytes, the file holds " +
              std::to_string(body);
        return false;
    }
    if (noted < 16) {
        why = "its header notes a body of " + std::to_string(noted) + " bytes, too short for its two counts";
        return false;
    }
    const std::uint64_t entities = fmt::load_u64(h + fmt::kOffEntityCount);
    const std::uint64_t edges = fmt::load_u64(h + fmt::kOffEdgeCount);
    const std::uint64_t edge_min = version == 1 ? fmt::kMinEdgeRecordV1 : fmt::kMinEdgeRecordV2;
    if (entities > noted / fmt::kMinEntityRecord || edges > noted / edge_min ||
        entities * fmt::kMinEntityRecord + edges * edge_min > noted - 16) {
        why = "its header counts " + count_text(entities, "entity", "entities") + " and " +
              count_text(edges, "edge", "edges") + ", more than a body of " + std::to_string(noted) +
              " bytes can hold";
        return false;
    }
    return true;
}

// The graph a file describes, built beside the live one.
struct LoadedGraph {
    std::unordered_map<std::uint64_t, Entity> entities;
    EdgeMap edges;
    std::uint64_t max_edge_id = 0;
};

// Which edge each edge record went to, in file order, for the edge section:
// a repeated id names the same edge again, and its later details win as its
// record did. Four bytes a record, so that a file of records repeating one id
// costs a small part of its size.
class RecordOrder {
public:
    explicit RecordOrder(std::uint64_t records) {
        slot_.reserve(static_cast<std::size_t>(records));
        distinct_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(records, fmt::kMaxReserve)));
    }
    void add(CausalEdge* edge, bool repeated) {
        if (!repeated) {
            if (!slot_of_.empty()) slot_of_.emplace(edge, static_cast<std::uint32_t>(distinct_.size()));
            slot_.push_back(static_cast<std::uint32_t>(distinct_.size()));
            distinct_.push_back(edge);
            return;
        }
        // Only a file with repeated ids needs to find an edge's slot.
        if (slot_of_.empty()) {
            slot_of_.reserve(distinct_.size());
            for (std::uint32_t i = 0; i < distinct_.size(); ++i) slot_of_.emplace(distinct_[i], i);
        }
        slot_.push_back(slot_of_.at(edge));
    }
    CausalEdge& operator[](std::uint64_t record) const { return *distinct_[slot_[record]]; }

private:
    std::vector<std::uint32_t> slot_;
    std::vector<CausalEdge*> distinct_;
    std::unordered_map<const CausalEdge*, std::uint32_t> slot_of_;
};

// Reads the body's records into `out`; false with `why` saying what is wrong.
// `stage` names what is being read, for a caller that meets an allocation failure.
bool read_body(FileReader& r, const unsigned char* header, std::uint64_t body_size, std::uint64_t now,
               LoadedGraph& out, const char*& stage, std::string& why) {
    const std::uint32_t version = fmt::load_u32(header + fmt::kOffVersion);
    const std::uint64_t noted = fmt::load_u64(header + fmt::kOffBodySize);
    auto refuse = [&](std::string reason) {
        why = std::move(reason);
        return false;
    };
    auto cut_short = [&](const std::string& what) {
        if (r.error() != 0) return refuse(std::string("it cannot be read (") + std::strerror(r.error()) + ")");
        return refuse("it is truncated: " + what + " runs past the end of its body");
    };
    stage = "reading its entities";
    std::uint64_t count;
    if (!r.u64(count)) return cut_short("the entity count");
    if (count > body_size / fmt::kMinEntityRecord)
        return refuse("its entity count " + std::to_string(count) + " is more than a body of " +
                      std::to_string(body_size) + " bytes can hold");
    if (noted != 0 && count != fmt::load_u64(header + fmt::kOffEntityCount))
        return refuse("its body holds " + count_text(count, "entity", "entities") + ", its header counts " +
                      std::to_string(fmt::load_u64(header + fmt::kOffEntityCount)));
    out.entities.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, fmt::kMaxReserve)));
    for (std::uint64_t i = 0; i < count; ++i) {
        Entity e;
        if (!read_entity(r, e, now)) return cut_short("entity record " + std::to_string(i + 1));
        const std::uint64_t id = e.id;
        out.entities.insert_or_assign(id, std::move(e));
    }

    stage = "reading its edges";
    const std::uint64_t edge_min = version == 1 ? fmt::kMinEdgeRecordV1 : fmt::kMinEdgeRecordV2;
    if (!r.u64(count)) return cut_short("the edge count");
    if (count > r.remaining() / edge_min)
        return refuse("its edge count " + std::to_string(count) + " is more than the " +
                      std::to_string(r.remaining()) + " bytes after its entities can hold");
    if (noted != 0 && count != fmt::load_u64(header + fmt::kOffEdgeCount))
        return refuse("its body holds " + count_text(count, "edge", "edges") + ", its header counts " +
                      std::to_string(fmt::load_u64(header + fmt::kOffEdgeCount)));
    out.edges.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, fmt::kMaxReserve)));
    // Reserved whole: the count is backed by the bytes after it, and the file cap keeps it under 2^32.
    RecordOrder in_order(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        CausalEdge e;
        if (!read_edge(r, e, version, now)) return cut_short("edge record " + std::to_string(i + 1));
        const std::uint64_t id = e.id;
        // No edge is ever numbered 0, and the largest id would make the next
        // one wrap to 0 and new edges overwrite loaded ones: a damaged file.
        if (id == 0 || id == UINT64_MAX)
            return refuse("edge record " + std::to_string(i + 1) + " has the id " + std::to_string(id) +
                          ", which no edge can have");
        out.max_edge_id = std::max(out.max_edge_id, id);
        const auto [slot, inserted] = out.edges.insert_or_assign(id, std::move(e));
        in_order.add(&slot->second, !inserted);
    }

    // The edge section; a file without one (an older writer's) keeps the defaults.
    stage = "reading its edge section";
    std::uint32_t tag = 0;
    if (count == 0 || r.remaining() < 12 || !r.u32(tag) ||
        (tag != fmt::kEdgeSectionTag && tag != fmt::kEdgeSectionTagStrings))
        return true;
    std::uint64_t described;
    if (!r.u64(described)) return cut_short("the edge section");
    if (described != count)
        return refuse("its edge section describes " + count_text(described, "edge", "edges") + ", its body holds " +
                      std::to_string(count));
    std::vector<std::string> backends;
    if (tag == fmt::kEdgeSectionTag) {
        std::uint16_t named;
        if (!r.u16(named)) return cut_short("the edge section's backend names");
        if (named > fmt::kMaxBackendNames)
            return refuse("its edge section names " + std::to_string(named) + " backends, more than the " +
                          std::to_string(fmt::kMaxBackendNames) + " an entry can refer to");
        backends.resize(named);
        for (auto& name : backends) {
            if (!r.read_str(name)) return cut_short("the edge section's backend names");
        }
    }
    std::string damage;
    for (std::uint64_t i = 0; i < count; ++i) {
        const bool read = tag == fmt::kEdgeSectionTag ? read_edge_details(r, in_order[i], backends, damage)
                                                      : read_edge_details_strings(r, in_order[i], damage);
        if (read) continue;
        if (!damage.empty()) return refuse("the edge section's entry " + std::to_string(i + 1) + " " + damage);
        return cut_short("the edge section's entry " + std::to_string(i + 1));
    }
    return true;
}

}  // namespace

namespace {

// The load proper; an allocation that fails in it propagates, with `stage`
// naming what was being done. The graph is changed only once the file has
// been read whole, and is put back as it was when its indexes cannot be built.
bool load_into(TemporalGraph& graph, const std::string& path, TemporalGraph::SnapshotCheck* check,
               std::uint64_t& covered, const char*& stage, std::string& why) {
    auto refuse = [&](std::string reason) {
        why = std::move(reason);
        return false;
    };
    SnapshotFile f;
    if (!f.open(path, why)) return refuse(why);
    unsigned char header[fmt::kHeaderSize];
    const ssize_t got = util::read_up_to(f.fd, header, sizeof header);
    if (got < 0) return refuse(std::string("it cannot be read (") + std::strerror(errno) + ")");
    if (static_cast<std::size_t>(got) < fmt::kHeaderSize || f.size < fmt::kHeaderSize)
        return refuse("it is shorter than the " + std::to_string(fmt::kHeaderSize) + "-byte header (" +
                      std::to_string(got) + " bytes)");
    if (!check_header(header, f.size, why)) return refuse(why);
    const std::uint64_t noted = fmt::load_u64(header + fmt::kOffBodySize);

    // The checksum and the caller's check see every byte before any record is
    // read, through one buffer: a file of any size costs that buffer.
    {
        if (check != nullptr) check->update(header, sizeof header);
        std::vector<unsigned char> chunk(FileReader::kChunk);
        uLong crc = ::crc32(0L, Z_NULL, 0);
        std::uint64_t at = fmt::kHeaderSize;
        while (at < f.size) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), f.size - at));
            const ssize_t n = ::pread(f.fd, chunk.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return refuse(std::string("it cannot be read (") + std::strerror(errno) + ")");
            if (n == 0) break;  // shrank while read: the checksum will not match
            crc = ::crc32(crc, chunk.data(), static_cast<uInt>(n));
            if (check != nullptr) check->update(chunk.data(), static_cast<std::size_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
        if (at != f.size || static_cast<std::uint32_t>(crc) != fmt::load_u32(header + fmt::kOffBodyCrc))
            return refuse("its body does not match its checksum (it is damaged, cut short or not all written)");
        if (check != nullptr && !check->accept(header, why)) return refuse(why);
    }
    covered = fmt::load_u64(header + fmt::kOffWalPosition);

    // Only the noted body is read; bytes after it are ignored, as after the
    // last record of a file that does not note its size.
    const std::uint64_t body_size = noted != 0 ? noted : f.size - fmt::kHeaderSize;
    LoadedGraph loaded;
    {
        FileReader r(f.fd, fmt::kHeaderSize, body_size);
        if (!read_body(r, header, body_size, graph.clock().now_ns(), loaded, stage, why)) return false;
    }
    stage = "indexing what it holds";
    std::unique_lock lk(graph.mutex);
    graph.entities.swap(loaded.entities);
    graph.edges.swap(loaded.edges);
    const std::uint64_t previous_next_id = graph.next_edge_id;
    graph.next_edge_id = loaded.max_edge_id + 1;
    try {
        graph.rebuild_indices();
    } catch (const std::bad_alloc&) {
        graph.entities.swap(loaded.entities);
        graph.edges.swap(loaded.edges);
        graph.next_edge_id = previous_next_id;
        loaded = LoadedGraph{};
        graph.rebuild_indices();
        throw;
    }
    lk.unlock();
    // The old maps are freed here, outside the lock.
    return true;
}

}  // namespace

bool TemporalGraph::load_snapshot(const std::string& path, std::uint64_t* wal_position, SnapshotCheck* check,
                                  std::string* why_out) {
    std::string why;
    std::uint64_t covered = 0;
    const char* stage = "reading it";
    bool loaded = false;
    // An allocation that fails refuses the file like any other fault: what
    // was built is freed as the failure leaves the load.
    try {
        loaded = load_into(*this, path, check, covered, stage, why);
    } catch (const std::bad_alloc&) {
        why = std::string("it needs more memory than the daemon could get (an allocation failed while ") + stage + ")";
        // What the load took is free again but still held by the allocator,
        // the whole of it resident; the daemon goes on without it.
        ::malloc_trim(0);
    }
    if (!loaded) {
        if (why_out != nullptr) *why_out = std::move(why);
        return false;
    }
    last_loaded_wal_position_.store(covered);
    if (wal_position != nullptr) *wal_position = covered;
    return true;
}

}  // namespace velmor
