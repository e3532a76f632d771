// Edge summaries and their JSON-lines file; see summarized_storage.h.
#include "storage/summarized_storage.h"

#include <charconv>
#include <mutex>
#include <string_view>

#include "storage/storage_files.h"

namespace velmor::storage {

namespace {

float find_float(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return 0.0f;
    const char* first = line.data() + at + key.size();
    float v = 0.0f;
    auto r = std::from_chars(first, line.data() + line.size(), v, std::chars_format::general);
    return r.ec == std::errc() ? v : 0.0f;
}

}  // namespace

SummarizedStorage::SummarizedStorage(const std::string& base) : base_(base) {
    make_dirs(base_);
    load();
}

SummarizedStorage::~SummarizedStorage() { save(); }

std::string SummarizedStorage::format_line(const EdgeSummary& s) {
    std::string out = "{\"edge_id\":" + std::to_string(s.edge_id);
    out += ",\"min_confidence\":" + format_float(s.min_confidence);
    out += ",\"max_confidence\":" + format_float(s.max_confidence);
    out += ",\"mean_confidence\":" + format_float(s.mean_confidence);
    out += ",\"occurrence_count\":" + std::to_string(s.occurrence_count);
    out += ",\"first_seen_ns\":" + std::to_string(s.first_seen_ns);
    out += ",\"last_seen_ns\":" + std::to_string(s.last_seen_ns);
    out += "}";
    return out;
}

EdgeSummary SummarizedStorage::parse_line(const std::string& line) {
    EdgeSummary s;
    s.edge_id = find_u64(line, "\"edge_id\":").value_or(0);
    s.min_confidence = find_float(line, "\"min_confidence\":");
    s.max_confidence = find_float(line, "\"max_confidence\":");
    s.mean_confidence = find_float(line, "\"mean_confidence\":");
    const std::uint64_t count = find_u64(line, "\"occurrence_count\":").value_or(0);
    s.occurrence_count = static_cast<std::uint32_t>(count);
    s.first_seen_ns = find_u64(line, "\"first_seen_ns\":").value_or(0);
    s.last_seen_ns = find_u64(line, "\"last_seen_ns\":").value_or(0);
    return s;
}

void SummarizedStorage::load() {
    auto bytes = read_whole_file(file_path());
    if (!bytes) return;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::unique_lock lk(mutex_);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        if (nl > pos) {
            EdgeSummary s = parse_line(std::string(text.substr(pos, nl - pos)));
            if (s.edge_id != 0) summaries_[s.edge_id] = s;
        }
        pos = nl + 1;
    }
}

void SummarizedStorage::clear_all() {
    std::unique_lock lock(mutex_);
    summaries_.clear();
}

bool SummarizedStorage::save() const {
    std::unique_lock lk(mutex_);
    std::string text;
    for (const auto& [id, s] : summaries_) {
        text += format_line(s);
        text += '\n';
    }
    return replace_file(file_path(), file_path() + ".tmp", text.data(), text.size()) == Replace::OK;
}

void SummarizedStorage::store_summary(const EdgeSummary& summary) {
    std::unique_lock lk(mutex_);
    summaries_[summary.edge_id] = summary;
}

EdgeSummary SummarizedStorage::get_summary(std::uint64_t edge_id) const {
    std::shared_lock lk(mutex_);
    auto it = summaries_.find(edge_id);
    return it == summaries_.end() ? EdgeSummary{} : it->second;
}

std::vector<EdgeSummary> SummarizedStorage::get_summaries(std::uint64_t from_ns, std::uint64_t to_ns) const {
    std::shared_lock lk(mutex_);
    std::vector<EdgeSummary> out;
    for (const auto& [id, s] : summaries_) {
        if (s.first_seen_ns >= from_ns && s.last_seen_ns <= to_ns) out.push_back(s);
    }
    return out;
}

std::uint64_t SummarizedStorage::get_summary_count() const {
    std::shared_lock lk(mutex_);
    return summaries_.size();
}

}  // namespace velmor::storage
