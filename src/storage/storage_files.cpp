// Shared pieces of the storage tiers; see storage_files.h.
#include "storage/storage_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>

#include "util/file_io.h"
#include "util/paths.h"

namespace velmor::storage {

// Empty input gives empty output; if compress2 fails, the raw input is returned, and
// zlib_decompress later hands such bytes back unchanged as NOT_ZLIB.
Bytes zlib_compress(const std::uint8_t* data, std::size_t size, int level) {
    if (size == 0) return {};
    // compressBound is the worst-case output size, so compress2 cannot run out of room; out_len
    // goes in as capacity and comes back as the length used.
    uLongf out_len = compressBound(static_cast<uLong>(size));
    Bytes out(out_len);
    if (compress2(out.data(), &out_len, data, static_cast<uLong>(size), level) != Z_OK) {
        return Bytes(data, data + size);
    }
    out.resize(out_len);
    return out;
}

// Outcomes: OK with the inflated bytes; TOO_LARGE with out emptied once more than cap bytes come
// out; NOT_ZLIB with a copy of the input for anything damaged, cut short or not zlib. Empty input
// is OK and empty.
Inflate zlib_decompress(const std::uint8_t* data, std::size_t size, Bytes& out, std::size_t cap) {
    out.clear();
    if (size == 0) return Inflate::OK;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        out.assign(data, data + size);
        return Inflate::NOT_ZLIB;
    }
    // Inflated in steps rather than through uncompress(), which cannot tell a
    // buffer that is too small from a stream that was cut short.
    std::size_t capacity = std::min<std::size_t>(std::max<std::size_t>(size * 4, 4096), cap + 1);
    // Room for cap + 1 bytes lets one byte past the limit prove the stream is too large. Example:
    // 100 input bytes start at max(400, 4096) = 4096.
    out.resize(capacity);
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
    std::size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        if (produced == out.size()) {
            if (out.size() > cap) break;
            // Doubling stops at cap + 1; with cap 10000 the sizes go 4096, 8192, 10001, and a full
            // buffer of 10001 bytes ends the loop.
            out.resize(std::min(out.size() * 2, cap + 1));
        }
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, UINT_MAX));
        const uInt before = zs.avail_out;
        rc = inflate(&zs, Z_NO_FLUSH);
        produced += before - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        // A full output buffer makes this code mean "needs more room", not failure; the top of the
        // loop grows the buffer.
        if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
        break;  // damaged, cut short or not zlib at all
    }
    inflateEnd(&zs);
    // Success needs both the stream end and a size within cap.
    if (rc == Z_STREAM_END && produced <= cap) {
        out.resize(produced);
        return Inflate::OK;
    }
    if (produced > cap) {
        out.clear();
        // The oversized buffer is released, not just emptied.
        out.shrink_to_fit();
        return Inflate::TOO_LARGE;
    }
    out.assign(data, data + size);
    return Inflate::NOT_ZLIB;
}

// Writes no terminator and returns the end pointer. Example: 0.5f gives "0.5" and 1234567.0f gives
// "1.23457e+06".
char* format_float_to(char* first, float value) {
    // Fits: the longest general form of a float with six digits is "-1.17549e-38".
    return std::to_chars(first, first + kFloatChars, value, std::chars_format::general, 6).ptr;
}

std::string format_float(float value) {
    char buf[kFloatChars];
    return std::string(buf, format_float_to(buf, value));
}

std::string format_edge_line(const CausalEdge& e) {
    // A type above 3 is written as UNKNOWN, which parse_edge_line matches to no type, so such a
    // line is dropped when read back.
    const char* type = static_cast<unsigned>(e.type) <= 3 ? edge_type_to_string(e.type) : "UNKNOWN";
    std::string s;
    s.reserve(160);
    s += "{\"id\":";
    s += std::to_string(e.id);
    s += ",\"src_id\":";
    s += std::to_string(e.src_id);
    s += ",\"dst_id\":";
    s += std::to_string(e.dst_id);
    s += ",\"type\":\"";
    s += type;
    s += "\",\"start_ts\":";
    s += std::to_string(e.start_ts);
    s += ",\"end_ts\":";
    s += std::to_string(e.end_ts);
    s += ",\"metadata\":";
    s += std::to_string(e.metadata);
    s += ",\"confidence\":";
    // This value is not read back: parse_edge_line sets confidence to 1.
    s += format_float(e.confidence);
    s += '}';
    return s;
}

// Takes the first match of key. The leading quote in the keys keeps "\"id\":" from matching inside
// "\"src_id\":". A missing key, a minus sign or no digits gives nothing.
std::optional<std::uint64_t> find_u64(std::string_view line, std::string_view key) {
    const auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const char* first = line.data() + at + key.size();
    const char* last = line.data() + line.size();
    std::uint64_t v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr == first) return std::nullopt;
    return v;
}

std::optional<CausalEdge> parse_edge_line(std::string_view line, std::uint64_t now_ns) {
    auto id = find_u64(line, "\"id\":");
    auto src = find_u64(line, "\"src_id\":");
    auto dst = find_u64(line, "\"dst_id\":");
    if (!id || !src || !dst) return std::nullopt;
    EdgeType type;
    // The type is found by searching the whole line for a quoted name, tried in this order.
    if (line.find("\"BLOCKS\"") != std::string_view::npos) {
        type = EdgeType::BLOCKS;
    } else if (line.find("\"FEEDS\"") != std::string_view::npos) {
        type = EdgeType::FEEDS;
    } else if (line.find("\"CONTENDS\"") != std::string_view::npos) {
        type = EdgeType::CONTENDS;
    } else if (line.find("\"SPAWNS\"") != std::string_view::npos) {
        type = EdgeType::SPAWNS;
    } else {
        return std::nullopt;
    }
    auto start = find_u64(line, "\"start_ts\":");
    auto end = find_u64(line, "\"end_ts\":");
    if (!start || !end) return std::nullopt;
    CausalEdge e;
    e.id = *id;
    e.src_id = *src;
    e.dst_id = *dst;
    e.type = type;
    e.start_ts = *start;
    e.end_ts = *end;
    // A line without metadata reads as 0, while a missing start or end drops the line.
    e.metadata = find_u64(line, "\"metadata\":").value_or(0);
    e.confidence = 1.0f;
    e.confidence_updated_ns = now_ns;
    return e;
}

// Lines end at '\n'; empty lines are skipped, a final line without a newline is still parsed, and
// lines that do not parse are dropped without notice.
void parse_edge_text(std::string_view text, std::uint64_t now_ns, std::vector<CausalEdge>& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        if (nl > pos) {
            if (auto e = parse_edge_line(text.substr(pos, nl - pos), now_ns)) out.push_back(std::move(*e));
        }
        pos = nl + 1;
    }
}

std::optional<Bytes> read_whole_file(const std::string& path) {
    Bytes out;
    // Any status but OK gives nothing, so callers cannot tell a missing file from an unreadable
    // one; regular_file_at tells them apart.
    if (util::read_guarded(path, kMaxDecompressedBytes, out).status != util::ReadStatus::OK) return std::nullopt;
    return out;
}

bool regular_file_at(const std::string& path) {
    struct stat st {};
    // lstat, so a symbolic link is not counted as a regular file.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Replace replace_file(const std::string& path, const std::string& tmp_path, const void* data, std::size_t size) {
    ReplaceStream out(path, tmp_path);
    // The result of write is not checked here: commit reports a failed write as WRITE_FAILED.
    out.write(data, size);
    return out.commit();
}

ReplaceStream::ReplaceStream(std::string path, std::string tmp_path)
    : path_(std::move(path)), tmp_path_(std::move(tmp_path)) {
    // A stale temporary file, or a link planted in its place, is removed, never reused.
    if (::unlink(tmp_path_.c_str()) != 0 && errno != ENOENT) return;
    // O_EXCL and O_NOFOLLOW make the open fail if anything reappears at the path after the unlink;
    // 0600 keeps the file private.
    fd_ = ::open(tmp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// A stream that is never committed leaves no temporary file behind.
ReplaceStream::~ReplaceStream() { discard(); }

void ReplaceStream::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_path_.c_str());
}

bool ReplaceStream::write(const void* data, std::size_t size) {
    // After the first failed write, every later write is refused without trying.
    if (fd_ < 0 || failed_) return false;
    if (!util::write_all(fd_, data, size)) {
        failed_ = true;
        return false;
    }
    written_ += size;
    return true;
}

Replace ReplaceStream::commit(util::KeepReplaced* keep) {
    if (fd_ < 0) return Replace::OPEN_FAILED;
    // The data is synced before the rename, so the final name never points at unsynced contents.
    if (failed_ || !util::sync_file(fd_)) {
        discard();
        return Replace::WRITE_FAILED;
    }
    const int fd = fd_;
    // Cleared before closing, so the destructor's discard neither closes the descriptor again nor
    // unlinks the temporary path.
    fd_ = -1;
    if (::close(fd) != 0 || !util::put_in_place(tmp_path_, path_, keep)) {
        ::unlink(tmp_path_.c_str());
        // NOT_KEPT only when the caller asked to keep the replaced file and that step set an
        // error.
        return keep != nullptr && keep->error != 0 ? Replace::NOT_KEPT : Replace::WRITE_FAILED;
    }
    const std::string dir = util::parent_dir(path_);
    (void)util::sync_directory(dir);
    const std::string tmp_dir = util::parent_dir(tmp_path_);
    // The temporary file may lie in another folder, as the archive's does in the warm folder; that
    // folder is synced too.
    if (tmp_dir != dir) (void)util::sync_directory(tmp_dir);
    return Replace::OK;
}

// The result is ignored; a directory that cannot be made shows up later, when its files fail to
// open.
void make_dirs(const std::string& dir) { (void)util::ensure_private_dir(dir); }

}  // namespace velmor::storage
