// Structural frame and record walks; see frame_reader.h.
#include "wal/frame_reader.h"

namespace velmor::wal {

// END maps to the empty string. The return after the switch covers a value outside the enum.
const char* frame_stop_message(FrameStop stop) {
    switch (stop) {
        case FrameStop::END: return "";
        case FrameStop::TRUNCATED_HEADER: return "truncated header";
        case FrameStop::INVALID_MAGIC: return "invalid magic";
        case FrameStop::TRUNCATED_PAYLOAD: return "truncated payload";
        case FrameStop::TRUNCATED_FOOTER: return "truncated footer";
        case FrameStop::INVALID_FOOTER_MAGIC: return "invalid footer magic";
        case FrameStop::FOOTER_SEQUENCE_MISMATCH: return "footer sequence mismatch";
        case FrameStop::INVALID_RECORD_HEADER: return "invalid record header";
        case FrameStop::FRAME_TOO_LONG: return "frame longer than any the log writes";
        case FrameStop::RECORD_TOO_LONG: return "record longer than any the log writes";
    }
    return "";
}

// Only the three truncation stops count. A bad magic, an oversized length or a mismatched footer
// means the bytes are wrong, not merely cut off.
bool is_short_read(FrameStop stop) {
    return stop == FrameStop::TRUNCATED_HEADER || stop == FrameStop::TRUNCATED_PAYLOAD ||
           stop == FrameStop::TRUNCATED_FOOTER;
}

// The frame handed out by the last call is consumed only now, which keeps its view valid until
// this call. readable_end_ then marks the start of the frame about to be tried, which is where the
// walk ends if this try fails.
bool FrameReader::next(FrameView& frame) {
    if (pending_) {
        file_.consume(pending_size_);
        pending_ = false;
    }
    readable_end_ = file_.offset();
    const std::uint64_t left = file_.remaining();
    if (left == 0) {
        stop_ = FrameStop::END;
        return false;
    }
    // Fewer bytes than a header: stop_seq_ is still taken from offset 8 when at least 16 bytes
    // remain, so the stop can name the torn frame; otherwise it is 0.
    if (left < kFrameHeaderSize) {
        const std::uint8_t* part = file_.view(static_cast<std::size_t>(left));
        stop_seq_ = (part && left >= 16) ? load_u64(part + 8) : 0;
        stop_ = FrameStop::TRUNCATED_HEADER;
        return false;
    }
    const std::uint8_t* h = file_.view(kFrameHeaderSize);
    if (!h) {
        stop_ = FrameStop::TRUNCATED_HEADER;
        return false;
    }
    const FrameHeader hdr = decode_frame_header(h);
    stop_seq_ = hdr.seq;
    if (hdr.magic != kMagic) {
        stop_ = FrameStop::INVALID_MAGIC;
        return false;
    }
    // Checked before the file's length: a torn write of ours never claims more,
    // and the buffer never grows to what a crafted length asks.
    if (hdr.payload_len > kMaxPayloadSize) {
        stop_ = FrameStop::FRAME_TOO_LONG;
        return false;
    }
    // Each subtraction stays non-negative: left is at least kFrameHeaderSize here, and after this
    // check left minus the header is at least payload_len.
    if (hdr.payload_len > left - kFrameHeaderSize) {
        stop_ = FrameStop::TRUNCATED_PAYLOAD;
        return false;
    }
    if (left - kFrameHeaderSize - hdr.payload_len < kFrameFooterSize) {
        stop_ = FrameStop::TRUNCATED_FOOTER;
        return false;
    }
    // The whole frame is viewed at once, so header, payload and footer sit together in one buffer.
    // payload_len was bounded above, so the buffer stays bounded as well.
    const std::size_t size = kFrameOverhead + hdr.payload_len;
    const std::uint8_t* f = file_.view(size);
    if (!f) {
        stop_ = FrameStop::TRUNCATED_PAYLOAD;
        return false;
    }
    const FrameFooter foot = decode_frame_footer(f + kFrameHeaderSize + hdr.payload_len);
    if (foot.magic != kMagic) {
        stop_ = FrameStop::INVALID_FOOTER_MAGIC;
        return false;
    }
    if (foot.seq != hdr.seq) {
        stop_ = FrameStop::FOOTER_SEQUENCE_MISMATCH;
        return false;
    }
    // The view has not been consumed yet, so offset() is still the frame's start.
    frame.bytes = f;
    frame.offset = file_.offset();
    frame.header = hdr;
    frame.footer_crc = foot.frame_crc;
    pending_ = true;
    pending_size_ = size;
    return true;
}

// Uses the same consume-on-next pattern as FrameReader. stop_ is preset to INVALID_RECORD_HEADER,
// so every plain early false below reports that stop.
bool RecordReader::next(RecordView& record) {
    if (pending_) {
        file_.consume(pending_size_);
        pending_ = false;
    }
    readable_end_ = file_.offset();
    const std::uint64_t left = file_.remaining();
    if (left == 0) {
        stop_ = FrameStop::END;
        return false;
    }
    stop_ = FrameStop::INVALID_RECORD_HEADER;
    // A tail shorter than a header is viewed whole, so its sequence can still be read.
    // stopped_short_ then marks the record as cut off rather than broken.
    const std::uint8_t* h = file_.view(left < kV1RecordHeaderSize ? static_cast<std::size_t>(left)
                                                                  : kV1RecordHeaderSize);
    if (!h) return false;
    stop_seq_ = left >= 16 ? load_u64(h + 8) : 0;
    if (left < kV1RecordHeaderSize) {
        stopped_short_ = true;
        return false;
    }
    // A wrong magic or version means a broken record, not a short one, so stopped_short_ stays
    // false.
    if (load_u32(h) != kMagic || load_u32(h + 4) != kVersion1) return false;
    const std::uint32_t len = load_u32(h + 16);
    if (len > kMaxPayloadSize) {
        stop_ = FrameStop::RECORD_TOO_LONG;
        return false;
    }
    // len is widened to 64 bits before it is compared with the remaining bytes.
    if (static_cast<std::uint64_t>(len) > left - kV1RecordHeaderSize) {
        stopped_short_ = true;
        return false;
    }
    const std::uint8_t* rec = file_.view(kV1RecordHeaderSize + len);
    if (!rec) return false;
    record.bytes = rec;
    record.offset = file_.offset();
    record.seq = load_u64(rec + 8);
    record.len = len;
    record.payload_crc = load_u32(rec + 20);
    pending_ = true;
    pending_size_ = kV1RecordHeaderSize + len;
    // Success resets the INVALID_RECORD_HEADER preset made above.
    stop_ = FrameStop::END;
    return true;
}

}  // namespace velmor::wal
