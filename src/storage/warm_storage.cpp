// Hourly warm segments; see warm_storage.h. A segment is only ever replaced
// whole through a synced temporary file whose name no reader or scan takes, so
// a crash in the middle of a rewrite leaves the hour as it was.
#include "storage/warm_storage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "logging/logging.h"
#include "util/file_io.h"
#include "util/json_escape.h"

namespace velmor::storage {

namespace {

constexpr const char* kPrefix = "segment_";
constexpr const char* kSuffix = ".jsonl.zlib";

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool is_regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names of the folder's entries in listing order; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
}

void warn_too_large(const std::string& path) {
    Logger::log(LogLevel::WARN, "WarmStorage",
                "Segment " + util::log_safe(path) + " inflates past the size limit; read as holding no edges");
}

// The segment named is the last that filled; the count is every edge left out
// since the last line, in that segment or another, so the lines add up.
void log_full(const std::string& path, std::size_t max_segment_bytes, const DropTally::Counts& dropped) {
    Logger::log(LogLevel::WARN, "WarmStorage",
                "Segment " + util::log_safe(path) + " would grow past " + util::describe_size(max_segment_bytes) +
                    " of edge lines, more than is read back; " + std::to_string(dropped[0]) +
                    " edge(s) not stored since the last report");
}

}  // namespace

WarmStorage::WarmStorage(const std::string& base, const util::Clock& clock, std::size_t max_segment_bytes)
    : base_(base), clock_(clock), max_segment_bytes_(max_segment_bytes) {
    make_dirs(base_);
}

WarmStorage::~WarmStorage() { report_drops(true); }

void WarmStorage::report_drops(bool now) {
    const auto due = full_drops_.due(clock_.monotonic_ns(), now);
    if (!due) return;
    std::string path;
    {
        std::lock_guard lk(lock_);
        path = last_full_segment_;
    }
    log_full(path, max_segment_bytes_, *due);
}

std::string WarmStorage::segment_name(std::uint64_t hour) { return kPrefix + std::to_string(hour) + kSuffix; }

std::string WarmStorage::segment_path(std::uint64_t hour) const { return base_ + "/" + segment_name(hour); }

Bytes WarmStorage::compress_data(const Bytes& in) { return zlib_compress(in.data(), in.size(), 1); }

Bytes WarmStorage::decompress_data(const Bytes& in) {
    Bytes out;
    zlib_decompress(in.data(), in.size(), out);
    return out;
}

void WarmStorage::append_edge(const CausalEdge& edge) {
    std::lock_guard lk(lock_);
    edge_count_.fetch_add(append_lines_locked(edge.start_ts / kNsPerHour, format_edge_line(edge) + "\n"));
}

void WarmStorage::append_edges(const std::vector<CausalEdge>& edges) {
    if (edges.empty()) return;
    std::map<std::uint64_t, std::string> by_hour;
    for (const CausalEdge& e : edges) {
        std::string& lines = by_hour[e.start_ts / kNsPerHour];
        lines += format_edge_line(e);
        lines += '\n';
    }
    std::lock_guard lk(lock_);
    for (const auto& [hour, lines] : by_hour) edge_count_.fetch_add(append_lines_locked(hour, lines));
}

std::uint64_t WarmStorage::append_lines_locked(std::uint64_t hour, const std::string& lines) {
    const std::string path = segment_path(hour);
    Bytes text;
    if (auto old = read_whole_file(path)) {
        if (zlib_decompress(old->data(), old->size(), text) == Inflate::TOO_LARGE) {
            // Rewriting would throw the hour away; this append is lost instead.
            warn_too_large(path);
            return 0;
        }
    } else if (regular_file_at(path)) {
        // A segment that cannot be read (too large, no permission) is no less
        // the hour's edges: never replaced, so this append is lost instead.
        unreadable_log_.log(LogLevel::WARN, "WarmStorage",
                            "Segment " + util::log_safe(path) + " cannot be read; edges of its hour are not stored");
        return 0;
    }
    // A segment never grows past what its readers inflate: whole lines up to
    // that size are stored, the others are not.
    std::size_t fits = lines.size();
    if (text.size() + lines.size() > max_segment_bytes_) {
        const std::size_t room = text.size() < max_segment_bytes_ ? max_segment_bytes_ - text.size() : 0;
        const std::size_t last_end = room == 0 ? std::string::npos : lines.rfind('\n', room - 1);
        fits = last_end == std::string::npos ? 0 : last_end + 1;
        const auto left_out = std::count(lines.begin() + static_cast<std::ptrdiff_t>(fits), lines.end(), '\n');
        last_full_segment_ = path;
        if (const auto due = full_drops_.add({static_cast<std::uint64_t>(left_out), 0, 0}, clock_.monotonic_ns()))
            log_full(path, max_segment_bytes_, *due);
        if (fits == 0) return 0;
    }
    text.insert(text.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(fits));
    const Bytes packed = zlib_compress(text.data(), text.size(), 1);
    const std::string tmp = base_ + "/.tmp_" + segment_name(hour);
    if (replace_file(path, tmp, packed.data(), packed.size()) != Replace::OK) return 0;
    return static_cast<std::uint64_t>(std::count(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(fits), '\n'));
}

std::vector<CausalEdge> WarmStorage::read_edges(std::uint64_t from_ns, std::uint64_t to_ns) const {
    std::vector<CausalEdge> out;
    std::lock_guard lk(lock_);
    const std::uint64_t now = clock_.now_ns();
    for (const std::string& name : list_dir(base_)) {
        if (!starts_with(name, kPrefix)) continue;
        const std::string path = base_ + "/" + name;
        if (!is_regular(path)) continue;
        auto bytes = read_whole_file(path);
        if (!bytes) continue;
        Bytes text;
        if (name.ends_with(".zlib")) {
            if (zlib_decompress(bytes->data(), bytes->size(), text) == Inflate::TOO_LARGE) {
                warn_too_large(path);
                continue;
            }
        } else {
            text = std::move(*bytes);
        }
        std::vector<CausalEdge> edges;
        parse_edge_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), now, edges);
        for (CausalEdge& e : edges) {
            if ((e.end_ts == 0 || e.end_ts >= from_ns) && e.start_ts <= to_ns) out.push_back(std::move(e));
        }
    }
    return out;
}

void WarmStorage::promote_segments(std::uint64_t cutoff_ns) {
    const std::uint64_t cutoff_hour = cutoff_ns / kNsPerHour;
    std::lock_guard lk(lock_);
    for (const std::string& name : list_dir(base_)) {
        if (!starts_with(name, kPrefix)) continue;
        const std::string path = base_ + "/" + name;
        if (!is_regular(path)) continue;
        auto hour = find_u64(name, kPrefix);
        if (!hour) continue;
        if (*hour < cutoff_hour) promoted_.push_back(path);
    }
}

std::vector<std::string> WarmStorage::take_promoted_segments() {
    std::lock_guard lk(lock_);
    std::vector<std::string> out;
    out.swap(promoted_);
    return out;
}

}  // namespace velmor::storage
