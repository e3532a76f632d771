// The archive tier: warm segments old enough to leave the warm tier, each
// compressed once more ("segment_<hour>.jsonl.zlib.zlib"). Only the storage
// engine's promotion pass writes here; queries read it by time window.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "graph/graph_records.h"
#include "storage/storage_files.h"
#include "util/clock.h"

namespace velmor::storage {

class ArchiveStorage {
public:
    // `warm_lock`, when given, is held over the read, write and delete of each
    // segment moved, so a warm append to that hour cannot slip in between.
    explicit ArchiveStorage(const std::string& base, std::mutex* warm_lock = nullptr,
                            const util::Clock& clock = util::SystemClock::instance());
    ArchiveStorage(const ArchiveStorage&) = delete;
    ArchiveStorage& operator=(const ArchiveStorage&) = delete;

    // Archives one warm segment and deletes it from the warm tier once the
    // archive file is on disk. An archive file of the same hour is merged with
    // it, never replaced; one that cannot be read, or a move that would need
    // more memory than there is, leaves the segment where it is (an ERROR).
    // 0 when the segment is archived (or gone already); else why it stays in
    // the warm tier, as an errno (ENOSPC when the disk is full).
    int append_segment(const std::string& warm_path);

    std::vector<CausalEdge> read_edges(std::uint64_t from_ns, std::uint64_t to_ns) const;

    static Bytes compress_data(const Bytes& in);  // zlib's default level
    static Bytes decompress_data(const Bytes& in);

    const std::string& base_dir() const { return base_; }
    std::uint64_t get_archived_segment_count() const { return archived_.load(); }

private:
    int move_segment(const std::string& warm_path);

    const std::string base_;
    std::mutex* warm_lock_;
    const util::Clock& clock_;
    std::atomic<std::uint64_t> archived_{0};
};

}  // namespace velmor::storage
