// Replay of the log into a graph; see replay.h. A frame whose checksums fail is
// reported and left out (its bytes are known to be corrupt); a frame whose only
// fault is its chain link is reported and applied.
#include "wal/replay.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "util/json_escape.h"
#include "wal/file_reader.h"
#include "wal/frame_reader.h"
#include "wal/log_scan.h"
#include "wal/wal_format.h"

namespace velmor::wal {
namespace {

constexpr std::uint64_t kPidLimit = 1ULL << 24;

class Replayer {
public:
    Replayer(TemporalGraph& graph, IHmacKeyProvider& keys, const ReplayOptions& options, ReplayResult& result)
        : graph_(graph), keys_(keys), options_(options), result_(result) {}

    // Breaks of frames numbered below this are not recorded (older generations
    // are read only for the frames a snapshot does not hold).
    void set_break_floor(std::uint64_t floor) { break_floor_ = floor; }

    std::uint64_t next_seq() const { return next_seq_; }
    // Memory ran out while the file at `path` was read: the walk ends at the
    // frame being read, as at a structural break, and what was applied before
    // stays. Listed whatever the break floor or listing limit, and logged,
    // since an earlier break may be the one start-up names.
    void out_of_memory(const std::string& path, const std::exception& e) {
        const std::string why = std::string("out of memory while replaying (") + e.what() + ")";
        result_.breaks.push_back(IntegrityBreak{current_seq_, "truncation", why});
        try {
            Logger::log(LogLevel::ERROR, "Wal",
                        "Replay of " + util::log_safe(path) + " ended at sequence " + std::to_string(current_seq_) +
                            ": " + why);
        } catch (const std::exception&) {
            // The break is what start-up acts on; the line only repeats it.
        }
    }
    // Unsealed data frames at the end of the last file read.
    std::uint64_t unsealed_tail() const { return unsealed_tail_; }

    void replay_v2(FileReader& r);
    void replay_v1(FileReader& r);

private:
    void add_dropped(std::uint64_t first, std::uint64_t last) {
        if (options_.max_breaks_listed != 0 && result_.dropped.size() >= options_.max_breaks_listed) {
            ++result_.dropped_not_listed;
            return;
        }
        result_.dropped.push_back(DroppedStretch{first, last});
    }
    void add_break(std::uint64_t seq, const char* kind, std::string message) {
        if (seq != 0 && seq < break_floor_) return;
        if (options_.max_breaks_listed != 0 && result_.breaks.size() >= options_.max_breaks_listed) {
            ++result_.breaks_not_listed;
            return;
        }
        result_.breaks.push_back(IntegrityBreak{seq, kind, std::move(message)});
    }
    bool check_checkpoint(std::uint64_t seq, const Hash& header_prev, const Hash* computed_prev,
                          const std::uint8_t* payload, bool repeated);
    void apply_payload(std::uint64_t seq, const std::uint8_t* payload, std::size_t len);
    void apply_add(std::uint64_t seq, std::string_view text);
    void apply_close(std::uint64_t seq, std::string_view text);
    void skipped(std::uint64_t seq, const char* what) {
        ++result_.records_skipped;
        Logger::log(LogLevel::WARN, "Wal",
                    std::string("Skipped ") + what + " at sequence " + std::to_string(seq) + " that does not parse");
    }

    TemporalGraph& graph_;
    IHmacKeyProvider& keys_;
    const ReplayOptions& options_;
    ReplayResult& result_;
    std::uint64_t break_floor_ = 0;
    std::uint64_t next_seq_ = 0;
    std::uint64_t current_seq_ = 0;
    std::uint64_t unsealed_tail_ = 0;
    std::string src_name_;
    std::string dst_name_;
    bool report_progress_ = true;  // version-1 logs replay without progress reports
};

void Replayer::replay_v2(FileReader& r) {
    FrameReader frames(r);
    FrameView f;
    Hash prev{};
    bool have_prev = false;
    std::uint64_t highest = 0;
    SealRule seals(options_.checkpoint_interval);
    while (frames.next(f)) {
        const std::uint64_t seq = current_seq_ = f.header.seq;
        const std::size_t len = f.len();
        const std::uint8_t* payload = f.payload();
        bool corrupt = false;
        if (frame_crc(f.bytes, len) != f.footer_crc) {
            add_break(seq, "hash_mismatch", "frame CRC mismatch");
            corrupt = true;
        }
        if (crc32(payload, len) != f.header.payload_crc) {
            add_break(seq, "hash_mismatch", "CRC32 mismatch");
            corrupt = true;
        } else if (have_prev && prev != f.header.prev_hash) {
            // Every frame after a file's first is linked, whatever its number:
            // a frame numbered 1 cannot restart the chain mid-file.
            add_break(seq, "hash_mismatch", "prev_hash mismatch at frame " + std::to_string(seq));
        }
        // The writer never restarts sequence numbers, so a number at or below
        // one already read is a copy or a forgery: reported and not applied.
        const bool repeated = have_prev && seq <= highest;
        if (repeated) add_break(seq, "hash_mismatch", "sequence number not increasing");
        // The writer skips numbers only when frames could not be written.
        if (have_prev && !repeated && seq > highest + 1) add_dropped(highest + 1, seq - 1);
        // A checkpoint's seal is checked whatever its checksums say: that only
        // reports. A data frame whose checksums fail is known corrupt and never applied.
        if (f.header.kind == kDataFrame && seals.data_frame())
            add_break(seq, "hmac_failure", SealRule::kBreakMessage);
        if (f.header.kind == kCheckpointFrame && len >= kCheckpointPayloadSize) {
            if (check_checkpoint(seq, f.header.prev_hash, have_prev ? &prev : nullptr, payload, repeated))
                seals.sealed();
        } else if (!corrupt && !repeated && f.header.kind == kDataFrame && seq >= options_.from_position)
            apply_payload(seq, payload, len);
        prev = sha256_pair(f.bytes, kFrameHeaderSize + len, nullptr, 0);
        have_prev = true;
        highest = std::max(highest, seq);
        next_seq_ = std::max(next_seq_, seq + 1);
    }
    if (frames.stop() != FrameStop::END) add_break(frames.stop_seq(), "truncation", frame_stop_message(frames.stop()));
    unsealed_tail_ = seals.too_long() ? 0 : seals.unsealed();
}

// A seal authenticates only its own 48 bytes; it vouches for the frames before
// it only when the head it seals is the chain this reader computed, and for its
// own place only when the number it seals is its own. True when it vouches.
bool Replayer::check_checkpoint(std::uint64_t seq, const Hash& header_prev, const Hash* computed_prev,
                                const std::uint8_t* payload, bool repeated) {
    Key key{};
    try {
        key = keys_.get_key();
    } catch (const std::exception& e) {
        // Without the key the seal is unchecked, which is not the same as intact.
        add_break(seq, "hmac_failure", std::string("checkpoint HMAC not checked: ") + e.what());
        return false;
    }
    if (!checkpoint_seal_matches(payload, key)) {
        add_break(seq, "hmac_failure", "checkpoint HMAC does not match stored value");
        return false;
    }
    const bool seals_head = std::memcmp(payload, header_prev.data(), 32) == 0 &&
                            (!computed_prev || std::memcmp(payload, computed_prev->data(), 32) == 0);
    if (!seals_head || load_u64(payload + 32) != seq) {
        add_break(seq, "hmac_failure", "checkpoint does not seal the chain");
        return false;
    }
    // A repeated number is already reported; its seal vouches for nothing new.
    if (repeated) return false;
    if (seq >= break_floor_) result_.last_checkpoint_seq = seq;
    return true;
}

void Replayer::replay_v1(FileReader& r) {
    Logger::log(LogLevel::INFO, "Wal", "Replaying V1 log...");
    report_progress_ = false;
    // Its records can be rewritten by anyone: with a key in place, a log
    // without seals is itself the finding.
    // An empty file holds nothing to rewrite: it is what a crash leaves of a
    // generation created just before its header was written.
    if (options_.version1_is_break && r.size() > 0)
        add_break(0, "hmac_failure", "version-1 log carries no tamper evidence");
    RecordReader records(r);
    RecordView rec;
    std::uint64_t expected = 0;
    while (records.next(rec)) {
        const std::uint64_t seq = current_seq_ = rec.seq;
        if (seq != expected) {
            Logger::log(LogLevel::WARN, "Wal", "Sequence mismatch");
            expected = seq;
        }
        if (crc32(rec.payload(), rec.len) != rec.payload_crc)
            add_break(seq, "hash_mismatch", "CRC32 mismatch");  // and skipped: its bytes are corrupt
        else if (seq >= options_.from_position)
            apply_payload(seq, rec.payload(), rec.len);
        ++expected;
    }
    if (records.stop() != FrameStop::END)
        add_break(records.stop_seq(), "truncation", frame_stop_message(records.stop()));
    next_seq_ = expected;
}

void Replayer::apply_payload(std::uint64_t seq, const std::uint8_t* payload, std::size_t len) {
    if (is_claim_record(payload, len)) {
        AgentClaim claim;
        try {
            claim = decode_claim_record(payload, len);
        } catch (const std::exception& e) {
            // Claims are not part of the graph's integrity: an undecodable one
            // changes nothing and is not reported.
            Logger::log(LogLevel::DEBUG, "Wal",
                        "Claim record at sequence " + std::to_string(seq) + " does not decode: " + e.what());
            return;
        }
        if (options_.claims) options_.claims->restore_claim(claim);
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(payload), len);
    switch (text_record_kind(text)) {
        case TextKind::ADD: apply_add(seq, text); break;
        case TextKind::CLOSE: apply_close(seq, text); break;
        case TextKind::OTHER: break;
    }
}

void Replayer::apply_add(std::uint64_t seq, std::string_view text) {
    auto rec = parse_add_record_view(text);
    if (!rec) {
        skipped(seq, "ADD record");
        return;
    }
    if (report_progress_ && options_.progress) options_.progress(seq, rec->start_ts);
    auto pid_of = [](std::uint64_t id) { return static_cast<std::uint32_t>((id >> 32) & 0xFFFFFF); };
    // Reused for every record, so a name costs no allocation once they fit.
    src_name_.assign(rec->src_name);
    dst_name_.assign(rec->dst_name);
    const std::uint64_t src = graph_.restore_entity(rec->src_id, pid_of(rec->src_id), src_name_, rec->start_ts).id;
    const std::uint64_t dst = graph_.restore_entity(rec->dst_id, pid_of(rec->dst_id), dst_name_, rec->start_ts).id;
    CausalEdge edge;
    edge.id = 0;
    edge.type = static_cast<EdgeType>(rec->type);
    edge.src_id = src;
    edge.dst_id = dst;
    edge.start_ts = rec->start_ts;
    edge.end_ts = edge.type == EdgeType::SPAWNS ? rec->start_ts : 0;
    edge.metadata = rec->key;
    edge.occurrence_count = 1;
    edge.confidence = 1.0f;
    edge.confidence_updated_ns = graph_.clock().now_ns();
    edge.decay_rate = 0.01f;
    edge.evidence_grade = EvidenceGrade::L3;
    if (!graph_.add_edge(edge)) {
        ++result_.records_skipped;  // the graph has logged why
        return;
    }
    ++result_.entries_applied;
}

void Replayer::apply_close(std::uint64_t seq, std::string_view text) {
    auto rec = parse_close_record(text);
    if (!rec) {
        skipped(seq, "CLOSE record");
        return;
    }
    const EdgeType type = static_cast<EdgeType>(rec->type);
    // Entity ids carry the pid in their high bits, so ids that are not pids skip
    // the lookups.
    const bool pids = rec->src < kPidLimit && rec->dst < kPidLimit;
    if (rec->src == 0 && graph_.entities.count(rec->dst) != 0) {
        // Logged for a close that named no source process: the live graph closed
        // the oldest open edge of that kind into the target, whatever its source.
        graph_.close_oldest_open_edge_into(rec->dst, type, rec->key, rec->end_ts);
    } else if (pids && graph_.entities.count(rec->src) == 0 && graph_.entities.count(rec->dst) == 0) {
        graph_.close_edge_by_pids(static_cast<std::uint32_t>(rec->src), static_cast<std::uint32_t>(rec->dst), type,
                                  rec->key, rec->end_ts);
    } else {
        graph_.close_edge_by_entities(rec->src, rec->dst, type, rec->key, rec->end_ts);
    }
}

// Older generations that may hold frames at or after `from`, oldest first.
std::vector<std::string> older_generations(const std::string& path, std::uint64_t from) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const char* suffix : {kPreSnapshotSuffix, kRotatedSuffix}) {
        std::string p = path + suffix;
        LogScan s = scan_log(p);
        if (s.format == LogFormat::V2 && s.max_seq && *s.max_seq >= from) found.emplace_back(*s.first_seq, p);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// Runs one file's walk. An allocation failure (std::bad_alloc, or a
// length_error from a container asked for more than it can hold) ends it as a
// break in that file: the start goes on with what was applied and keeps the
// file aside like any damaged log. False when memory ran out.
template <class Walk>
bool walk_guarded(Replayer& replayer, const std::string& path, Walk&& walk) {
    try {
        walk();
        return true;
    } catch (const std::bad_alloc& e) {
        replayer.out_of_memory(path, e);
    } catch (const std::length_error& e) {
        replayer.out_of_memory(path, e);
    }
    return false;
}

}  // namespace

ReplayOutcome replay_log(const std::string& path, TemporalGraph& graph, IHmacKeyProvider& keys,
                         const ReplayOptions& options) {
    ReplayOutcome out;
    ReplayResult& result = out.result;
    FileReader r;
    if (!r.open(path)) {
        result.breaks.push_back(IntegrityBreak{0, "truncation", "Cannot open WAL file"});
        result.ok = false;
        return out;
    }
    const std::uint64_t size = r.size();
    const std::uint8_t* h = r.view(size < kFileHeaderSize ? static_cast<std::size_t>(size) : kFileHeaderSize);
    // A file that does not begin with the magic is no log of any version, and
    // an empty one is an empty log.
    if (size > 0 && (size < 4 || !h || load_u32(h) != kMagic)) {
        result.breaks.push_back(IntegrityBreak{0, "truncation", "invalid magic"});
        result.broken_files.push_back(path);
        result.ok = false;
        return out;
    }
    const bool v2_magic = size >= kFileHeaderSize && h && load_u32(h) == kMagic;
    const std::uint16_t version = v2_magic ? load_u16(h + 4) : 0;
    if (v2_magic && version != kVersion1 && version != kVersion2) {
        result.breaks.push_back(IntegrityBreak{0, "truncation", "Unknown format_version " + std::to_string(version)});
        result.broken_files.push_back(path);
        result.ok = false;
        return out;
    }

    std::unique_lock<GraphMutex> lock(graph.mutex);
    Replayer replayer(graph, keys, options, result);
    if (!v2_magic || version == kVersion1) {
        walk_guarded(replayer, path, [&] { replayer.replay_v1(r); });
        out.next_seq = replayer.next_seq();
        if (result.break_count() > 0) result.broken_files.push_back(path);
        result.ok = result.break_count() == 0;
        result.last_checkpoint_seq = 0;
        return out;
    }

    Logger::log(LogLevel::INFO, "Wal", "Replaying V2 log...");
    if (options.from_position > 0) {
        // Frames after the snapshot's position may sit in a generation moved
        // aside since (rotation, or a reset whose snapshot was never written).
        for (const std::string& older : older_generations(path, options.from_position)) {
            FileReader g;
            if (!g.open(older) || !g.view(kFileHeaderSize)) continue;
            g.consume(kFileHeaderSize);
            Replayer part(graph, keys, options, result);
            part.set_break_floor(options.from_position);
            const std::uint64_t before = result.break_count();
            const bool whole = walk_guarded(part, older, [&] { part.replay_v2(g); });
            if (result.break_count() > before) result.broken_files.push_back(older);
            out.next_seq = std::max(out.next_seq, part.next_seq());
            if (!whole) {
                // The later files were not read: kept aside with it, so no frame
                // of theirs is taken for one a snapshot of this run holds.
                result.broken_files.push_back(path);
                result.ok = false;
                return out;
            }
        }
    }
    r.consume(kFileHeaderSize);
    const std::uint64_t before = result.break_count();
    walk_guarded(replayer, path, [&] { replayer.replay_v2(r); });
    if (result.break_count() > before) result.broken_files.push_back(path);
    out.next_seq = std::max(out.next_seq, replayer.next_seq());
    result.unsealed_tail = replayer.unsealed_tail();
    result.ok = result.break_count() == 0;
    return out;
}

}  // namespace velmor::wal
