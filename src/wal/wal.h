// The write-ahead log writer: owns the log file for the daemon's run, turns each
// graph change and graded agent claim into a hash-chained frame, seals the chain
// with HMAC checkpoints, and rotates or resets the file. Layout in wal_format.h.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "claims/agent_claim.h"
#include "graph/graph_records.h"
#include "logging/log_throttle.h"
#include "util/clock.h"
#include "wal/byte_buffer.h"
#include "wal/hmac_key_provider.h"
#include "wal/replay.h"
#include "wal/wal_format.h"

namespace velmor::wal {

struct WalOptions {
    std::uint64_t max_bytes = kDefaultMaxBytes;          // rotation threshold
    std::unique_ptr<IHmacKeyProvider> key_provider;      // default: make_hmac_key_provider()
    const util::Clock* clock = nullptr;                  // checkpoint wall time; default system
    // Test hook: called just before a group's fsync, with the frames written.
    std::function<void()> before_group_sync;
};

class Wal {
public:
    static constexpr std::size_t kMaxDeferredFrames = 10000;
    // Longest time a written data frame waits for its checkpoint.
    static constexpr std::uint64_t kMaxUnsealedNs = 60ULL * 1000000000ULL;
    // Breaks a replay keeps for the status replies and the queries' integrity
    // warnings; any further ones are counted. A crafted log can hold a break
    // in every 76 bytes.
    static constexpr std::size_t kMaxListedBreaks = 1000;

    Wal(std::string path, std::uint32_t checkpoint_interval);
    Wal(std::string path, std::uint32_t checkpoint_interval, WalOptions options);
    ~Wal();
    Wal(const Wal&) = delete;
    Wal& operator=(const Wal&) = delete;

    void log_add_edge(const CausalEdge& edge, const std::string& src_name, const std::string& dst_name);
    // src is 0 when the closing observation named no source process.
    void log_close_edge(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key,
                        std::uint64_t end_ns);
    // True once the claim's frame is in the file and synced. Frames queued
    // before it (an open group, or deferred mode) are written with it, in one
    // sync, so a claim is never reported stored while it sits in memory.
    bool log_agent_claim(const AgentClaim& claim);

    // The claims still listed in memory. Before a file is moved aside (reset or
    // rotation) they are written once more at its end, so the newest generation
    // moved aside holds every listed claim whenever a crash comes (a file whose
    // copy cannot be written is not moved aside), and again at the start of the
    // new file, which keeps their order. May be left unset.
    void set_claim_source(std::function<std::vector<AgentClaim>()> source);

    // Between begin_group() and commit_group(), the frames of log_add_edge/log_close_edge in immediate mode are
    // sealed in call order into memory (chain and sequence numbers advance as now; checkpoints due mid-group keep
    // their place); commit_group() writes them and syncs once. Called by the graph builder: begin/log_* under
    // the graph's exclusive lock, commit_group() after releasing it and before publishing anything.
    // Returns false when the group could not be written: dropped with a WARN, chain head back on the last
    // frame on disk, its sequence numbers never reused. (Also false when the frames were written but the
    // sync failed: they stay in the file.) In deferred mode frames go to the deferred queue as now and
    // commit_group() returns true. A mode switch mid-group loses or reorders nothing.
    // log_agent_claim() inside a group writes the pending frames first, then the claim, and syncs before
    // returning.
    void begin_group();
    bool commit_group();

    void set_flush_mode(bool immediate);
    void flush_deferred();
    // For a snapshot that holds every change logged before `position` (read
    // with snapshot_position() under the graph's lock): writes the frames still
    // queued (deferred mode, an open group) and syncs them, then returns the
    // position the snapshot is to note. That is `position` itself, or, when
    // frames before it could not be written (a full or failing disk), the
    // number after the last frame that reached a file: nothing numbered from
    // there up to `position` is on disk or ever will be, so a start replays
    // from there exactly what it would from `position`, and the log it finds
    // reaches the noted position whatever failed. Numbers dropped since the last
    // frame on disk are sealed into the log by a checkpoint when it can be
    // written, so the log itself shows where its series was cut.
    std::uint64_t settle_snapshot_position(std::uint64_t position);
    // Writes the queued frames and a checkpoint after the last data frame, so
    // nothing written so far is left unsealed (clean stop; also the destructor).
    void seal();
    // The time half of the sealing rule, for a periodic tick: a checkpoint once
    // kMaxUnsealedNs have passed since the last one and frames wait for it.
    void seal_if_due();
    // Keeps a log file in which start-up found integrity breaks as evidence,
    // under a ".damaged-<UTC>" name nothing replaces (the newest 16 such copies
    // are kept, an older one removed with a WARN). The current log gives way
    // to a new one whose chain starts anew. Returns the new name ("" when it
    // could not be moved).
    std::string keep_broken_aside(const std::string& file);
    // Integrity breaks found since start (start-up replay), for the status replies.
    std::uint64_t integrity_breaks_found() const { return breaks_found_.load(); }
    void note_integrity_breaks(std::uint64_t count) { breaks_found_.fetch_add(count); }
    // The source of the log key, which also seals the graph snapshot.
    IHmacKeyProvider& keys() { return *key_provider_; }
    // Keeps the old log as ".pre-snapshot" and starts an empty one. When the old
    // log cannot be moved aside it is kept and appended to (its chain goes on).
    void start_fresh_after_snapshot();
    // After a data wipe has removed the log and its generations: frames still
    // queued or in an open group are discarded (that group's commit_group()
    // returns false), and the log goes on in a new file whose chain starts from
    // nothing. Its first frame is a checkpoint, so the sequence numbers, which
    // go on, are never issued twice even after a restart. No listed claim is
    // copied into it: they belong to the data the wipe removes.
    void start_fresh_after_wipe();

    // A snapshot noting `position` is on disk: frames before it are safe there.
    // Until one covers every frame in ".1", rotation keeps appending to the
    // current file rather than replace ".1" (its frames would be in no file and
    // no snapshot).
    void note_snapshot_covers(std::uint64_t position);

    // The log position a snapshot taken now covers: the sequence number the next
    // frame will take. Sequence numbers never restart (not at rotation, reset or
    // restart), so this one number names the generation as well as the frame.
    // Read it under the graph's lock that the snapshot itself holds, so no frame
    // is logged between the two.
    std::uint64_t snapshot_position() const;

    // Replays the log (start-up). Afterwards the next frame continues the sequence
    // after every frame read and after options.from_position.
    ReplayResult replay(TemporalGraph& graph, ClaimSink* claims = nullptr, ReplayProgress progress = {},
                        std::uint64_t from_position = 0);

    // Writes the 60-byte header and 80-byte payload of the checkpoint frame with
    // the highest sequence number not above seq. Throws std::runtime_error.
    void export_checkpoint(std::uint64_t seq, const std::string& out_path);

    static std::uint32_t compute_crc32(const std::uint8_t* data, std::size_t len) { return crc32(data, len); }

    // Checkpoints are written only while true; settled by start-up.
    std::atomic<bool> chain_trusted{false};

    // Observers.
    const std::string& path() const { return path_; }
    bool is_v2() const;
    Hash chain_head() const;
    std::size_t deferred_frames() const;
    // Frames that could not be written and are lost (log unopenable, write
    // failures, dropped batches), for the daemon's status.
    std::uint64_t frames_dropped() const { return frames_dropped_.load(); }

private:
    void init_file_format();
    void restore_from_file();
    bool reopen_append();
    void close_file();
    void rotate_if_needed(std::uint64_t threshold);
    void rotate_locked();
    void repair_tail_locked();
    void move_damaged_aside_locked();
    void retire_v1_locked();
    // Renames `from` to `base` (or `base`-n) without replacing anything; false with errno set.
    // A `base` ending in a UTC stamp names a kept-aside copy, bounded per kind.
    bool rename_unique(const std::string& from, const std::string& base, std::string& chosen) const;
    bool checkpoint_due_locked() const;
    void seal_locked();
    void note_checkpoint_locked(bool written);
    void note_dropped_locked(std::uint64_t frames, const std::string& why);
    std::string drop_reason() const;
    // `encode(out)` writes at most max_len payload bytes at out and returns how
    // many; the record is built in place in the frame that carries it.
    template <class Encode>
    void append_record_locked(std::size_t max_len, Encode&& encode);
    template <class Encode>
    void write_v2_data_frame(std::size_t max_len, Encode&& encode);
    template <class Encode>
    void write_v1_record(std::size_t max_len, Encode&& encode);
    bool seal_checkpoint_into(ByteBuffer& out);  // appends a checkpoint frame; head after it in pending_head_
    void write_checkpoint_frame();
    void queue_checkpoint_frame();
    // Writes the queue and syncs; false when its frames were dropped or the sync failed.
    bool flush_queue_locked(bool group_sync);
    bool flush_deferred_locked();
    bool write_frames(const std::uint8_t* data, std::size_t len);  // false: nothing of it stays in the file
    bool write_file_header_locked();  // a v2 file that lost its header to a failed write gets it first
    bool sync_frames();
    bool write_durably(const std::uint8_t* data, std::size_t len);
    std::uint64_t sibling_floor() const;
    bool append_listed_claims_locked();
    void start_with_listed_claims_locked();

    const std::string path_;
    const std::uint32_t checkpoint_interval_;
    std::unique_ptr<IHmacKeyProvider> key_provider_;
    const util::Clock* clock_;

    mutable std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t file_size_ = 0;  // bytes on disk, tracked as we append
    std::uint64_t max_bytes_;
    std::uint64_t next_seq_ = 1;
    // The number after the last frame that reached a file: what a start would
    // find issued. Numbers from here to next_seq_ are queued, or were dropped
    // on a failed write and are in no file.
    std::uint64_t durable_next_ = 1;
    // A write took the series past dropped numbers, and no checkpoint has
    // sealed that stretch yet.
    bool gap_unsealed_ = false;
    bool is_v2_ = true;
    Hash chain_head_{};
    std::uint64_t data_frames_ = 0;  // data frames since the last checkpoint
    bool immediate_ = true;
    // Monotonic time of the last checkpoint attempt (or of opening), and the
    // unsealed count at which the next one is due: after a failed attempt (no
    // key) the next comes a whole interval or time limit later, not at every frame.
    std::uint64_t last_checkpoint_ns_ = 0;
    std::uint64_t seal_due_at_ = 0;
    bool in_tick_ = false;  // seal_if_due is asking: the time limit applies in every mode
    // The key that seals the open file, fetched at its first checkpoint: one
    // generation is sealed with one key, and a checkpoint costs no key lookup
    // (path, environment, file check). Dropped when the file is closed.
    std::optional<Key> sealing_key_;
    // A version-1 log found with a key present: never appended to, kept as the
    // previous generation before the first frame is written.
    bool retire_v1_ = false;
    std::atomic<std::uint64_t> breaks_found_{0};

    // Queued frames (deferred mode, or an open group), back to back, and the
    // chain state before the first of them, so a batch that cannot be written
    // is dropped without leaving the chain pointing at frames not in the file.
    ByteBuffer queue_;
    std::size_t queued_count_ = 0;
    Hash queue_start_head_{};
    std::uint64_t queue_start_data_ = 0;
    Hash pending_head_{};

    bool group_open_ = false;
    bool group_failed_ = false;  // a frame of the open group was dropped
    std::function<void()> before_group_sync_;

    // Bytes after the last readable frame found at open: one torn write (cut
    // off) or damage (the file is moved aside). Dealt with before the first
    // append, so start-up replay still reads the file where it stands.
    std::uint64_t valid_end_ = 0;
    std::uint64_t size_at_open_ = 0;
    bool tail_torn_ = false;
    bool damaged_ = false;

    // Why the log cannot be written, for the drop messages.
    std::string unusable_reason_;
    std::atomic<std::uint64_t> frames_dropped_{0};
    bool drop_reported_ = false;
    std::uint64_t last_drop_report_ns_ = 0;

    bool rotate_failed_ = false;
    // Newest position a snapshot on disk covers, and the last frame in ".1"
    // (read from the file once when this process has not rotated yet).
    std::uint64_t snapshot_covers_ = 0;
    std::optional<std::uint64_t> rotated_last_seq_;
    bool rotation_held_ = false;
    bool sync_failed_ = false;
    std::string last_write_error_;
    ByteBuffer scratch_;

    std::function<std::vector<AgentClaim>()> claim_source_;
    // A rotation whose copy of the claims failed is tried again after a minute,
    // not at every append.
    bool claims_copy_failed_ = false;
    std::uint64_t claims_copy_failed_ns_ = 0;
    // Each failed write drops a group; with the disk full that is every one.
    LogThrottle dropped_frames_log_;
};

}  // namespace velmor::wal
