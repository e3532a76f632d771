// Edge summaries and their JSON-lines file; see summarized_storage.h.
#include "storage/summarized_storage.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <new>
#include <string_view>

#include "logging/logging.h"
#include "util/file_io.h"
#include "util/json_escape.h"

namespace velmor::storage {

namespace {

constexpr const char* kComponent = "SummarizedStorage";

float find_float(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return 0.0f;
    const char* first = line.data() + at + key.size();
    float v = 0.0f;
    auto r = std::from_chars(first, line.data() + line.size(), v, std::chars_format::general);
    return r.ec == std::errc() ? v : 0.0f;
}

}  // namespace

SummarizedStorage::SummarizedStorage(const std::string& base, std::uint64_t max_file_bytes)
    : base_(base), max_file_bytes_(max_file_bytes) {
    make_dirs(base_);
    load();
}

SummarizedStorage::~SummarizedStorage() { save(); }

std::size_t SummarizedStorage::max_summaries() const {
    // Every line save writes has every member; the shortest has one-digit numbers.
    const std::size_t shortest = format_line(EdgeSummary{1, 0, 0, 0, 0, 0, 0}).size() + 1;
    return static_cast<std::size_t>(max_file_bytes_ / shortest);
}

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
    const std::string path = file_path();
    std::unique_lock lk(mutex_);
    try {
        load_file(path);
    } catch (const std::bad_alloc&) {
        summaries_.clear();
        held_back_ = !util::move_aside(path);
        Logger::log(LogLevel::ERROR, kComponent,
                    "Summary file " + util::log_safe(path) + " could not be held in memory, not read; " +
                        (held_back_ ? "it could not be kept aside" : "kept as " + util::log_safe(path + ".bad")));
    }
}

void SummarizedStorage::set_aside(const std::string& path, const std::string& problem) {
    held_back_ = !util::keep_aside(path, kComponent, problem);
}

void SummarizedStorage::load_file(const std::string& path) {
    Bytes bytes;
    const util::GuardedRead read = util::read_guarded(path, max_file_bytes_, bytes);
    if (read.status == util::ReadStatus::MISSING) return;
    if (read.status == util::ReadStatus::REFUSED) {
        set_aside(path, "Summary file " + util::log_safe(path) + " " + read.refusal + ", not read");
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t limit = max_summaries();
    std::size_t lines = 0;
    std::size_t skipped = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        if (nl > pos) {
            if (++lines > limit) {
                summaries_.clear();
                set_aside(path, "Summary file " + util::log_safe(path) + " holds more lines than a file of " +
                                    util::describe_size(max_file_bytes_) + " written by the daemon (" +
                                    std::to_string(limit) + "), not read");
                return;
            }
            EdgeSummary s = parse_line(std::string(text.substr(pos, nl - pos)));
            if (s.edge_id == 0 || summaries_.count(s.edge_id) != 0) ++skipped;
            if (s.edge_id != 0) summaries_[s.edge_id] = s;
        }
        pos = nl + 1;
    }
    // The next save would write the file without those lines.
    if (skipped > 0)
        set_aside(path, "Summary file " + util::log_safe(path) + ": " + std::to_string(skipped) +
                            " line(s) that are no summary, or repeat one, skipped");
}

void SummarizedStorage::clear_all() {
    std::unique_lock lock(mutex_);
    summaries_.clear();
}

bool SummarizedStorage::save() const {
    std::unique_lock lk(mutex_);
    if (held_back_) return false;
    std::string text;
    for (const auto& [id, s] : summaries_) {
        text += format_line(s);
        text += '\n';
    }
    if (text.size() > max_file_bytes_) {
        // The newest first, as many as fit.
        std::vector<const EdgeSummary*> newest;
        newest.reserve(summaries_.size());
        for (const auto& [id, s] : summaries_) newest.push_back(&s);
        std::sort(newest.begin(), newest.end(), [](const EdgeSummary* a, const EdgeSummary* b) {
            return a->last_seen_ns != b->last_seen_ns ? a->last_seen_ns > b->last_seen_ns : a->edge_id < b->edge_id;
        });
        text.clear();
        std::size_t kept = 0;
        for (; kept < newest.size(); ++kept) {
            const std::string line = format_line(*newest[kept]) + '\n';
            if (text.size() + line.size() > max_file_bytes_) break;
            text += line;
        }
        trim_log_.log(LogLevel::WARN, kComponent,
                      "Summaries would take more than " + util::describe_size(max_file_bytes_) + ": the " +
                          std::to_string(newest.size() - kept) + " last seen longest ago were not saved");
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
