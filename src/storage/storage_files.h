// What the storage tiers share: the zlib layers, the edge line both tiers store,
// and whole-file reads and crash-safe replacement of their files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_records.h"
#include "util/kept_aside.h"

namespace velmor::storage {

using Bytes = std::vector<std::uint8_t>;

// A file whose content inflates past this is treated as holding no edges.
inline constexpr std::size_t kMaxDecompressedBytes = 256u * 1024 * 1024;

inline constexpr std::uint64_t kNsPerHour = 3'600'000'000'000ULL;

// An empty input gives an empty output; a zlib failure gives the input unchanged.
Bytes zlib_compress(const std::uint8_t* data, std::size_t size, int level);

enum class Inflate { OK, NOT_ZLIB, TOO_LARGE };
// OK: out holds the inflated bytes. NOT_ZLIB: out holds an unchanged copy, so
// text that is not a zlib stream passes through. TOO_LARGE: out is empty.
Inflate zlib_decompress(const std::uint8_t* data, std::size_t size, Bytes& out,
                        std::size_t cap = kMaxDecompressedBytes);

// One stored edge: the members in a fixed key order on one line, no line feed.
std::string format_edge_line(const CausalEdge& edge);
// Nothing when "id", "src_id", "dst_id", "start_ts" or "end_ts" is missing or no
// known type name appears. The stored confidence is not read back: the edge comes
// back as a fresh one (confidence 1, grade L3) stamped `now_ns`.
std::optional<CausalEdge> parse_edge_line(std::string_view line, std::uint64_t now_ns);
// Every parsable line of a text, in order; damaged lines are skipped one by one.
void parse_edge_text(std::string_view text, std::uint64_t now_ns, std::vector<CausalEdge>& out);

// A float in general notation with at most six significant digits ("1", "0.85",
// "1e-05"), independent of the locale.
std::string format_float(float value);
// The same text into a buffer of at least kFloatChars; answers its end.
inline constexpr std::size_t kFloatChars = 32;
char* format_float_to(char* first, float value);

// The unsigned decimal right after the first `"key":` of the line; nothing when
// the key is absent or no digit follows (or the number does not fit).
std::optional<std::uint64_t> find_u64(std::string_view line, std::string_view quoted_key_colon);

// Whole file; nothing when it is missing, cannot be read, or is no regular file
// of at most kMaxDecompressedBytes (links are not followed, FIFOs never block).
std::optional<Bytes> read_whole_file(const std::string& path);
// True when a regular file is at the path (links not followed): one that
// read_whole_file refused holds bytes that a rewrite would lose.
bool regular_file_at(const std::string& path);

// Writes bytes to `tmp_path` (created 0600, links not followed), syncs it,
// renames it over `path` and syncs the folders of both. On any failure the
// temporary file is removed and `path` is untouched.
// NOT_KEPT: the file at the path was to be kept aside and could not be (see
// util::put_in_place); nothing was written over it.
enum class Replace { OK, OPEN_FAILED, WRITE_FAILED, NOT_KEPT };
Replace replace_file(const std::string& path, const std::string& tmp_path, const void* data, std::size_t size);

// replace_file for a content written piece by piece, so that a large file is
// never held whole in memory: the temporary file is made as replace_file makes
// it, takes the pieces in order, and only commit() puts it in place. Dropped
// uncommitted (or after any failure), it is removed and `path` stays as it was.
class ReplaceStream {
public:
    ReplaceStream(std::string path, std::string tmp_path);
    ~ReplaceStream();
    ReplaceStream(const ReplaceStream&) = delete;
    ReplaceStream& operator=(const ReplaceStream&) = delete;

    bool is_open() const { return fd_ >= 0; }
    // False once any write has failed; the commit then fails too.
    bool write(const void* data, std::size_t size);
    std::uint64_t written() const { return written_; }
    // Syncs, renames over the path and syncs the folders. OPEN_FAILED when the
    // temporary file could not be made, WRITE_FAILED for any later failure.
    // Given `keep`, what is at the path is kept aside in the same step as it
    // is replaced, or (NOT_KEPT) nothing is written over it.
    Replace commit(util::KeepReplaced* keep = nullptr);

private:
    void discard();

    const std::string path_;
    const std::string tmp_path_;
    int fd_ = -1;
    bool failed_ = false;
    std::uint64_t written_ = 0;
};

// Creates the folder with its missing parents, owner-only (0700) like every
// state folder; failures are ignored.
void make_dirs(const std::string& dir);

}  // namespace velmor::storage
