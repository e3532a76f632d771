// The one structural reader of log frames and version-1 records, shared by
// replay, `verify` and the writer's open-time scan, so that all three agree on
// where the readable log ends. It checks only what makes a frame readable
// (magics, lengths, footer sequence); checksums, links and seals are replay's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wal/file_reader.h"
#include "wal/wal_format.h"

namespace velmor::wal {

// Why a walk ended. END means every byte of the file was read.
enum class FrameStop {
    END,
    TRUNCATED_HEADER,
    INVALID_MAGIC,
    TRUNCATED_PAYLOAD,
    TRUNCATED_FOOTER,
    INVALID_FOOTER_MAGIC,
    FOOTER_SEQUENCE_MISMATCH,
    INVALID_RECORD_HEADER,  // version 1: a record header or payload that cannot be read
    FRAME_TOO_LONG,         // a length beyond kMaxPayloadSize: never written, never read
    RECORD_TOO_LONG,        // the same in a version-1 record
};

// The break message of a stop ("truncated header", ...); empty for END.
const char* frame_stop_message(FrameStop stop);

// True for the stops that one write cut short at the end of the file leaves.
bool is_short_read(FrameStop stop);

// One complete version-2 frame, viewed in the reader's buffer: valid until the
// next call to next().
struct FrameView {
    const std::uint8_t* bytes = nullptr;  // header, payload, footer
    std::uint64_t offset = 0;             // in the file
    FrameHeader header;
    std::uint32_t footer_crc = 0;
    std::size_t len() const { return header.payload_len; }
    const std::uint8_t* payload() const { return bytes + kFrameHeaderSize; }
    std::size_t size() const { return kFrameOverhead + header.payload_len; }
};

// Walks version-2 frames from the reader's position (just after the file header).
class FrameReader {
public:
    explicit FrameReader(FileReader& file) : file_(file) {}

    // The next complete frame, or false with stop() and stop_seq() set.
    bool next(FrameView& frame);
    FrameStop stop() const { return stop_; }
    // The sequence number of the frame the walk stopped in (0 when unread).
    std::uint64_t stop_seq() const { return stop_seq_; }
    // File offset where the readable frames end.
    std::uint64_t readable_end() const { return readable_end_; }

private:
    FileReader& file_;
    FrameStop stop_ = FrameStop::END;
    std::uint64_t stop_seq_ = 0;
    std::uint64_t readable_end_ = 0;
    bool pending_ = false;  // a frame handed out and not consumed yet
    std::size_t pending_size_ = 0;
};

// The sealing rule every reader of version-2 frames applies. A writer with a key
// seals at most `interval` data frames with each checkpoint (and the last ones
// at every clean stop), so a longer run of data frames that no checkpoint
// vouches for did not come from it: a break. A shorter run at the end of a log
// is what a crash leaves, and is reported but not a break. Interval 0 (never
// seal) turns the rule off.
class SealRule {
public:
    static constexpr const char* kBreakMessage = "frames not sealed by a checkpoint";

    explicit SealRule(std::uint32_t interval) : interval_(interval) {}
    // Counts one data frame; true for the frame that makes its run too long
    // (once per run).
    bool data_frame() { return ++unsealed_ == static_cast<std::uint64_t>(interval_) + 1 && interval_ != 0; }
    // A checkpoint vouches for the frames before it.
    void sealed() { unsealed_ = 0; }
    // Data frames since the last checkpoint (or the start).
    std::uint64_t unsealed() const { return unsealed_; }
    bool too_long() const { return interval_ != 0 && unsealed_ > interval_; }

private:
    std::uint32_t interval_;
    std::uint64_t unsealed_ = 0;
};

// One complete version-1 record.
struct RecordView {
    const std::uint8_t* bytes = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t seq = 0;
    std::uint32_t len = 0;
    std::uint32_t payload_crc = 0;
    const std::uint8_t* payload() const { return bytes + kV1RecordHeaderSize; }
    std::size_t size() const { return kV1RecordHeaderSize + len; }
};

// Walks version-1 records from offset 0.
class RecordReader {
public:
    explicit RecordReader(FileReader& file) : file_(file) {}
    bool next(RecordView& record);
    FrameStop stop() const { return stop_; }
    std::uint64_t stop_seq() const { return stop_seq_; }
    std::uint64_t readable_end() const { return readable_end_; }
    // The walk stopped in a record cut short rather than at a broken one.
    bool stopped_short() const { return stopped_short_; }

private:
    FileReader& file_;
    FrameStop stop_ = FrameStop::END;
    std::uint64_t stop_seq_ = 0;
    std::uint64_t readable_end_ = 0;
    bool stopped_short_ = false;
    bool pending_ = false;
    std::size_t pending_size_ = 0;
};

}  // namespace velmor::wal
