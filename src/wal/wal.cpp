// The write-ahead log writer; see wal.h. Invariant kept throughout: the chain
// head, the next sequence number and the data-frame count describe the frames
// that are on disk or queued, never a frame that failed to be written.
#include "wal/wal.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <openssl/crypto.h>

#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/paths.h"
#include "wal/file_reader.h"
#include "wal/key_providers.h"
#include "wal/log_scan.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/kept_aside.h"

namespace velmor::wal {
namespace {

void sync_dir_of(const std::string& path) { (void)util::sync_directory(util::parent_dir(path)); }

void warn(const std::string& message) {
    Logger::log(LogLevel::WARN, "Wal", message);
}

}  // namespace

Wal::Wal(std::string path, std::uint32_t checkpoint_interval)
    : Wal(std::move(path), checkpoint_interval, WalOptions{}) {}

Wal::Wal(std::string path, std::uint32_t checkpoint_interval, WalOptions options)
    : path_(std::move(path)),
      checkpoint_interval_(checkpoint_interval),
      key_provider_(options.key_provider ? std::move(options.key_provider) : make_hmac_key_provider()),
      clock_(options.clock ? options.clock : &util::SystemClock::instance()),
      max_bytes_(options.max_bytes),
      before_group_sync_(std::move(options.before_group_sync)) {
    last_checkpoint_ns_ = clock_->monotonic_ns();
    init_file_format();
    restore_from_file();
    durable_next_ = next_seq_;
    // Once a key exists, a log that cannot carry seals is only read, never extended.
    retire_v1_ = !is_v2_ && unusable_reason_.empty() && key_provider_->has_key();
    reopen_append();
    if (is_v2_) {
        // A log with frames has a chain this process has not verified yet.
        struct stat st {};
        chain_trusted = ::stat(path_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= kFileHeaderSize;
    } else {
        chain_trusted = true;  // v1 appends never checkpoint; matters after a rotation
    }
}

Wal::~Wal() {
    std::lock_guard<std::mutex> lock(mutex_);
    seal_locked();
    close_file();
}

namespace {

// Opens the log itself: never through a symbolic link, never blocking on a
// FIFO, and only when it is a regular file. -1 with `why` set otherwise.
int open_log(const std::string& path, int flags, std::string& why) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

// The stamp that names a kept-aside log: "20261214T124520Z".
using util::utc_stamp;

}  // namespace

void Wal::init_file_format() {
    unusable_reason_.clear();
    struct stat st {};
    const bool exists = ::lstat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Left alone: appends are dropped (and counted) rather than written
        // through a link or into something that is not a log.
        is_v2_ = true;
        unusable_reason_ = S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file";
        return;
    }
    if (!exists || st.st_size == 0) {
        std::string why;
        int fd = open_log(path_, O_WRONLY | O_CREAT | O_TRUNC, why);
        is_v2_ = true;
        data_frames_ = 0;
        if (fd < 0) {
            unusable_reason_ = why;
            Logger::log(LogLevel::ERROR, "Wal", "Cannot create log file " + util::log_safe(path_) + ": " + why);
            return;
        }
        auto header = encode_file_header(kVersion2);
        const bool ok = util::write_all(fd, header.data(), header.size()) && util::sync_file(fd);
        // A header cut short would be read as damage: the file stays empty
        // instead, and gets its header before its first frame.
        if (!ok && ::ftruncate(fd, 0) != 0) warn("Could not empty log file " + path_ + " after a failed header write");
        ::close(fd);
        sync_dir_of(path_);
        if (!ok) warn("Cannot write the header of log file " + path_ + "; it is written before the first frame");
        return;
    }
    std::string why;
    int fd = open_log(path_, O_RDONLY, why);
    std::uint8_t h[kFileHeaderSize];
    is_v2_ = fd >= 0 && util::read_up_to(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h) && load_u32(h) == kMagic &&
             load_u16(h + 4) == kVersion2;
    if (fd >= 0) ::close(fd);
}

void Wal::restore_from_file() {
    if (!unusable_reason_.empty()) return;  // never read through a link or from a device
    LogScan s = scan_log(path_);
    valid_end_ = s.valid_end;
    size_at_open_ = s.size;
    tail_torn_ = s.torn_tail();
    damaged_ = s.damaged;
    if (s.format == LogFormat::V2) {
        chain_head_ = s.last_seq ? s.chain_head : Hash{};
        data_frames_ = s.unsealed_data_frames;
        next_seq_ = s.max_seq ? *s.max_seq + 1 : 1;
    } else if (s.format == LogFormat::V1) {
        next_seq_ = s.max_seq ? *s.max_seq + 1 : 0;
    }
    // A damaged file gives way to a new log that continues after every number
    // it holds, readable or not.
    if (s.max_seq_anywhere) next_seq_ = std::max(next_seq_, *s.max_seq_anywhere + 1);
    // A log without frames (new, rotated, reset or replaced just before a stop)
    // keeps the series going from the generations beside it.
    if (!s.max_seq && (s.format == LogFormat::V2 || s.format == LogFormat::MISSING || damaged_))
        next_seq_ = std::max(next_seq_, sibling_floor());
}

std::uint64_t Wal::sibling_floor() const {
    std::uint64_t floor = 0;
    auto consider = [&floor](const std::string& p) {
        LogScan s = scan_log(p);
        std::optional<std::uint64_t> m = s.max_seq_anywhere ? s.max_seq_anywhere : s.max_seq;
        if (s.format == LogFormat::V2 && m) floor = std::max(floor, *m + 1);
    };
    for (const char* suffix : {kRotatedSuffix, kPreSnapshotSuffix}) consider(path_ + suffix);
    const std::string dir = util::parent_dir(path_);
    const std::string prefix = path_.substr(path_.find_last_of('/') + 1) + kDamagedInfix;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) consider(entry.path().string());
    }
    return floor;
}

bool Wal::reopen_append() {
    close_file();
    if (!unusable_reason_.empty()) return false;
    std::string why;
    fd_ = open_log(path_, O_WRONLY | O_APPEND, why);
    if (fd_ < 0) {
        unusable_reason_ = why;
        return false;
    }
    struct stat st {};
    file_size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
}

void Wal::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (sealing_key_) OPENSSL_cleanse(sealing_key_->data(), sealing_key_->size());
    sealing_key_.reset();
}

bool Wal::write_frames(const std::uint8_t* data, std::size_t len) {
    if (fd_ < 0) return false;
    if (is_v2_ && file_size_ < kFileHeaderSize && !write_file_header_locked()) return false;
    if (!util::write_all(fd_, data, len)) {
        last_write_error_ = std::strerror(errno);
        // Cut a partial frame off again: bytes after it would be unreachable.
        if (::ftruncate(fd_, static_cast<off_t>(file_size_)) != 0)
            warn("Could not remove a partly written frame from " + path_);
        return false;
    }
    file_size_ += len;
    // Every frame written ends at next_seq_ - 1. One that starts past the
    // numbers on disk follows a stretch that was dropped.
    if (is_v2_ && len >= kFrameHeaderSize && load_u64(data + 8) > durable_next_) gap_unsealed_ = true;
    durable_next_ = next_seq_;
    return true;
}

bool Wal::write_file_header_locked() {
    const auto header = encode_file_header(kVersion2);
    if (::ftruncate(fd_, 0) == 0 && util::write_all(fd_, header.data(), header.size())) {
        file_size_ = kFileHeaderSize;
        return true;
    }
    last_write_error_ = std::strerror(errno);
    (void)::ftruncate(fd_, 0);
    return false;
}

bool Wal::sync_frames() {
    if (!util::sync_file(fd_)) {
        if (!sync_failed_) warn("Could not sync log " + path_ + ": " + std::strerror(errno));
        sync_failed_ = true;
        return false;
    }
    sync_failed_ = false;
    return true;
}

bool Wal::write_durably(const std::uint8_t* data, std::size_t len) {
    if (!write_frames(data, len)) return false;
    // The frames are in the file either way; a failed sync is reported, not undone.
    (void)sync_frames();
    return true;
}

void Wal::note_dropped_locked(std::uint64_t frames, const std::string& why) {
    if (group_open_) group_failed_ = true;
    const std::uint64_t total = frames_dropped_.fetch_add(frames) + frames;
    const std::uint64_t now = clock_->monotonic_ns();
    constexpr std::uint64_t kReportEveryNs = 60ULL * 1000000000ULL;
    if (drop_reported_ && now - last_drop_report_ns_ < kReportEveryNs) return;
    Logger::log(LogLevel::ERROR, "Wal",
                "Cannot write to log " + util::log_safe(path_) + " (" + why + "): " + std::to_string(total) +
                    " frame(s) dropped so far");
    drop_reported_ = true;
    last_drop_report_ns_ = now;
}

std::string Wal::drop_reason() const {
    if (!unusable_reason_.empty()) return unusable_reason_;
    if (fd_ < 0) return "it is not open";
    return last_write_error_.empty() ? "write failed" : last_write_error_;
}

void Wal::rotate_if_needed(std::uint64_t threshold) {
    max_bytes_ = threshold;
    if (damaged_) move_damaged_aside_locked();
    if (retire_v1_) retire_v1_locked();
    if (fd_ < 0 || file_size_ < max_bytes_) return;
    rotate_locked();
}

void Wal::rotate_locked() {
    const std::string rotated = path_ + kRotatedSuffix;
    if (!rotated_last_seq_) {
        LogScan s = scan_log(rotated);
        std::optional<std::uint64_t> last = s.max_seq_anywhere ? s.max_seq_anywhere : s.max_seq;
        rotated_last_seq_ = s.format == LogFormat::V2 && last ? *last : 0;
    }
    if (*rotated_last_seq_ != 0 && *rotated_last_seq_ >= snapshot_covers_) {
        // Replacing ".1" now would leave its frames in no file and no snapshot.
        if (!rotation_held_)
            warn("Log " + path_ + " is full, but " + rotated + " holds frames no snapshot covers yet; " +
                 "appending until one does");
        rotation_held_ = true;
        return;
    }
    rotation_held_ = false;
    flush_deferred_locked();
    const std::uint64_t now = clock_->monotonic_ns();
    if (claims_copy_failed_ && now - claims_copy_failed_ns_ < 60ULL * 1000000000ULL) return;
    if (!append_listed_claims_locked()) {
        if (!claims_copy_failed_) warn("Could not write the listed claims to " + path_ + "; rotating it later");
        claims_copy_failed_ = true;
        claims_copy_failed_ns_ = now;
        return;
    }
    claims_copy_failed_ = false;
    // The old generation ends sealed, its claim copies included: nothing after
    // its last checkpoint could be told from a forgery once the writer has moved on.
    seal_locked();
    close_file();
    if (::rename(path_.c_str(), rotated.c_str()) != 0) {
        if (!rotate_failed_) warn("Could not rotate log to " + rotated + ": " + std::strerror(errno));
        rotate_failed_ = true;
        reopen_append();
        return;
    }
    rotate_failed_ = false;
    rotated_last_seq_ = next_seq_ - 1;
    util::write_step("log rotated");
    sync_dir_of(path_);
    // The chain head and trust carry over: the new file's first frame names the
    // old file's last frame. The sequence goes on too.
    init_file_format();
    data_frames_ = 0;
    tail_torn_ = false;
    reopen_append();
    Logger::log(LogLevel::INFO, "Wal", "Rotated log to " + rotated);
    start_with_listed_claims_locked();
}

void Wal::repair_tail_locked() {
    tail_torn_ = false;
    std::uint64_t cut = file_size_ > valid_end_ ? file_size_ - valid_end_ : 0;
    if (::ftruncate(fd_, static_cast<off_t>(valid_end_)) != 0) {
        warn("Could not cut the torn frame at the end of " + path_ + ": " + std::strerror(errno));
        return;
    }
    file_size_ = valid_end_;
    warn("Cut a torn frame of " + std::to_string(cut) + " bytes from the end of " + path_);
}

void Wal::move_damaged_aside_locked() {
    damaged_ = false;
    tail_torn_ = false;
    close_file();
    // A name no generation uses: never ".1" or ".pre-snapshot", never another damaged file.
    std::string aside;
    if (!rename_unique(path_, path_ + kDamagedInfix + utc_stamp(clock_->now_ns()), aside)) {
        // Appending past the damage would write frames replay never reaches.
        unusable_reason_ = "it is damaged and could not be moved aside: " + std::string(std::strerror(errno));
        Logger::log(LogLevel::ERROR, "Wal",
                    "Log " + util::log_safe(path_) + " is damaged after byte " + std::to_string(valid_end_) +
                        " and could not be moved to " + util::log_safe(aside) + ": " + std::strerror(errno));
        return;
    }
    sync_dir_of(path_);
    Logger::log(LogLevel::ERROR, "Wal",
                "Log " + util::log_safe(path_) + " is damaged after byte " + std::to_string(valid_end_) + " of " +
                    std::to_string(size_at_open_) + "; moved it to " + util::log_safe(aside) +
                    " and started a new log in its place");
    // The new file's chain starts from nothing and holds only our own frames;
    // its numbers go on after every one in the damaged file.
    chain_head_ = Hash{};
    data_frames_ = 0;
    init_file_format();
    chain_trusted = true;
    reopen_append();
}

bool Wal::rename_unique(const std::string& from, const std::string& base, std::string& chosen) const {
    // A base that ends in a stamp names a kept-aside copy ("<log>.damaged-<UTC>",
    // "<log>.v1-<UTC>"): it is given the shared unique name, and the copies of
    // that kind are bounded so a log damaged at every start cannot fill the
    // disk. Any other base (the previous generation) is tried as it is.
    constexpr std::size_t kStamp = 16;
    const bool stamped = base.size() > kStamp && base[base.size() - 1] == 'Z' && base[base.size() - 8] == 'T';
    if (stamped) {
        const std::string kind = base.substr(0, base.size() - kStamp);
        chosen = util::rename_aside(from, kind, clock_->now_ns());
        if (chosen.empty()) return false;
        (void)util::prune_kept_aside(kind, "Wal");
        return true;
    }
    chosen = base;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, chosen.c_str(), RENAME_NOREPLACE) != 0) return false;
    sync_dir_of(from);
    return true;
}

void Wal::retire_v1_locked() {
    retire_v1_ = false;
    close_file();
    // It becomes the previous generation; one already there is never replaced.
    std::string kept;
    if (!rename_unique(path_, path_ + kRotatedSuffix, kept) &&
        !rename_unique(path_, path_ + ".v1-" + utc_stamp(clock_->now_ns()), kept)) {
        unusable_reason_ = "it is a version-1 log and could not be moved aside: " + std::string(std::strerror(errno));
        Logger::log(LogLevel::ERROR, "Wal", "Log " + util::log_safe(path_) + " " + unusable_reason_);
        return;
    }
    rotated_last_seq_.reset();
    Logger::log(LogLevel::INFO, "Wal",
                "Log " + util::log_safe(path_) + " is a version-1 log, which carries no seals; kept it as " +
                    util::log_safe(kept) + " and started a version-2 log in its place");
    chain_head_ = Hash{};
    data_frames_ = 0;
    init_file_format();
    chain_trusted = true;
    reopen_append();
}

std::string Wal::keep_broken_aside(const std::string& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool current = file == path_;
    if (current) {
        flush_deferred_locked();
        close_file();
    }
    std::string aside;
    const bool moved = rename_unique(file, path_ + kDamagedInfix + utc_stamp(clock_->now_ns()), aside);
    if (!moved)
        Logger::log(LogLevel::ERROR, "Wal",
                    "Could not keep " + util::log_safe(file) + " aside: " + std::strerror(errno));
    if (file == path_ + kRotatedSuffix) rotated_last_seq_.reset();
    if (current) {
        if (moved) {
            // The new file's chain starts from nothing, so no checkpoint of ours
            // ever seals a frame we did not write; its numbers go on.
            chain_head_ = Hash{};
            data_frames_ = 0;
            damaged_ = false;
            tail_torn_ = false;
            init_file_format();
            chain_trusted = true;
        } else {
            chain_trusted = false;  // appending goes on, but never sealed
        }
        reopen_append();
    }
    return moved ? aside : std::string();
}

bool Wal::checkpoint_due_locked() const {
    if (!chain_trusted.load() || checkpoint_interval_ == 0) return false;
    // A stretch of dropped numbers is sealed as soon as the log goes on past it.
    if (gap_unsealed_) return true;
    if (data_frames_ == 0) return false;
    if (data_frames_ >= std::max<std::uint64_t>(seal_due_at_, checkpoint_interval_)) return true;
    // Deferred frames wait for the next flush anyway; the periodic tick
    // (seal_if_due) applies the time limit to them, at no cost per frame.
    if (!immediate_ && !in_tick_) return false;
    return clock_->monotonic_ns() - last_checkpoint_ns_ >= kMaxUnsealedNs;
}

void Wal::seal_locked() {
    flush_deferred_locked();
    // Numbers dropped since the last frame on disk are sealed too: the
    // checkpoint takes the next one, so the log shows where its series was cut.
    const bool unsealed = data_frames_ > 0 || gap_unsealed_ || next_seq_ > durable_next_;
    if (is_v2_ && fd_ >= 0 && chain_trusted.load() && checkpoint_interval_ > 0 && unsealed) write_checkpoint_frame();
}

void Wal::seal() {
    std::lock_guard<std::mutex> lock(mutex_);
    seal_locked();
}

void Wal::seal_if_due() {
    std::lock_guard<std::mutex> lock(mutex_);
    // An open group is sealed by its own frames' rule when it commits.
    in_tick_ = true;
    const bool due = !group_open_ && is_v2_ && fd_ >= 0 && checkpoint_due_locked();
    in_tick_ = false;
    if (due) seal_locked();
}

void Wal::note_checkpoint_locked(bool written) {
    last_checkpoint_ns_ = clock_->monotonic_ns();
    if (written) {
        data_frames_ = 0;
        gap_unsealed_ = false;
    }
    seal_due_at_ = written ? 0 : data_frames_ + checkpoint_interval_;
}

template <class Encode>
void Wal::append_record_locked(std::size_t max_len, Encode&& encode) {
    rotate_if_needed(max_bytes_);
    if (tail_torn_ && fd_ >= 0) repair_tail_locked();
    if (fd_ < 0) {
        note_dropped_locked(1, drop_reason());
        return;
    }
    if (is_v2_)
        write_v2_data_frame(max_len, encode);
    else
        write_v1_record(max_len, encode);
}

template <class Encode>
void Wal::write_v2_data_frame(std::size_t max_len, Encode&& encode) {
    auto checkpoint_due = [this] { return checkpoint_due_locked(); };
    if (immediate_ && !group_open_) {
        scratch_.clear();
        std::uint8_t* frame = scratch_.extend(kFrameOverhead + max_len);
        const std::size_t len = encode(frame + kFrameHeaderSize);
        scratch_.shrink_to(kFrameOverhead + len);
        Hash head = seal_frame(frame, kDataFrame, next_seq_, chain_head_, len);
        ++next_seq_;  // never reused, written or not: a snapshot may already cover it
        if (!write_durably(scratch_.data(), scratch_.size())) {
            note_dropped_locked(1, drop_reason());
            return;
        }
        chain_head_ = head;
        ++data_frames_;
        if (checkpoint_due()) write_checkpoint_frame();
        return;
    }
    // Queued: deferred mode, or a group in immediate mode.
    if (queued_count_ >= kMaxDeferredFrames) {
        if (!immediate_) warn("Deferred buffer full — flushing early");
        flush_queue_locked(false);
    }
    if (queued_count_ == 0) {
        queue_start_head_ = chain_head_;
        queue_start_data_ = data_frames_;
    }
    const std::size_t at = queue_.size();
    std::uint8_t* frame = queue_.extend(kFrameOverhead + max_len);
    const std::size_t len = encode(frame + kFrameHeaderSize);
    queue_.shrink_to(at + kFrameOverhead + len);
    chain_head_ = seal_frame(frame, kDataFrame, next_seq_, chain_head_, len);
    ++next_seq_;
    ++data_frames_;
    ++queued_count_;
    // The checkpoint keeps its place among the queued frames and reaches the
    // disk with them: sealing never forces a write in deferred (quiet) mode.
    if (checkpoint_due()) queue_checkpoint_frame();
}

template <class Encode>
void Wal::write_v1_record(std::size_t max_len, Encode&& encode) {
    scratch_.clear();
    std::uint8_t* rec = scratch_.extend(kV1RecordHeaderSize + max_len);
    const std::size_t len = encode(rec + kV1RecordHeaderSize);
    scratch_.shrink_to(kV1RecordHeaderSize + len);
    encode_v1_record_header(next_seq_, rec + kV1RecordHeaderSize, len, rec);
    ++next_seq_;
    if (!write_durably(scratch_.data(), scratch_.size())) note_dropped_locked(1, drop_reason());
}

bool Wal::seal_checkpoint_into(ByteBuffer& out) {
    if (!sealing_key_) {
        try {
            sealing_key_ = key_provider_->get_key();
        } catch (const std::exception& e) {
            warn(std::string("Checkpoint skipped: ") + e.what());
            return false;
        }
    }
    auto payload = build_checkpoint_payload(chain_head_, next_seq_, clock_->now_ns(), *sealing_key_);
    std::uint8_t* frame = out.extend(kFrameOverhead + payload.size());
    std::memcpy(frame + kFrameHeaderSize, payload.data(), payload.size());
    pending_head_ = seal_frame(frame, kCheckpointFrame, next_seq_, chain_head_, payload.size());
    ++next_seq_;
    return true;
}

void Wal::write_checkpoint_frame() {
    scratch_.clear();
    if (!seal_checkpoint_into(scratch_)) {
        note_checkpoint_locked(false);
        return;
    }
    if (!write_durably(scratch_.data(), scratch_.size())) {
        note_dropped_locked(1, drop_reason());
        note_checkpoint_locked(false);
        return;
    }
    chain_head_ = pending_head_;
    note_checkpoint_locked(true);
}

void Wal::queue_checkpoint_frame() {
    if (!seal_checkpoint_into(queue_)) {
        note_checkpoint_locked(false);
        return;
    }
    chain_head_ = pending_head_;
    ++queued_count_;
    note_checkpoint_locked(true);
}

bool Wal::flush_queue_locked(bool group_sync) {
    if (queued_count_ == 0) return true;
    const std::size_t count = queued_count_;
    bool written = fd_ >= 0 && write_frames(queue_.data(), queue_.size());
    queue_.clear();
    queued_count_ = 0;
    if (!written) {
        const std::string why = drop_reason();
        if (group_open_ && immediate_)
            dropped_frames_log_.log(LogLevel::WARN, "Wal",
                                    "Dropped a group of " + std::to_string(count) +
                                        " log frames that could not be written: " + why);
        else
            dropped_frames_log_.log(LogLevel::WARN, "Wal",
                                    "Dropped " + std::to_string(count) +
                                        " deferred log frames that could not be written: " + why);
        note_dropped_locked(count, drop_reason());
        // The chain goes back to the last frame on disk; the sequence numbers
        // stay taken, since a snapshot may already cover them.
        chain_head_ = queue_start_head_;
        data_frames_ = queue_start_data_;
        return false;
    }
    if (group_sync && before_group_sync_) before_group_sync_();
    const bool synced = sync_frames();
    if (gap_unsealed_ && checkpoint_due_locked()) write_checkpoint_frame();
    return synced;
}

bool Wal::flush_deferred_locked() { return flush_queue_locked(false); }

void Wal::begin_group() {
    std::lock_guard<std::mutex> lock(mutex_);
    group_open_ = true;
    group_failed_ = false;
}

bool Wal::commit_group() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!group_open_) return true;
    bool ok = true;
    if (immediate_) ok = flush_queue_locked(true) && !group_failed_;
    group_open_ = false;
    group_failed_ = false;
    return ok;
}

void Wal::log_add_edge(const CausalEdge& edge, const std::string& src_name, const std::string& dst_name) {
    // Names are cut as the snapshot cuts them, so no frame outgrows what the
    // readers take (an imported entity's name has no other bound).
    const AddRecordView r{static_cast<std::uint8_t>(edge.type), edge.src_id, logged_name(src_name), edge.dst_id,
                          logged_name(dst_name), edge.start_ts, edge.metadata};
    std::lock_guard<std::mutex> lock(mutex_);
    append_record_locked(add_record_max_size(r.src_name.size(), r.dst_name.size()),
                         [&r](std::uint8_t* out) { return encode_add_record(r, reinterpret_cast<char*>(out)); });
}

void Wal::log_close_edge(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key,
                         std::uint64_t end_ns) {
    const CloseRecord r{static_cast<std::uint8_t>(type), src, dst, key, end_ns};
    std::lock_guard<std::mutex> lock(mutex_);
    append_record_locked(kCloseRecordMaxSize,
                         [&r](std::uint8_t* out) { return encode_close_record(r, reinterpret_cast<char*>(out)); });
}

bool Wal::log_agent_claim(const AgentClaim& claim) {
    std::vector<std::uint8_t> record = encode_claim_record(claim);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t dropped = frames_dropped_.load();
    append_record_locked(record.size(), [&record](std::uint8_t* out) {
        if (!record.empty()) std::memcpy(out, record.data(), record.size());
        return record.size();
    });
    // Its sender is answered, or its file deleted, once it is synced: queued
    // frames (a group, or deferred mode) go first, then the claim, in one sync.
    const bool synced = queued_count_ > 0 ? flush_queue_locked(false) : !sync_failed_;
    return synced && frames_dropped_.load() == dropped;
}

void Wal::set_claim_source(std::function<std::vector<AgentClaim>()> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    claim_source_ = std::move(source);
}

// A new file starts with the listed claims too, oldest first, so that reading
// the generations in order gives them back in the order they were listed.
// Their safety does not depend on it: the file before holds them already.
void Wal::start_with_listed_claims_locked() {
    if (!append_listed_claims_locked()) warn("Could not write the listed claims at the start of " + path_);
}

bool Wal::append_listed_claims_locked() {
    if (!claim_source_) return true;
    const std::vector<AgentClaim> claims = claim_source_();
    if (claims.empty()) return true;
    if (fd_ < 0) return false;
    const std::uint64_t dropped = frames_dropped_.load();
    // Queued as a group, so the whole copy costs one write and one sync.
    const bool group_was_open = group_open_;
    const bool group_had_failed = group_failed_;
    group_open_ = true;
    for (const AgentClaim& claim : claims) {
        const std::vector<std::uint8_t> record = encode_claim_record(claim);
        auto copy = [&record](std::uint8_t* out) {
            if (!record.empty()) std::memcpy(out, record.data(), record.size());
            return record.size();
        };
        if (is_v2_)
            write_v2_data_frame(record.size(), copy);
        else
            write_v1_record(record.size(), copy);
    }
    const bool synced = flush_queue_locked(false);
    group_open_ = group_was_open;
    group_failed_ = group_had_failed;
    return synced && frames_dropped_.load() == dropped;
}

void Wal::set_flush_mode(bool immediate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (immediate && !immediate_) flush_deferred_locked();
    immediate_ = immediate;
}

void Wal::flush_deferred() {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_deferred_locked();
}

std::uint64_t Wal::settle_snapshot_position(std::uint64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Written, or dropped for good: no frame before `position` reaches a file later.
    (void)flush_queue_locked(false);
    if (next_seq_ > durable_next_) seal_locked();
    // A version-1 log carries no seals to check a position against, and its
    // numbers start at 0, which a snapshot reads as covering the whole log.
    return is_v2_ ? std::min(position, durable_next_) : position;
}

void Wal::start_fresh_after_snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_deferred_locked();
    if (!append_listed_claims_locked()) {
        // Moving it aside now would replace the one copy of claims logged before it.
        warn("Could not write the listed claims to " + path_ + " before the reset — keeping the current log");
        return;
    }
    seal_locked();
    close_file();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        const std::string backup = path_ + kPreSnapshotSuffix;
        if (::rename(path_.c_str(), backup.c_str()) != 0) {
            // Truncating would destroy the only copy of the log; keep it and its chain.
            warn("Could not backup WAL before snapshot-reset: " + std::string(std::strerror(errno)) +
                 " — keeping the current log");
            reopen_append();
            return;
        }
        util::write_step("log moved to pre-snapshot");
        sync_dir_of(path_);
        Logger::log(LogLevel::INFO, "Wal", "Backed up historical WAL to " + backup);
    }
    chain_head_ = Hash{};
    data_frames_ = 0;
    tail_torn_ = false;
    damaged_ = false;
    retire_v1_ = false;
    init_file_format();
    util::write_step("new log created");
    chain_trusted = true;
    reopen_append();
    // The new file opens with a checkpoint, so it records, sealed, the number
    // it continues from even when the old one is replaced at the next reset:
    // a snapshot position beyond every number on disk is then a forgery.
    if (is_v2_ && fd_ >= 0 && checkpoint_interval_ > 0) write_checkpoint_frame();
    util::write_step("new log checkpoint written");
    start_with_listed_claims_locked();
}

void Wal::start_fresh_after_wipe() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing queued reaches a file: those frames describe what was wiped. Their
    // numbers stay spent.
    queue_.clear();
    queued_count_ = 0;
    if (group_open_) group_failed_ = true;
    close_file();
    // The wipe normally removed it already; a file written there since is as
    // old as the wipe, and a link is removed, never followed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        warn("Could not remove " + path_ + " for the fresh log: " + std::strerror(errno));
    chain_head_ = Hash{};
    pending_head_ = Hash{};
    data_frames_ = 0;
    tail_torn_ = false;
    damaged_ = false;
    retire_v1_ = false;
    rotation_held_ = false;
    rotate_failed_ = false;
    claims_copy_failed_ = false;
    rotated_last_seq_ = 0;
    valid_end_ = 0;
    size_at_open_ = 0;
    // What a start would now find issued: no frame of the wiped files counts.
    durable_next_ = std::max<std::uint64_t>(1, sibling_floor());
    gap_unsealed_ = false;
    init_file_format();
    chain_trusted = true;
    reopen_append();
    if (is_v2_ && fd_ >= 0 && checkpoint_interval_ > 0) write_checkpoint_frame();
    Logger::log(LogLevel::INFO, "Wal", "Log wiped; continuing in a fresh file at sequence " + std::to_string(next_seq_));
}

void Wal::note_snapshot_covers(std::uint64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_covers_ = std::max(snapshot_covers_, position);
}

std::uint64_t Wal::snapshot_position() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_seq_;
}

ReplayResult Wal::replay(TemporalGraph& graph, ClaimSink* claims, ReplayProgress progress,
                         std::uint64_t from_position) {
    ReplayOptions options;
    options.claims = claims;
    options.progress = std::move(progress);
    options.from_position = from_position;
    options.checkpoint_interval = checkpoint_interval_;
    options.max_breaks_listed = kMaxListedBreaks;
    ReplayOutcome out = replay_log(path_, graph, *key_provider_, options);
    std::lock_guard<std::mutex> lock(mutex_);
    next_seq_ = std::max({next_seq_, out.next_seq, from_position});
    durable_next_ = std::max(durable_next_, out.next_seq);
    return out.result;
}

void Wal::export_checkpoint(std::uint64_t seq, const std::string& out_path) {
    FileReader r;
    if (!is_v2()) throw std::runtime_error("export_checkpoint requires V2 WAL");
    if (!r.open(path_)) throw std::runtime_error("cannot open WAL");
    r.view(kFileHeaderSize);
    r.consume(kFileHeaderSize);
    std::vector<std::uint8_t> best;
    std::uint64_t best_seq = 0;
    while (const std::uint8_t* h = r.view(kFrameHeaderSize)) {
        std::uint32_t len = load_u32(h + 16);
        std::uint64_t s = load_u64(h + 8);
        if (len > kMaxPayloadSize || static_cast<std::uint64_t>(len) + kFrameOverhead > r.remaining()) break;
        h = r.view(kFrameOverhead + len);
        if (!h) break;
        if (h[6] == kCheckpointFrame && len == kCheckpointPayloadSize && s <= seq && (best.empty() || s >= best_seq)) {
            best.assign(h, h + kFrameHeaderSize + len);
            best_seq = s;
        }
        r.consume(kFrameOverhead + len);
    }
    if (best.empty()) throw std::runtime_error("no checkpoint found for sequence");
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write checkpoint export");
    out.write(reinterpret_cast<const char*>(best.data()), static_cast<std::streamsize>(best.size()));
}

bool Wal::is_v2() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return is_v2_;
}

Hash Wal::chain_head() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chain_head_;
}

std::size_t Wal::deferred_frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_count_;
}

}  // namespace velmor::wal
