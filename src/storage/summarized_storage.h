// The summary tier: one confidence summary per edge that left the graph, kept in
// memory and in "summaries.jsonl", loaded at construction and written back when
// the tier is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/log_throttle.h"
#include "storage/storage_files.h"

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
    // The summary file is read whole, and never written larger than this.
    static constexpr std::uint64_t kMaxFileBytes = kMaxDecompressedBytes;

    // Loads the file. One that cannot be used is kept as "summaries.jsonl.bad"
    // with a WARN (an ERROR when it cannot be held in memory), so the save at
    // destruction loses none of it: a link, FIFO, folder or larger file in its
    // place, or one holding more lines than a file of that size written by
    // save can hold, is not read at all; lines that are no summary (no edge
    // id, or one already read) are skipped, the rest kept. Should the rename
    // fail, nothing is saved over the file.
    explicit SummarizedStorage(const std::string& base, std::uint64_t max_file_bytes = kMaxFileBytes);
    ~SummarizedStorage();
    SummarizedStorage(const SummarizedStorage&) = delete;
    SummarizedStorage& operator=(const SummarizedStorage&) = delete;

    void store_summary(const EdgeSummary& summary);
    EdgeSummary get_summary(std::uint64_t edge_id) const;
    // First seen at or after from_ns and last seen at or before to_ns.
    std::vector<EdgeSummary> get_summaries(std::uint64_t from_ns, std::uint64_t to_ns) const;
    std::uint64_t get_summary_count() const;
    // Forgets every summary (data wipe), so the save at destruction writes none back.
    void clear_all();

    // Writes every summary to the file now (the destructor does the same); when
    // they would take more than the file may hold, the ones last seen longest
    // ago are left out (one WARN an hour with how many), so the next load reads
    // back everything written.
    bool save() const;
    // The most lines a file of the size limit holds as save writes them.
    std::size_t max_summaries() const;

    std::string file_path() const { return base_ + "/summaries.jsonl"; }
    static std::string format_line(const EdgeSummary& s);
    // Missing keys and numbers that do not convert read as 0.
    static EdgeSummary parse_line(const std::string& line);

private:
    void load();
    void load_file(const std::string& path);
    // Keeps the file aside with one WARN; false (and nothing saved over it) when it stays.
    void set_aside(const std::string& path, const std::string& problem);

    const std::string base_;
    const std::uint64_t max_file_bytes_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, EdgeSummary> summaries_;
    // The unusable file is still in place: nothing is saved over it.
    bool held_back_ = false;
    mutable LogThrottle trim_log_{3600ULL * 1'000'000'000ULL};
};

}  // namespace velmor::storage
