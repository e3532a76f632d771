// Archive files; see archive_storage.h. Two zlib layers over the edge lines:
// the warm segment's own, and the archive's at the default level.
#include "storage/archive_storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "logging/logging.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::storage {

namespace {

void error(const std::string& message) { Logger::log(LogLevel::ERROR, "ArchiveStorage", message); }

// Edge-line text of an archive file's bytes (both layers undone); nothing when
// it inflates past the size limit.
std::optional<Bytes> archive_text(const Bytes& file) {
    Bytes once;
    if (zlib_decompress(file.data(), file.size(), once) == Inflate::TOO_LARGE) return std::nullopt;
    Bytes twice;
    if (zlib_decompress(once.data(), once.size(), twice) == Inflate::TOO_LARGE) return std::nullopt;
    return twice;
}

}  // namespace

ArchiveStorage::ArchiveStorage(const std::string& base, std::mutex* warm_lock, const util::Clock& clock)
    : base_(base), warm_lock_(warm_lock), clock_(clock) {
    make_dirs(base_);
}

Bytes ArchiveStorage::compress_data(const Bytes& in) { return zlib_compress(in.data(), in.size(), -1); }

Bytes ArchiveStorage::decompress_data(const Bytes& in) {
    Bytes out;
    zlib_decompress(in.data(), in.size(), out);
    return out;
}

int ArchiveStorage::append_segment(const std::string& warm_path) {
    try {
        return move_segment(warm_path);
    } catch (const std::bad_alloc&) {
        // Up to three copies of an hour are held at once; without the memory
        // for them the hour simply stays where it is.
        error("Archiving needs more memory than there is; warm segment preserved: " + util::log_safe(warm_path));
        return ENOMEM;
    }
}

int ArchiveStorage::move_segment(const std::string& warm_path) {
    std::unique_lock<std::mutex> warm;
    if (warm_lock_ != nullptr) warm = std::unique_lock<std::mutex>(*warm_lock_);

    auto warm_bytes = read_whole_file(warm_path);
    // Gone meanwhile, or it stays in the warm tier for the next scan.
    if (!warm_bytes) return regular_file_at(warm_path) ? EIO : 0;

    const std::string name = util::base_name(warm_path);
    const std::string dest = base_ + "/" + name + ".zlib";
    Bytes inner;  // the warm-format bytes the archive layer wraps
    auto existing = read_whole_file(dest);
    if (!existing && regular_file_at(dest)) {
        // An archived hour that cannot be read is never replaced.
        error("Archive file " + util::log_safe(dest) + " cannot be read; warm segment preserved: " +
              util::log_safe(warm_path));
        return EIO;
    }
    if (existing) {
        // The pruner may have refilled an hour that was archived before: keep both.
        auto old_text = archive_text(*existing);
        Bytes new_text;
        const bool fits = zlib_decompress(warm_bytes->data(), warm_bytes->size(), new_text) != Inflate::TOO_LARGE;
        if (!old_text || !fits || old_text->size() + new_text.size() > kMaxDecompressedBytes) {
            error("Archive write failed, warm segment preserved: " + util::log_safe(warm_path));
            return EFBIG;
        }
        old_text->insert(old_text->end(), new_text.begin(), new_text.end());
        inner = zlib_compress(old_text->data(), old_text->size(), 1);
    } else {
        inner = std::move(*warm_bytes);
    }
    const Bytes outer = compress_data(inner);

    // The temporary file lies in the warm folder under a name no warm reader or
    // promotion scan takes, since the archive reader reads every file of its own.
    const std::string tmp = util::parent_dir(warm_path) + "/.archive_tmp_" + name;
    errno = 0;
    const Replace replaced = replace_file(dest, tmp, outer.data(), outer.size());
    const int failure = errno != 0 ? errno : EIO;
    switch (replaced) {
        case Replace::OPEN_FAILED:
            error("Failed to open archive destination: " + util::log_safe(dest) + ": " + std::strerror(failure));
            return failure;
        case Replace::WRITE_FAILED:
        case Replace::NOT_KEPT:  // nothing is kept aside here
            error("Archive write failed, warm segment preserved: " + util::log_safe(warm_path) + ": " +
                  std::strerror(failure));
            return failure;
        case Replace::OK:
            break;
    }
    ::unlink(warm_path.c_str());
    archived_.fetch_add(1);
    return 0;
}

std::vector<CausalEdge> ArchiveStorage::read_edges(std::uint64_t from_ns, std::uint64_t to_ns) const {
    std::vector<CausalEdge> out;
    DIR* d = ::opendir(base_.c_str());
    if (d == nullptr) return out;
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
        std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    const std::uint64_t now = clock_.now_ns();
    for (const std::string& name : names) {
        const std::string path = base_ + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto bytes = read_whole_file(path);
        if (!bytes) continue;
        std::optional<Bytes> text;
        if (name.ends_with(".zlib")) {
            text = archive_text(*bytes);
            if (!text) {
                Logger::log(LogLevel::WARN, "ArchiveStorage",
                            "Archive file " + util::log_safe(path) +
                                " inflates past the size limit; read as holding no edges");
                continue;
            }
        } else {
            text = std::move(*bytes);
        }
        std::vector<CausalEdge> edges;
        parse_edge_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), now, edges);
        for (CausalEdge& e : edges) {
            if ((e.end_ts == 0 || e.end_ts >= from_ns) && e.start_ts <= to_ns) out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace velmor::storage
