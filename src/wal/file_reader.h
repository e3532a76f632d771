// Buffered forward reader over one file, handing out views of whole frames so
// replay and the scans hash and check them in place, without copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::wal {

class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // Opens without blocking (a FIFO never holds the reader up) and only a
    // regular file: a device or FIFO is no log, whatever it yields.
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // The last open() failed because the path is not a regular file.
    bool not_regular() const { return not_regular_; }
    // Size when opened; the reader never reads past it, so a file that grows
    // while it is read is seen as it was.
    std::uint64_t size() const { return size_; }
    std::uint64_t offset() const { return base_ + pos_; }
    std::uint64_t remaining() const { return size_ - offset(); }

    // Pointer to the next n bytes (not consumed), or nullptr when fewer remain.
    // Valid until the next call.
    const std::uint8_t* view(std::size_t n);
    void consume(std::size_t n);  // n <= bytes last viewed

    // Reads n bytes at a file offset, apart from the forward position.
    bool read_at(std::uint64_t offset, std::size_t n, std::vector<std::uint8_t>& out) const;

private:
    bool fill(std::size_t n);

    int fd_ = -1;
    bool not_regular_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t base_ = 0;  // file offset of buf_[0]
    std::size_t pos_ = 0;     // read position in buf_
    std::size_t len_ = 0;     // valid bytes in buf_
    std::vector<std::uint8_t> buf_;
};

}  // namespace velmor::wal
