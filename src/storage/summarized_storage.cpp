// Edge summaries and their JSON-lines file; see summarized_storage.h.
#include "storage/summarized_storage.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>

#include "logging/logging.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/kept_aside.h"

namespace velmor::storage {

namespace {

constexpr const char* kComponent = "SummarizedStorage";

// The line's text before each member's value, in the file's order, and after
// the last. The writer, the length count and the reader all take them from
// here, so they cannot disagree.
constexpr std::array<std::string_view, 7> kBefore = {
    "{\"edge_id\":",           ",\"min_confidence\":",   ",\"max_confidence\":", ",\"mean_confidence\":",
    ",\"occurrence_count\":", ",\"first_seen_ns\":", ",\"last_seen_ns\":"};
constexpr std::string_view kAfter = "}";

constexpr std::size_t fixed_line_bytes() {
    std::size_t n = kAfter.size() + 1;  // and the line feed
    for (std::string_view s : kBefore) n += s.size();
    return n;
}

// The quoted key and colon the reader searches for: the text before a value
// without its leading brace or comma.
constexpr std::string_view key_of(std::size_t member) { return kBefore[member].substr(1); }

// What a read or a write handles at a time: the file is never held whole.
constexpr std::size_t kBlockBytes = 1u << 20;
// Room for the longest line the writer makes, so a chunk never reallocates.
constexpr std::size_t kLongestLine = fixed_line_bytes() + 6 * 20 + 3 * kFloatChars;

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

std::size_t float_bytes(float v) {
    char buf[kFloatChars];
    return static_cast<std::size_t>(format_float_to(buf, v) - buf);
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[20];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_float(std::string& out, float v) {
    char buf[kFloatChars];
    out.append(buf, format_float_to(buf, v));
}

void append_line(std::string& out, const EdgeSummary& s) {
    out += kBefore[0];
    append_u64(out, s.edge_id);
    out += kBefore[1];
    append_float(out, s.min_confidence);
    out += kBefore[2];
    append_float(out, s.max_confidence);
    out += kBefore[3];
    append_float(out, s.mean_confidence);
    out += kBefore[4];
    append_u64(out, s.occurrence_count);
    out += kBefore[5];
    append_u64(out, s.first_seen_ns);
    out += kBefore[6];
    append_u64(out, s.last_seen_ns);
    out += kAfter;
}

float find_float(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return 0.0f;
    const char* first = line.data() + at + key.size();
    float v = 0.0f;
    auto r = std::from_chars(first, line.data() + line.size(), v, std::chars_format::general);
    return r.ec == std::errc() ? v : 0.0f;
}

// True when the line is one the writer could have written, read into `out`:
// one object of the writer's members, none twice, each value a number of its
// member's type and range, nothing after it. Members it lacks read as 0, as
// the writer would write them back. Any other line the lenient parse_line
// reads in part, and the file is kept aside before a save replaces it.
bool read_as_written(std::string_view line, EdgeSummary& out) {
    out = EdgeSummary{};
    const std::size_t n = line.size();
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    };
    auto at_end = [&] {
        skip_space();
        return i == n;
    };
    skip_space();
    if (i == n || line[i] != '{') return false;
    ++i;
    skip_space();
    if (i < n && line[i] == '}') {
        ++i;
        return at_end();
    }
    unsigned seen = 0;
    for (;;) {
        skip_space();
        if (i == n || line[i] != '"') return false;
        const std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        const std::string_view quoted = line.substr(i, close + 1 - i);
        std::size_t member = kBefore.size();
        for (std::size_t m = 0; m < kBefore.size(); ++m) {
            const std::string_view key = key_of(m);
            if (key.substr(0, key.size() - 1) == quoted) member = m;
        }
        if (member == kBefore.size() || (seen & (1u << member)) != 0) return false;
        seen |= 1u << member;
        i = close + 1;
        skip_space();
        if (i == n || line[i] != ':') return false;
        ++i;
        skip_space();
        std::size_t end = i;
        while (end < n && line[end] != ',' && line[end] != '}' && line[end] != ' ' && line[end] != '\t' &&
               line[end] != '\r')
            ++end;
        const char* first = line.data() + i;
        const char* last = line.data() + end;
        if (first == last) return false;
        const bool is_float = member >= 1 && member <= 3;
        if (is_float) {
            float v = 0.0f;
            const auto r = std::from_chars(first, last, v, std::chars_format::general);
            if (r.ec != std::errc() || r.ptr != last) return false;
            (member == 1 ? out.min_confidence : member == 2 ? out.max_confidence : out.mean_confidence) = v;
        } else {
            // Digits only: a sign, a fraction or an exponent is another type.
            for (const char* p = first; p != last; ++p)
                if (*p < '0' || *p > '9') return false;
            std::uint64_t v = 0;
            const auto r = std::from_chars(first, last, v);
            if (r.ec != std::errc() || r.ptr != last) return false;
            if (member == 0) out.edge_id = v;
            if (member == 4) {
                if (v > UINT32_MAX) return false;
                out.occurrence_count = static_cast<std::uint32_t>(v);
            }
            if (member == 5) out.first_seen_ns = v;
            if (member == 6) out.last_seen_ns = v;
        }
        i = end;
        skip_space();
        if (i < n && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < n && line[i] == '}') {
            ++i;
            return at_end();
        }
        return false;
    }
}

// A descriptor closed with the object, whichever way the read ends.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

// The save's lines gathered into chunks of about kBlockBytes for the
// temporary file. Nothing past the cap is ever written: should the count the
// save fitted by disagree with the text, the file is not replaced.
class LineWriter {
public:
    LineWriter(const std::string& path, std::uint64_t cap) : out_(path, path + ".tmp"), cap_(cap) {
        chunk_.reserve(kBlockBytes + kLongestLine);
    }
    bool is_open() const { return out_.is_open(); }
    void put(const EdgeSummary& s) {
        append_line(chunk_, s);
        chunk_ += '\n';
        if (chunk_.size() >= kBlockBytes) flush();
    }
    Replace finish(util::KeepReplaced* keep) {
        flush();
        if (over_cap_) return Replace::WRITE_FAILED;  // dropped uncommitted: removed
        return out_.commit(keep);
    }
    bool over_cap() const { return over_cap_; }

private:
    void flush() {
        if (out_.written() + chunk_.size() > cap_) over_cap_ = true;
        if (!over_cap_) out_.write(chunk_.data(), chunk_.size());
        chunk_.clear();
    }

    ReplaceStream out_;
    const std::uint64_t cap_;
    std::string chunk_;
    bool over_cap_ = false;
};

}  // namespace

SummarizedStorage::SummarizedStorage(const std::string& base, std::uint64_t max_file_bytes, const util::Clock& clock)
    : base_(base), max_file_bytes_(max_file_bytes), clock_(clock), dropped_(kDropReportIntervalNs) {
    make_dirs(base_);
    load();
}

SummarizedStorage::~SummarizedStorage() {
    save();
    if (auto held = dropped_.due(clock_.monotonic_ns(), true)) log_dropped((*held)[0]);
}

std::size_t SummarizedStorage::max_summaries() const {
    // Every line save writes has every member, each value at least one
    // character ("0"; edge id 0 is never written): the shortest is this one.
    return static_cast<std::size_t>(max_file_bytes_ / written_bytes(EdgeSummary{1, 0, 0, 0, 0, 0, 0}));
}

std::string SummarizedStorage::format_line(const EdgeSummary& s) {
    std::string out;
    out.reserve(kLongestLine);
    append_line(out, s);
    return out;
}

std::size_t SummarizedStorage::written_bytes(const EdgeSummary& s) {
    return fixed_line_bytes() + decimal_digits(s.edge_id) + float_bytes(s.min_confidence) +
           float_bytes(s.max_confidence) + float_bytes(s.mean_confidence) + decimal_digits(s.occurrence_count) +
           decimal_digits(s.first_seen_ns) + decimal_digits(s.last_seen_ns);
}

EdgeSummary SummarizedStorage::parse_line(std::string_view line) {
    EdgeSummary s;
    s.edge_id = find_u64(line, key_of(0)).value_or(0);
    s.min_confidence = find_float(line, key_of(1));
    s.max_confidence = find_float(line, key_of(2));
    s.mean_confidence = find_float(line, key_of(3));
    s.occurrence_count = static_cast<std::uint32_t>(find_u64(line, key_of(4)).value_or(0));
    s.first_seen_ns = find_u64(line, key_of(5)).value_or(0);
    s.last_seen_ns = find_u64(line, key_of(6)).value_or(0);
    return s;
}

void SummarizedStorage::load() {
    const std::string path = file_path();
    std::unique_lock lk(mutex_);
    try {
        load_file(path);
    } catch (const std::bad_alloc&) {
        std::unordered_map<std::uint64_t, EdgeSummary>().swap(summaries_);
        std::string kept;
        aside_pending_ = !util::move_aside(path, kComponent, kept);
        Logger::log(LogLevel::ERROR, kComponent,
                    "Summary file " + util::log_safe(path) + " could not be held in memory, not read; " +
                        (aside_pending_ ? "it could not be kept aside"
                         : kept.empty() ? "it is gone already"
                                        : "kept as " + util::log_safe(kept)));
    }
}

void SummarizedStorage::set_aside(const std::string& path, const std::string& problem) {
    aside_pending_ = !util::keep_aside(path, kComponent, problem);
}

void SummarizedStorage::load_file(const std::string& path) {
    // Opened as every state file's guarded read opens it: no link followed, no
    // blocking on a FIFO, a regular file within the cap.
    OpenFile file;
    std::uint64_t size = 0;
    const util::GuardedRead opened = util::open_guarded(path, max_file_bytes_, file.fd, size);
    if (opened.status == util::ReadStatus::MISSING) return;
    if (opened.status == util::ReadStatus::REFUSED) {
        set_aside(path, "Summary file " + util::log_safe(path) + " " + opened.refusal + ", not read");
        return;
    }
    std::string refusal;

    // Line by line through a buffer of a block (more only for a longer line),
    // so the file's text never sits in memory beside the summaries it holds.
    const std::size_t limit = max_summaries();
    std::size_t lines = 0;
    std::size_t skipped = 0;
    std::size_t in_part = 0;
    auto take = [&](std::string_view line) {
        if (line.empty()) return true;
        if (++lines > limit) return false;
        EdgeSummary s;
        const bool as_written = read_as_written(line, s);
        if (!as_written) s = parse_line(line);
        if (s.edge_id == 0) {
            ++skipped;
            return true;
        }
        auto [it, fresh] = summaries_.try_emplace(s.edge_id, s);
        if (!fresh) {
            ++skipped;
            it->second = s;
        } else if (!as_written) {
            ++in_part;
        }
        return true;
    };
    // Grown only for a line longer than it, and never past one byte more than
    // the file may hold: by then the file has been refused as too large.
    const std::uint64_t past_cap = std::max(max_file_bytes_, max_file_bytes_ + 1);
    std::string buf(kBlockBytes, '\0');
    std::size_t have = 0;  // bytes of an unfinished line at the buffer's start
    std::uint64_t total = 0;
    for (;;) {
        if (have == buf.size())
            buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() * 2ULL, past_cap)));
        const std::size_t want = buf.size() - have;
        const ssize_t n = util::read_up_to(file.fd, buf.data() + have, want);
        if (n < 0) refusal = std::string("cannot be read (") + std::strerror(errno) + ")";
        total += n < 0 ? 0 : static_cast<std::uint64_t>(n);
        // The size fstat gave may have grown since.
        if (n >= 0 && total > max_file_bytes_) refusal = "is larger than " + util::describe_size(max_file_bytes_);
        if (!refusal.empty()) break;
        have += static_cast<std::size_t>(n);
        const bool end = static_cast<std::size_t>(n) < want;
        std::size_t pos = 0;
        bool over = false;
        while (!over) {
            const void* nl = std::memchr(buf.data() + pos, '\n', have - pos);
            if (nl == nullptr) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
            over = !take(std::string_view(buf.data() + pos, at - pos));
            pos = at + 1;
        }
        if (!over && end && pos < have) {
            over = !take(std::string_view(buf.data() + pos, have - pos));
            pos = have;
        }
        if (over) {
            refusal = "holds more lines than a file of " + util::describe_size(max_file_bytes_) +
                      " written by the daemon (" + std::to_string(limit) + ")";
            break;
        }
        if (end) break;
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
    }
    std::string().swap(buf);
    if (!refusal.empty()) {
        std::unordered_map<std::uint64_t, EdgeSummary>().swap(summaries_);
        set_aside(path, "Summary file " + util::log_safe(path) + " " + refusal + ", not read");
        return;
    }

    // The file is used as read; when the next save cannot write it back whole,
    // that save keeps it aside first.
    std::uint64_t bytes = 0;
    for (const auto& [id, s] : summaries_) bytes += written_bytes(s);
    std::string why;
    if (skipped > 0) why = std::to_string(skipped) + " line(s) that are no summary, or repeat one, skipped";
    if (in_part > 0) {
        if (!why.empty()) why += "; ";
        why += std::to_string(in_part) +
               " line(s) with a member or value the daemon does not write (unknown, out of range or of another type), "
               "read in part";
    }
    if (bytes > max_file_bytes_) {
        if (!why.empty()) why += "; ";
        why += "its " + std::to_string(summaries_.size()) + " summaries would take " + std::to_string(bytes) +
               " bytes written back, more than " + util::describe_size(max_file_bytes_) +
               ", so the ones last seen longest ago will not be saved";
    }
    if (why.empty()) return;
    aside_pending_ = true;
    Logger::log(LogLevel::WARN, kComponent,
                "Summary file " + util::log_safe(path) + ": " + why + "; the file is kept aside as " +
                    util::log_safe(path + ".bad-") + "<UTC> by the save that replaces it");
}

void SummarizedStorage::clear_all() {
    std::unique_lock lock(mutex_);
    summaries_.clear();
}

bool SummarizedStorage::save() {
    std::unique_lock lk(mutex_);
    try {
        return save_unlocked();
    } catch (const std::bad_alloc&) {
        Logger::log(LogLevel::ERROR, kComponent,
                    "Summaries not saved to " + util::log_safe(file_path()) + ": out of memory");
        return false;
    }
}

bool SummarizedStorage::save_unlocked() {
    const std::string path = file_path();
    // The file to be kept aside is kept in the same step as the new one
    // takes its place, never moved away before it.
    util::KeepReplaced keep{path + ".bad-", kComponent, clock_.now_ns()};

    std::uint64_t bytes = 0;
    for (const auto& [id, s] : summaries_) bytes += written_bytes(s);
    LineWriter out(path, max_file_bytes_);
    // Summaries [kept, newest.size()) of the newest-first index are left out.
    std::vector<const EdgeSummary*> newest;
    std::size_t kept = 0;
    if (bytes <= max_file_bytes_) {
        for (const auto& [id, s] : summaries_) out.put(s);
    } else {
        newest.reserve(summaries_.size());
        for (const auto& [id, s] : summaries_) newest.push_back(&s);
        std::sort(newest.begin(), newest.end(), [](const EdgeSummary* a, const EdgeSummary* b) {
            return a->last_seen_ns != b->last_seen_ns ? a->last_seen_ns > b->last_seen_ns : a->edge_id < b->edge_id;
        });
        std::uint64_t room = max_file_bytes_;
        for (; kept < newest.size(); ++kept) {
            const std::size_t line = written_bytes(*newest[kept]);
            if (line > room) break;
            room -= line;
        }
        for (std::size_t i = 0; i < kept; ++i) out.put(*newest[i]);
    }
    const Replace written = out.finish(aside_pending_ ? &keep : nullptr);
    if (out.over_cap()) {
        Logger::log(LogLevel::ERROR, kComponent,
                    "Summaries not saved to " + util::log_safe(path) + ": their text came out larger than " +
                        util::describe_size(max_file_bytes_) + ", more than the next start reads");
        return false;
    }
    if (written == Replace::NOT_KEPT) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Summary file " + util::log_safe(path) + " could not be kept aside (" + std::strerror(keep.error) +
                        "); the summaries are not saved over it");
        return false;
    }
    if (written != Replace::OK) {
        // An empty tier loses nothing; its folder may be gone with a data wipe.
        if (summaries_.empty()) return false;
        Logger::log(LogLevel::WARN, kComponent,
                    "Summaries not saved: " + util::log_safe(path) + " could not be written");
        return false;
    }
    if (aside_pending_) {
        aside_pending_ = false;
        if (!keep.kept.empty())
            Logger::log(LogLevel::INFO, kComponent,
                        "Summary file " + util::log_safe(path) + " kept as " + util::log_safe(keep.kept) +
                            " as the save replaced it");
    }
    // What the file does not hold is forgotten, so no later save counts it again.
    for (std::size_t i = kept; i < newest.size(); ++i) summaries_.erase(newest[i]->edge_id);
    if (auto line = dropped_.add({newest.size() - kept, 0, 0}, clock_.monotonic_ns())) log_dropped((*line)[0]);
    return true;
}

void SummarizedStorage::log_dropped(std::uint64_t count) const {
    Logger::log(LogLevel::WARN, kComponent,
                "Summaries would take more than " + util::describe_size(max_file_bytes_) + ": the " +
                    std::to_string(count) + " last seen longest ago were not saved");
}

void SummarizedStorage::store_summary(const EdgeSummary& summary) {
    if (summary.edge_id == 0) return;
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
