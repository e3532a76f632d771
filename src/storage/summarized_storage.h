// The summary tier: one confidence summary per edge that left the graph, kept in
// memory and in "summaries.jsonl", loaded at construction and written back when
// the tier is destroyed. What a save writes, the next load reads back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/drop_tally.h"
#include "storage/storage_files.h"
#include "util/clock.h"

namespace velmor::storage {

struct EdgeSummary {
    std::uint64_t edge_id = 0;  // 0: no summary
    float min_confidence = 0.0f;
    float max_confidence = 0.0f;
    float mean_confidence = 0.0f;
    std::uint32_t occurrence_count = 0;
    std::uint64_t first_seen_ns = 0;
    std::uint64_t last_seen_ns = 0;
};

class SummarizedStorage {
public:
    // The summary file is never read, nor written, larger than this.
    static constexpr std::uint64_t kMaxFileBytes = kMaxDecompressedBytes;
    // Summaries a save leaves out are reported at most once an hour, and what
    // is held back at destruction.
    static constexpr std::uint64_t kDropReportIntervalNs = 3600ULL * 1'000'000'000ULL;

    // Loads the file line by line. One that is not read at all is kept as
    // "summaries.jsonl.bad-<UTC>" at once with a WARN (an ERROR when it cannot be held
    // in memory): a link, FIFO, folder or larger file in its place, or one
    // holding more lines than a file of that size written by save can hold.
    // One that is read but cannot be written back whole (lines that are no
    // summary: no edge id, or one already read; or summaries that written back
    // would take more than the file may hold) is used, and kept as
    // "summaries.jsonl.bad-<UTC>" by the save that replaces it, with one WARN at load
    // saying why. While a file could not be kept aside, nothing is saved over it.
    explicit SummarizedStorage(const std::string& base, std::uint64_t max_file_bytes = kMaxFileBytes,
                               const util::Clock& clock = util::SystemClock::instance());
    // Saves, then reports the left-out summaries the throttle still holds back.
    ~SummarizedStorage();
    SummarizedStorage(const SummarizedStorage&) = delete;
    SummarizedStorage& operator=(const SummarizedStorage&) = delete;

    // A summary of edge id 0 is no summary (the loader skips its line): it is not stored.
    void store_summary(const EdgeSummary& summary);
    EdgeSummary get_summary(std::uint64_t edge_id) const;
    // First seen at or after from_ns and last seen at or before to_ns.
    std::vector<EdgeSummary> get_summaries(std::uint64_t from_ns, std::uint64_t to_ns) const;
    std::uint64_t get_summary_count() const;
    // Forgets every summary (data wipe), so the save at destruction writes none back.
    void clear_all();

    // Writes every summary to the file now (the destructor does the same),
    // line by line, never holding the file's text whole. When they would take
    // more than the file may hold, the ones last seen longest ago are left out
    // of it and forgotten, each counted once in the throttled WARN "Summaries
    // would take more than ...", so the next load reads back everything
    // written and a later save reports none of them again.
    bool save();
    // The most lines a file of the size limit holds as save writes them: the
    // limit over the shortest line save writes.
    std::size_t max_summaries() const;

    std::string file_path() const { return base_ + "/summaries.jsonl"; }
    static std::string format_line(const EdgeSummary& s);
    // The bytes a summary takes in the file: format_line's length and the line
    // feed, counted without building the line.
    static std::size_t written_bytes(const EdgeSummary& s);
    // Missing keys and numbers that do not convert read as 0.
    static EdgeSummary parse_line(std::string_view line);

private:
    void load();
    void load_file(const std::string& path);
    // Keeps a file that was not read aside now, with one WARN.
    void set_aside(const std::string& path, const std::string& problem);
    bool save_unlocked();
    // The WARN that reports summaries left out of saves.
    void log_dropped(std::uint64_t count) const;

    const std::string base_;
    const std::uint64_t max_file_bytes_;
    const util::Clock& clock_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, EdgeSummary> summaries_;
    // The file at the path is to be kept aside before anything is saved over
    // it: read only in part, too large written back, or not read and not
    // moved at load. Guarded by mutex_.
    bool aside_pending_ = false;
    DropTally dropped_;
};

}  // namespace velmor::storage
