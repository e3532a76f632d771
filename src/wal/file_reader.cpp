// Buffered forward reader; see file_reader.h.
#include "wal/file_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace velmor::wal {
namespace {
// Read-ahead size of 256 KiB: fill() reads at least this much at a time, unless the file is
// smaller or a view asks for more.
constexpr std::size_t kChunk = 1 << 18;
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

// not_regular_ is cleared first so that it describes only this call; on any failure fd_ ends
// negative, which view() checks before reading.
bool FileReader::open(const std::string& path) {
    not_regular_ = false;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        // A FIFO without a writer cannot even be opened for reading without blocking on some systems.
        not_regular_ = errno == ENXIO;
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        not_regular_ = true;
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

// Example: with pos_ 100, len_ 300 and n 500, the 200 unread bytes move to buf_[0], base_ grows by
// 100, and pread then appends bytes until len_ reaches 500. It returns false if the opened size
// runs out first or a read fails.
bool FileReader::fill(std::size_t n) {
    // Move the unread bytes to the front, then read until n are held.
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        base_ += pos_;
        len_ -= pos_;
        pos_ = 0;
    }
    // A small file needs no more than its own size.
    const std::size_t chunk = size_ < kChunk ? static_cast<std::size_t>(size_) : kChunk;
    // buf_ grows to n when a frame is larger than a chunk and never shrinks, so later views reuse
    // the space.
    std::size_t want = n > chunk ? n : chunk;
    if (buf_.size() < want) buf_.resize(want);
    while (len_ < n) {
        std::uint64_t file_off = base_ + len_;
        if (file_off >= size_) return false;
        std::size_t room = buf_.size() - len_;
        std::uint64_t left = size_ - file_off;
        std::size_t ask = left < room ? static_cast<std::size_t>(left) : room;
        ssize_t got = ::pread(fd_, buf_.data() + len_, ask, static_cast<off_t>(file_off));
        // A read interrupted by a signal is retried. A return of 0 before size_ means the file is
        // now shorter than when it was opened.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        len_ += static_cast<std::size_t>(got);
    }
    return true;
}

// The check against remaining() rejects a request past the opened size without any read. fill()
// runs only when fewer than n unread bytes are buffered, and it may move or reallocate buf_.
const std::uint8_t* FileReader::view(std::size_t n) {
    if (fd_ < 0 || n > remaining()) return nullptr;
    if (len_ - pos_ < n && !fill(n)) return nullptr;
    return buf_.data() + pos_;
}

// Only advances pos_; the bytes are dropped from the buffer at the next fill().
void FileReader::consume(std::size_t n) {
    pos_ += n;
}

// Uses explicit offsets, so the forward position and buffer are untouched; out is resized to n
// even when the read then fails.
bool FileReader::read_at(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>& out) const {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t k = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

}  // namespace velmor::wal
