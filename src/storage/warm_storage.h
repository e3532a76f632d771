// The warm tier: closed edges that left the in-memory graph, one zlib-compressed
// file of edge lines per hour of edge start time ("segment_<hour>.jsonl.zlib").
// The pruner hands edges in, queries read them back by time window, and the
// storage engine's promotion pass moves old hours on to the archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "graph/graph_records.h"
#include "logging/log_throttle.h"
#include "storage/storage_files.h"
#include "logging/drop_tally.h"
#include "util/clock.h"

namespace velmor::storage {

class WarmStorage {
public:
    // max_segment_bytes: the most edge-line text one segment is let grow to.
    explicit WarmStorage(const std::string& base, const util::Clock& clock = util::SystemClock::instance(),
                         std::size_t max_segment_bytes = kMaxDecompressedBytes);
    // Reports the edges left out of full segments that no WARN counted yet.
    ~WarmStorage();
    WarmStorage(const WarmStorage&) = delete;
    WarmStorage& operator=(const WarmStorage&) = delete;

    // Adds the edge's line to the segment of its start hour. A segment that
    // cannot be read is never rewritten, and none grows past what its readers
    // inflate (max_segment_bytes): such edges are not stored (a WARN).
    void append_edge(const CausalEdge& edge);
    // The same for many edges: each segment they touch is rewritten once.
    void append_edges(const std::vector<CausalEdge>& edges);
    // Logs the edges left out of full segments that the WARN held back, once
    // its minute has passed, or at once when `now` (shutdown).
    void report_drops(bool now = false);

    // Every stored edge whose span meets [from_ns, to_ns] (an open edge reaches
    // to any later time), file by file in listing order, line by line.
    std::vector<CausalEdge> read_edges(std::uint64_t from_ns, std::uint64_t to_ns) const;

    // Lists every segment whose hour lies before the cutoff's hour.
    void promote_segments(std::uint64_t cutoff_ns);
    std::vector<std::string> take_promoted_segments();

    static Bytes compress_data(const Bytes& in);    // level 1
    static Bytes decompress_data(const Bytes& in);  // non-zlib passes through

    static std::string segment_name(std::uint64_t hour);
    std::string segment_path(std::uint64_t hour) const;
    const std::string& base_dir() const { return base_; }
    std::uint64_t get_edge_count() const { return edge_count_.load(); }

    // Serialises appends, reads and promotion; the archive tier holds it while
    // it moves a segment, so no append to that hour is lost in between.
    std::mutex& lock() const { return lock_; }

private:
    // Caller holds lock_. The lines (edges) written: none when the segment
    // cannot be read or rewritten; the ones that fit when it would grow past
    // what its readers inflate.
    std::uint64_t append_lines_locked(std::uint64_t hour, const std::string& lines);

    const std::string base_;
    const util::Clock& clock_;
    const std::size_t max_segment_bytes_;
    std::atomic<std::uint64_t> edge_count_{0};
    mutable std::mutex lock_;
    std::vector<std::string> promoted_;
    LogThrottle unreadable_log_;
    // Edges left out of full segments, reported in one WARN a minute that
    // counts every one since the last.
    DropTally full_drops_;
    std::string last_full_segment_;  // named in that WARN; guarded by lock_
};

}  // namespace velmor::storage
