// The summary tier: one confidence summary per edge that left the graph, kept in
// memory and in "summaries.jsonl", loaded at construction and written back when
// the tier is destroyed.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
    explicit SummarizedStorage(const std::string& base);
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

    // Writes every summary to the file now (the destructor does the same).
    bool save() const;

    std::string file_path() const { return base_ + "/summaries.jsonl"; }
    static std::string format_line(const EdgeSummary& s);
    // Missing keys and numbers that do not convert read as 0.
    static EdgeSummary parse_line(const std::string& line);

private:
    void load();

    const std::string base_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::uint64_t, EdgeSummary> summaries_;
};

}  // namespace velmor::storage
